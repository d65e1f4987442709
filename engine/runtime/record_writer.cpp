#include "engine/runtime/record_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/float_to_int.h"

namespace orvane {

int RecordWriter::fileFormat(const char* format, int32_t bits) {
  const bool flac = format && std::strcmp(format, "flac") == 0;
  if (flac) {
    switch (bits) {
      case 16: return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
      case 24: return SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
      default: return 0;
    }
  }
  switch (bits) {
    case 16: return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    case 24: return SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    case 32: return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    default: return 0;
  }
}

RecordWriter::RecordWriter(const char* path, const char* format, int32_t bits, double sampleRate, int32_t channels,
                           TimeSliceThread* thread, int32_t fifoFrames)
    : mFifo(std::max(fifoFrames, kMinFifoFrames)) {
  const int32_t rate = truncToInt32(sampleRate);
  const int fileFormatCode = fileFormat(format, bits);
  if (channels < 1 || rate < 1 || fileFormatCode == 0) {
    std::snprintf(mOpenError, sizeof mOpenError, "unsupported format, bit depth, rate or channel count");
    return;
  }
  // The storage first: without it there is nothing to record into, and no
  // file is made.
  const int64_t floats = int64_t{mFifo.capacity()} * channels;
  mStorage.reset(new (std::nothrow) float[static_cast<size_t>(floats)]());
  if (!mStorage) {
    std::snprintf(mOpenError, sizeof mOpenError, "no memory for %lld frames", static_cast<long long>(mFifo.capacity()));
    return;
  }
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = fileFormatCode;
  if (!mFile.open(path, SFM_WRITE, &info)) {
    std::snprintf(mOpenError, sizeof mOpenError, "%s", mFile.reason());
    mStorage.reset();
    return;
  }
  // Loud output is recorded at full scale: without clipping libsndfile
  // wraps a sample past 1.0 round to the opposite sign in integer formats.
  if ((fileFormatCode & SF_FORMAT_SUBMASK) != SF_FORMAT_FLOAT)
    sf_command(mFile.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
  mChannels = channels;
  mThread = thread;
  if (mThread) mThread->addClient(this);
}

RecordWriter::~RecordWriter() {
  if (!mFile.isOpen()) return;
  // After removeClient no slice runs any more; what is left is written here.
  if (mThread) mThread->removeClient(this);
  writeReady();
  mFile.close();
}

bool RecordWriter::push(const float* const* outputs, int32_t numOutputs, int32_t numSamples) {
  if (!mFile.isOpen() || numSamples < 1) return false;
  const FifoIndex::Regions room = mFifo.prepareToWrite(numSamples);
  if (room.total() < numSamples) return false;
  int32_t source = 0;
  auto fill = [&](int32_t start, int32_t frames) {
    float* dst = mStorage.get() + int64_t{start} * mChannels;
    for (int32_t f = 0; f < frames; ++f, ++source) {
      for (int32_t c = 0; c < mChannels; ++c) {
        const float* channel = outputs && c < numOutputs ? outputs[c] : nullptr;
        *dst++ = channel ? channel[source] : 0.f;
      }
    }
  };
  fill(room.start1, room.size1);
  fill(room.start2, room.size2);
  mFifo.finishedWrite(numSamples);
  return true;
}

int RecordWriter::useTimeSlice() {
  writeReady();
  return kWriteIntervalMs;
}

void RecordWriter::writeReady() {
  const FifoIndex::Regions ready = mFifo.prepareToRead(mFifo.capacity());
  if (ready.size1 > 0) sf_writef_float(mFile.get(), mStorage.get() + int64_t{ready.start1} * mChannels, ready.size1);
  if (ready.size2 > 0) sf_writef_float(mFile.get(), mStorage.get() + int64_t{ready.start2} * mChannels, ready.size2);
  mFifo.finishedRead(ready.total());
}

}  // namespace orvane
