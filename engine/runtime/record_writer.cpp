#include "engine/runtime/record_writer.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "engine/runtime/flac_stream_info.h"
#include "engine/runtime/wav_plain_pcm.h"
#include "platform/float_to_int.h"
#include "platform/host_log.h"
#include "platform/printable_text.h"
#include "server/sound_file_length.h"

namespace orvane {
namespace {

// A rate every format of the table holds: a shape that opens at it but not
// at the rate asked for is refused for its rate.
constexpr int kCommonRate = 48000;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Bytes of one sample in the file, 0 when the format compresses.
int32_t SampleBytes(int format) {
  if ((format & SF_FORMAT_TYPEMASK) != SF_FORMAT_RF64) return 0;
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16: return 2;
    case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_FLOAT: return 4;
    default: return 0;
  }
}

// The frames a sound file holds (0 when it does not open or cannot be
// counted): a file whose header does not count them is read to its end.
int64_t FramesIn(const char* path) {
  SoundFile file;
  SF_INFO info{};
  if (!file.open(path, SFM_READ, &info)) return 0;
  return SoundFile_CountFrames(file.get(), &info, INT64_MAX) == kSoundFileCount_Done ? info.frames : 0;
}

}  // namespace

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
    case 16: return SF_FORMAT_RF64 | SF_FORMAT_PCM_16;
    case 24: return SF_FORMAT_RF64 | SF_FORMAT_PCM_24;
    case 32: return SF_FORMAT_RF64 | SF_FORMAT_FLOAT;
    default: return 0;
  }
}

RecordOpening RecordWriter::open(const char* path, const char* format, int32_t bits, double sampleRate,
                                 int32_t channels, TimeSliceThread* thread, int32_t fifoFrames, DropHook onDropped,
                                 const OpenStepHook& onStep) {
  RecordOpening opening;
  std::unique_ptr<RecordWriter> writer(new RecordWriter(fifoFrames, std::move(onDropped)));
  if (std::optional<RecordOpenRefusal> refused = writer->openFile(path, format, bits, sampleRate, channels, onStep)) {
    opening.refusal = std::move(*refused);
    return opening;
  }
  writer->registerWith(thread);
  opening.writer = std::move(writer);
  return opening;
}

RecordWriter::RecordWriter(int32_t fifoFrames, DropHook onDropped)
    : mOnDropped(std::move(onDropped)), mFifo(std::max(fifoFrames, kMinFifoFrames)) {}

std::optional<RecordOpenRefusal> RecordWriter::openFile(const char* path, const char* format, int32_t bits,
                                                        double sampleRate, int32_t channels,
                                                        const OpenStepHook& onStep) {
  using Kind = RecordOpenRefusal::Kind;
  const int32_t rate = truncToInt32(sampleRate);
  const int fileFormatCode = fileFormat(format, bits);
  if (fileFormatCode == 0) return RecordOpenRefusal{Kind::Format, "no such format and bit depth"};
  if (channels < 1) return RecordOpenRefusal{Kind::Nothing, "no output channels to record"};
  if (rate < 1) return RecordOpenRefusal{Kind::Nothing, "no usable sample rate"};
  // The storage first: without it there is nothing to record into, and no
  // file is made.
  const int64_t floats = int64_t{mFifo.capacity()} * channels;
  if (onStep) onStep(RecordOpenStep::FillBuffer);
  mStorage.reset(new (std::nothrow) float[static_cast<size_t>(floats)]());
  if (!mStorage)
    return RecordOpenRefusal{Kind::Nothing, "no memory for " + std::to_string(mFifo.capacity()) + " frames"};
  if (onStep) onStep(RecordOpenStep::OpenFile);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = fileFormatCode;
  if (!mFile.open(path, SFM_WRITE, &info)) {
    // The open checks the shape before it touches the file: one that a
    // common rate passes is refused for its rate.
    SF_INFO common = info;
    common.samplerate = kCommonRate;
    const bool rateRefused = !SoundFile::canWrite(info) && SoundFile::canWrite(common);
    return RecordOpenRefusal{rateRefused ? Kind::Rate : Kind::Unopened, mFile.reason()};
  }
  // Before any frame: a take that stays under 4 GiB closes as a RIFF WAV
  // that every reader takes, a longer one as RF64.
  if ((fileFormatCode & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64)
    sf_command(mFile.get(), SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  // Loud output is recorded at full scale: without clipping libsndfile
  // wraps a sample past 1.0 round to the opposite sign in integer formats.
  if ((fileFormatCode & SF_FORMAT_SUBMASK) != SF_FORMAT_FLOAT)
    sf_command(mFile.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
  // libsndfile writes a WAV header at the open but a FLAC one only with the
  // first frames: written now, a disk without room for it fails the start
  // instead of a take that never gets a byte.
  sf_command(mFile.get(), SFC_UPDATE_HEADER_NOW, nullptr, 0);
  if (const int error = mFile.writeError(); error != 0) {
    char text[128];
    RecordOpenRefusal refused{Kind::Header,
                              std::string("header write failed: ") + strerror_r(error, text, sizeof text)};
    mFile.close();
    // Nothing of the recording is in it; an earlier file of that name was
    // emptied by the open already.
    ::unlink(path);
    platform::hostLog("[recording] %s: %s\n", refused.text.c_str(), platform::ClientText(path).c_str());
    return refused;
  }
  // libsndfile has written the header: the frames follow it.
  mDataStart = mFile.size();
  mFrameBytes = mDataStart >= 0 ? SampleBytes(fileFormatCode) * channels : 0;
  mPath = path;
  mFlac = (fileFormatCode & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
  mPlainPcm = (fileFormatCode & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64 &&
              (fileFormatCode & SF_FORMAT_SUBMASK) != SF_FORMAT_FLOAT;
  mChannels = channels;
  mRate = rate;
  mHeaderUpdatedMs = SteadyMs();
  return std::nullopt;
}

RecordWriter::~RecordWriter() { finish(); }

void RecordWriter::registerWith(TimeSliceThread* thread) {
  if (mRegistered || thread == nullptr) return;
  mThread = thread;
  mThread->addClient(this);
  mRegistered = true;
}

void RecordWriter::unregister() {
  // After removeClient no slice runs any more.
  if (mRegistered) mThread->removeClient(this);
  mRegistered = false;
}

void RecordWriter::finish() {
  unregister();
  tellDrops();
  if (!mFile.isOpen()) return;
  // What is left is written here; a rate change that no slice saw yet ends
  // the take where it came.
  if (mOtherRate.load(std::memory_order_acquire) != 0) {
    endAtRateChange();
    return;
  }
  writeReady();
  if (mFile.isOpen()) closeFile();
}

void RecordWriter::closeFile() {
  mFile.close();
  // A tag that cannot be set leaves the extensible WAV libsndfile wrote,
  // which its own readers take.
  if (mPlainPcm) (void)wav_plain_pcm(mPath.c_str());
}

void RecordWriter::tellDrops() {
  if (!mOnDropped) return;
  const int64_t dropped = framesDropped();
  mOnDropped(dropped - mDropsTold);
  mDropsTold = dropped;
}

bool RecordWriter::push(const float* const* outputs, int32_t numOutputs, int32_t numSamples, int32_t rate) {
  if (numSamples < 1 || mFailed.load(std::memory_order_acquire)) return false;
  // A take never goes on after a buffer at another rate, even when the rate
  // comes back: its frames would join across a gap.
  if (mOtherRate.load(std::memory_order_relaxed) != 0) return false;
  if (rate != mRate) {
    mOtherRate.store(rate == 0 ? -1 : rate, std::memory_order_release);
    return false;
  }
  const FifoIndex::Regions room = mFifo.prepareToWrite(numSamples);
  if (room.total() < numSamples) {
    mFramesDropped.fetch_add(numSamples, std::memory_order_relaxed);
    return false;
  }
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
  if (mFile.isOpen() && mOtherRate.load(std::memory_order_acquire) != 0) endAtRateChange();
  writeReady();
  // Only a file of fixed-width frames has a header that counts them; the
  // update seeks back to it and returns to the end.
  if (mFile.isOpen() && mFrameBytes > 0) {
    const int64_t now = SteadyMs();
    if (now - mHeaderUpdatedMs >= kHeaderUpdateMs) {
      sf_command(mFile.get(), SFC_UPDATE_HEADER_NOW, nullptr, 0);
      mHeaderUpdatedMs = now;
    }
  }
  tellDrops();
  return kWriteIntervalMs;
}

void RecordWriter::writeReady() {
  if (!mFile.isOpen()) return;
  const FifoIndex::Regions ready = mFifo.prepareToRead(mFifo.capacity());
  const bool written = writeFrames(ready.start1, ready.size1) && writeFrames(ready.start2, ready.size2);
  mFifo.finishedRead(ready.total());
  if (!written) stopAfterFailedWrite();
}

bool RecordWriter::writeFrames(int32_t start, int32_t frames) {
  if (frames < 1) return true;
  const sf_count_t n = sf_writef_float(mFile.get(), mStorage.get() + int64_t{start} * mChannels, frames);
  if (n > 0) mFramesWritten += n;
  return n == frames;
}

void RecordWriter::stopAfterFailedWrite() {
  char text[128];
  const int error = mFile.writeError();
  const char* reason = error != 0 ? strerror_r(error, text, sizeof text) : sf_strerror(mFile.get());
  std::snprintf(mWriteError, sizeof mWriteError, "%s", reason);
  // A write cut short may leave part of a frame behind the last whole one;
  // without it the header libsndfile writes at the close counts exactly the
  // frames the file holds. An encoder's file ends after its last whole
  // block, so it decodes to its end.
  if (mFrameBytes > 0) {
    (void)mFile.truncate(mDataStart + mFramesWritten * mFrameBytes);
  } else if (mFile.wholeWritesEnd() >= 0) {
    (void)mFile.truncate(mFile.wholeWritesEnd());
  }
  closeFile();
  // An encoder took frames it had not written yet: the file says how many
  // it holds.
  if (mFrameBytes == 0) mFramesWritten = FramesIn(mPath.c_str());
  // The encoder that failed never went back to count them in its header;
  // should this rewrite fail too, readers still count the file to its end.
  if (mFlac) (void)write_flac_total_frames(mPath.c_str(), mFramesWritten);
  const std::string why = mWriteError;
  std::snprintf(mWriteError, sizeof mWriteError, "write failed after %lld frames: %s",
                static_cast<long long>(mFramesWritten), why.c_str());
  platform::hostLog("[recording] %s: %s\n", mWriteError, platform::ClientText(mPath).c_str());
  mFailed.store(true, std::memory_order_release);
}

void RecordWriter::endAtRateChange() {
  // Every frame in the FIFO came before the buffer at the other rate.
  writeReady();
  // A write that failed meanwhile has closed the file and said why.
  if (!mFile.isOpen()) return;
  closeFile();
  std::snprintf(mWriteError, sizeof mWriteError, "the rate changed from %dHz to %dHz: the take ended after %lld frames",
                mRate, std::max(mOtherRate.load(std::memory_order_acquire), 0), static_cast<long long>(mFramesWritten));
  platform::hostLog("[recording] %s: %s\n", mWriteError, platform::ClientText(mPath).c_str());
  mFailed.store(true, std::memory_order_release);
}

}  // namespace orvane
