// "b_allocRead", "b_allocReadChannel", "b_read", "b_readChannel" and
// "b_write": sound files through libsndfile, read and written on the audio
// thread inside the handler.
//
// A file whose header does not say how many frames it holds (a FLAC stream
// counting 0 samples, server/sound_file_length.h) is never counted here:
// counting it takes time in proportion to the file, which may decode to
// billions of frames from a few megabytes. A read of a known number of
// frames reads up to those and takes the file's end where it comes; an
// allocating read of the whole of such a file reads it only when it ends
// within kUnknownLengthWholeSamples ("b_allocRead" through the background
// loader counts it instead).
//
// Every command ends with exactly one "/done" or "/fail" to its client. A
// file that cannot be opened, read to its end or written answers "/fail"
// with the reason and leaves the buffer as it was: data are read into new or
// temporary memory and only then installed or copied into the buffer. An
// allocating read that finds no frames fails too (there is no buffer of 0
// frames); a read into a buffer that finds none is done.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine/services/engine_heap.h"
#include "engine/services/sample_loader.h"
#include "platform/float_to_int.h"
#include "platform/printable_text.h"
#include "server/command_library.h"
#include "server/commands/buffer_command_scope.h"
#include "server/commands/buffer_commands.h"
#include "server/commands/buffer_support.h"
#include "server/commands/sequenced_command.h"
#include "server/perform_osc.h"
#include "server/plugin_interface.h"
#include "server/sound_file_format.h"
#include "server/sound_file_length.h"
#include "server/world.h"

namespace orvane {
namespace {

using FloatBlock = std::unique_ptr<float[]>;

// Samples an allocating read in place reads at most of a whole file whose
// length is unknown: a bound on the audio thread's cost, not on the file.
constexpr int64_t kUnknownLengthWholeSamples = int64_t{1} << 18;

// Room for n floats from the general heap, or none.
FloatBlock TempFloats(int64_t n) {
  if (n <= 0) return nullptr;
  return FloatBlock(new (std::nothrow) float[static_cast<size_t>(n)]);
}

// The file's first frame and frame count after the commands' rules: a start
// below 0 is 0, past the end is the end; a count that is out of range
// (countToEndBelow1: count <= 0, else count < 0) or runs past the end reads to
// the end.
void FrameRange(int64_t fileFrames, int32_t start, int32_t count, bool countToEndBelow1, int64_t* s, int64_t* c) {
  if (fileFrames < 0) fileFrames = 0;
  *s = std::clamp<int64_t>(start, 0, fileFrames);
  const bool toEnd = countToEndBelow1 ? count <= 0 : count < 0;
  *c = (toEnd || *s + count > fileFrames) ? fileFrames - *s : count;
}

// Reads up to frames frames of the file's fileChannels channels and keeps
// the command's chosen channels (Channels_Copy), a slice at a time, so the
// temporary memory stays small whatever the file's width. Returns the frames
// read, or -1 as Buffer_ReadFrames does.
int64_t ReadChosenChannels(const HX_BufReadCommand* cmd, SNDFILE* file, const char* path, int32_t fileChannels,
                           float* dst, int64_t frames, bool mayEndEarly, char* text, size_t textSize) {
  const int64_t slice = std::max<int64_t>(1, 65536 / std::max(fileChannels, 1));
  FloatBlock temp = TempFloats(slice * fileChannels);
  if (!temp) {
    std::snprintf(text, textSize, "File '%s' could not be read: out of memory.\n", path);
    return -1;
  }
  int64_t done = 0;
  while (done < frames) {
    const int64_t n = std::min(slice, frames - done);
    const int64_t got = Buffer_ReadFrames(file, path, temp.get(), n, mayEndEarly, text, textSize);
    if (got < 0) return -1;
    Channels_Copy(cmd, dst + done * cmd->mNumChannels, temp.get(), fileChannels, static_cast<int32_t>(got));
    done += got;
    if (got < n) break;
  }
  return done;
}

// Up to frames frames from the file's position into dst: the command's
// chosen channels when it names any, else all of them. Returns the frames
// read, or -1 as Buffer_ReadFrames does.
int64_t ReadFramesOf(const HX_BufReadCommand* cmd, SNDFILE* file, const char* path, const SF_INFO& info, float* dst,
                     int64_t frames, char* text, size_t textSize) {
  const bool mayEndEarly = SoundFile_LengthUnknown(info);
  return cmd->mNumChannels > 0
             ? ReadChosenChannels(cmd, file, path, info.channels, dst, frames, mayEndEarly, text, textSize)
             : Buffer_ReadFrames(file, path, dst, frames, mayEndEarly, text, textSize);
}

// libsndfile's clipping covers its PCM conversions only: its mu-law and A-law
// encoders index a table by the scaled sample, so a sample past full scale
// (or not a number) would be looked up outside the table.
bool EncoderNeedsFullScale(int format) {
  const int sub = format & SF_FORMAT_SUBMASK;
  return sub == SF_FORMAT_ULAW || sub == SF_FORMAT_ALAW;
}

// x within -1 .. 1; NaN as 0.
float ToFullScale(float x) {
  if (x > 1.f) return 1.f;
  if (x < -1.f) return -1.f;
  return std::isnan(x) ? 0.f : x;
}

// Writes frames frames of channels channels from src. For an encoder that
// needs samples within full scale they go through a temporary slice clipped
// to it, so the buffer itself is not changed. False with "File '<path>' could
// not be written: <reason>\n" in text when fewer are written.
bool WriteFrames(SNDFILE* file, const char* path, int format, const float* src, int64_t frames, int32_t channels,
                 char* text, size_t textSize) {
  if (!EncoderNeedsFullScale(format)) {
    if (sf_writef_float(file, src, frames) == frames) return true;
    std::snprintf(text, textSize, "File '%s' could not be written: %s\n", path, sf_strerror(file));
    return false;
  }
  const int64_t width = std::max(channels, 1);
  const int64_t slice = std::min(frames, std::max<int64_t>(1, 65536 / width));
  FloatBlock temp = TempFloats(slice * width);
  if (!temp) {
    std::snprintf(text, textSize, "File '%s' could not be written: out of memory.\n", path);
    return false;
  }
  for (int64_t done = 0; done < frames;) {
    const int64_t n = std::min(slice, frames - done);
    const float* from = src + done * width;
    for (int64_t i = 0; i < n * width; ++i) temp[static_cast<size_t>(i)] = ToFullScale(from[i]);
    if (sf_writef_float(file, temp.get(), n) != n) {
      std::snprintf(text, textSize, "File '%s' could not be written: %s\n", path, sf_strerror(file));
      return false;
    }
    done += n;
  }
  return true;
}

// Where a read starts: 1 at frame, 0 past the end of a file whose length is
// unknown (a seek it refuses), -1 with text on failure.
int SeekTo(SNDFILE* file, const char* path, const SF_INFO& info, int64_t frame, char* text, size_t textSize) {
  // A file just opened stands at its first frame already, and a file without
  // frames has none to seek to (a FLAC decoder refuses even the first).
  if (frame == 0) return 1;
  if (sf_seek(file, frame, SEEK_SET) >= 0) return 1;
  if (SoundFile_LengthUnknown(info)) return 0;
  std::snprintf(text, textSize, "File '%s' could not be read: %s\n", path, sf_strerror(file));
  return -1;
}

// ---------------------------------------------------------------------------
// "b_allocRead" buffer path [start] [count] [completion]
// "b_allocReadChannel" buffer path [start] [count] [channel...] [completion]

template <bool kChannels>
class BufAllocReadCmdT : public BufReplaceCmdT<HX_BufReadCommand> {
 public:
  using BufReplaceCmdT<HX_BufReadCommand>::BufReplaceCmdT;
  ~BufAllocReadCmdT() override { freeToPool(mPath); }

  static constexpr const char* kName = kChannels ? "/b_allocReadChannel" : "/b_allocRead";

  int32_t parse(const char* bytes, int32_t size) override {
    OscArgReader args(bytes, size);
    if (const int32_t err = readBufferNumber(args)) return err;
    if (const int32_t err = readPath(args, &mPath)) return err;
    mStart = args.nextInt(0);
    mCount = args.nextInt(0);
    if (kChannels) readChannels(args);
    return readCompletion(args);
  }

  bool runStage2() override {
    char text[512];
    SF_INFO info;
    SNDFILE* file = Buffer_OpenSoundFile(mPath, SFM_READ, &info, text, sizeof text);
    if (!file) {
      fail(kName, text);
      return false;
    }
    const bool ok = readInto(file, info, text, sizeof text);
    sf_close(file);
    return ok;
  }

 private:
  const char* doneName() const override { return kName; }

  // No buffer of 0 frames is made: the client hears why, as from the
  // background loader.
  bool nothingToRead(int64_t start) {
    Buffer_Fail(&mReplyRoute, kName, mBufferNumber, "Nothing to read from '%s' at frame %lld.\n", mPath,
                static_cast<long long>(start));
    return false;
  }

  bool readInto(SNDFILE* file, const SF_INFO& info, char* text, size_t textSize) {
    const bool unknown = SoundFile_LengthUnknown(info);
    int64_t s = 0;
    int64_t c = 0;
    FrameRange(unknown ? SF_COUNT_MAX : info.frames, mStart, mCount, true, &s, &c);
    for (int32_t i = 0; i < mNumChannels; ++i) {
      if (mChannels[i] >= info.channels) {
        fail(kName, "Channel index out of range.\n");
        return false;
      }
    }
    const int32_t width = mNumChannels > 0 ? mNumChannels : info.channels;
    // The whole of a file of unknown length: one frame past the bound tells
    // whether it ends within it.
    const int64_t wholeBound = std::max<int64_t>(1, kUnknownLengthWholeSamples / std::max(info.channels, 1));
    if (unknown && mCount <= 0) c = wholeBound + 1;
    if (c <= 0) return nothingToRead(s);

    SoundBuffer& m = mirror();
    SoundBuffer prepared = m;
    switch (Buffer_AllocData(&prepared, width, c, info.samplerate)) {
      case kBufferAlloc_Ok: break;
      case kBufferAlloc_BadShape:
        Buffer_Fail(&mReplyRoute, kName, mBufferNumber, "File '%s' has no channels to read.\n", mPath);
        return false;
      case kBufferAlloc_TooLarge:
        Buffer_Fail(&mReplyRoute, kName, mBufferNumber,
                    "File '%s' is too large for a buffer: %lld frames, %d channels.\n", mPath,
                    static_cast<long long>(c), width);
        return false;
      case kBufferAlloc_NoMemory:
        Buffer_Fail(&mReplyRoute, kName, mBufferNumber, "Out of memory for %lld frames, %d channels.\n",
                    static_cast<long long>(c), width);
        return false;
    }
    const int seek = SeekTo(file, mPath, info, s, text, textSize);
    const int64_t got = seek > 0 ? ReadFramesOf(this, file, mPath, info, prepared.mData, c, text, textSize) : seek;
    if (got <= 0 || (unknown && mCount <= 0 && got == c)) {
      orvane_heap_release(prepared.mData);
      if (got < 0) {
        fail(kName, text);
        return false;
      }
      if (got == 0) return nothingToRead(s);
      Buffer_Fail(&mReplyRoute, kName, mBufferNumber,
                  "File '%s' does not say how many frames it holds, and holds more than %lld: give a frame count.\n",
                  mPath, static_cast<long long>(wholeBound));
      return false;
    }
    if (got < c) {
      // A file of unknown length ended within the frames asked for: the
      // buffer holds what it had.
      SoundBuffer exact = m;
      const bool fits = Buffer_AllocData(&exact, width, got, info.samplerate) == kBufferAlloc_Ok;
      if (fits) std::memcpy(exact.mData, prepared.mData, static_cast<size_t>(got * width) * sizeof(float));
      orvane_heap_release(prepared.mData);
      if (!fits) {
        Buffer_Fail(&mReplyRoute, kName, mBufferNumber, "Out of memory for %lld frames, %d channels.\n",
                    static_cast<long long>(got), width);
        return false;
      }
      prepared = exact;
    }
    mOldData = m.mData;
    m = prepared;
    mPrepared = prepared;
    return true;
  }

  char* mPath = nullptr;
  int32_t mStart = 0;
  int32_t mCount = 0;
};

using BufAllocReadCmd = BufAllocReadCmdT<false>;
using BufAllocReadChannelCmd = BufAllocReadCmdT<true>;

// ---------------------------------------------------------------------------
// "b_read" buffer path [fileStart] [count] [bufStart] [keepOpen] [completion]
// "b_readChannel" ... [keepOpen] [channel...] [completion]

template <bool kChannels>
class BufReadCmdT : public BufCmdT<HX_BufReadCommand> {
 public:
  using BufCmdT<HX_BufReadCommand>::BufCmdT;
  ~BufReadCmdT() override { freeToPool(mPath); }

  static constexpr const char* kName = kChannels ? "/b_readChannel" : "/b_read";

  int32_t parse(const char* bytes, int32_t size) override {
    OscArgReader args(bytes, size);
    if (const int32_t err = readBufferNumber(args)) return err;
    if (const int32_t err = readPath(args, &mPath)) return err;
    mFileStart = args.nextInt(0);
    mCount = args.nextInt(-1);
    mBufStart = args.nextInt(0);
    mKeepOpen = args.nextInt(0) != 0;
    if (kChannels) readChannels(args);
    return readCompletion(args);
  }

  bool runStage2() override {
    // A start before the buffer would write before its samples.
    if (mBufStart < 0) {
      Buffer_Fail(&mReplyRoute, kName, mBufferNumber, "Buffer start frame %d is out of range.\n", mBufStart);
      return false;
    }
    SoundBuffer& m = mirror();
    const int64_t room = int64_t{m.mFrames} - mBufStart;
    if (room <= 0) return true;

    char text[512];
    SF_INFO info;
    SNDFILE* file = Buffer_OpenSoundFile(mPath, SFM_READ, &info, text, sizeof text);
    if (!file) {
      fail(kName, text);
      return false;
    }
    if (!readInto(m, file, info, room, text, sizeof text)) {
      sf_close(file);
      return false;
    }
    if (m.mSndFile) sf_close(m.mSndFile);
    if (mKeepOpen) {
      m.mSndFile = file;
    } else {
      sf_close(file);
      m.mSndFile = nullptr;
    }
    mFileRead = true;
    mFileRate = info.samplerate;
    return true;
  }

  bool runStage3() override {
    if (mFileRead) {
      SoundBuffer& b = live();
      b.mSampleRate = mFileRate;
      // A buffer that streams from its open file is not read with masks.
      if (mKeepOpen) b.mMask = b.mMask1 = -1;
    }
    Buffer_MarkCompleted(mWorld, mIndex);
    performCompletion();
    return true;
  }

  void runStage4() override { Reply_SendDoneInt(&mReplyRoute, kName, mBufferNumber); }

 private:
  bool readInto(SoundBuffer& m, SNDFILE* file, const SF_INFO& info, int64_t room, char* text, size_t textSize) {
    int32_t width = info.channels;
    int32_t stride = m.mChannels;
    if (!kChannels) {
      if (info.channels != m.mChannels) {
        Buffer_Fail(&mReplyRoute, kName, mBufferNumber,
                    "Channel mismatch. File '%s' has %d channels. Buffer has %d channels.\n", mPath, info.channels,
                    m.mChannels);
        return false;
      }
    } else {
      for (int32_t i = 0; i < mNumChannels; ++i) {
        if (mChannels[i] >= info.channels) {
          fail(kName, "Channel index out of range.\n");
          return false;
        }
      }
      if (mNumChannels > 0) width = stride = mNumChannels;
      // Frames wider than the buffer's would be written past its samples.
      if (width > m.mChannels) {
        Buffer_Fail(&mReplyRoute, kName, mBufferNumber,
                    "Channel mismatch. Reading %d channels of '%s'. Buffer has %d channels.\n", width, mPath,
                    m.mChannels);
        return false;
      }
    }

    int64_t s = 0;
    int64_t c = 0;
    FrameRange(SoundFile_LengthUnknown(info) ? SF_COUNT_MAX : info.frames, mFileStart, mCount, false, &s, &c);
    c = std::min(c, room);
    const int seek = SeekTo(file, mPath, info, s, text, textSize);
    if (seek < 0) {
      fail(kName, text);
      return false;
    }
    if (seek == 0 || c <= 0) return true;

    // Read whole, then copied: a file that ends early changes nothing (one
    // whose length is unknown gives the frames it holds).
    const int64_t samples = c * width;
    FloatBlock temp = TempFloats(samples);
    if (!temp) {
      Buffer_Fail(&mReplyRoute, kName, mBufferNumber, "Out of memory for %lld frames, %d channels.\n",
                  static_cast<long long>(c), width);
      return false;
    }
    const int64_t got = ReadFramesOf(this, file, mPath, info, temp.get(), c, text, textSize);
    if (got < 0) {
      fail(kName, text);
      return false;
    }
    std::memcpy(m.mData + int64_t{mBufStart} * stride, temp.get(), static_cast<size_t>(got * width) * sizeof(float));
    return true;
  }

  char* mPath = nullptr;
  int32_t mFileStart = 0;
  int32_t mCount = -1;
  int32_t mBufStart = 0;
  bool mKeepOpen = false;
  bool mFileRead = false;
  double mFileRate = 0.0;
};

using BufReadCmd = BufReadCmdT<false>;
using BufReadChannelCmd = BufReadCmdT<true>;

// ---------------------------------------------------------------------------
// "b_write" buffer path [header] [sample] [count] [start] [keepOpen] [completion]

class BufWriteCmd : public BufCmdT<HX_SequencedCommand> {
 public:
  using BufCmdT<HX_SequencedCommand>::BufCmdT;
  ~BufWriteCmd() override { freeToPool(mPath); }

  int32_t parse(const char* bytes, int32_t size) override {
    OscArgReader args(bytes, size);
    if (const int32_t err = readBufferNumber(args)) return err;
    if (const int32_t err = readPath(args, &mPath)) return err;
    // A missing name takes the default; an argument of another type stands
    // for the default's name.
    const char* header = args.atEnd() ? nullptr : args.nextString("aiff");
    const char* sample = args.atEnd() ? nullptr : args.nextString("int16");
    std::memset(&mInfo, 0, sizeof mInfo);
    if (SoundFile_FormatFromNames(&mInfo, header, sample) != 0) return kErr_Failed;
    mCount = args.nextInt(-1);
    mStart = args.nextInt(0);
    mKeepOpen = args.nextInt(0) != 0;
    return readCompletion(args);
  }

  bool runStage2() override {
    if (mStart < 0) {
      // Frames before the buffer's first are not the buffer's to write.
      Buffer_Fail(&mReplyRoute, "/b_write", mBufferNumber, "Start frame %d is out of range.\n", mStart);
      return false;
    }
    SoundBuffer& m = mirror();
    // A buffer without frames has no shape a file could take.
    if (!m.mData || m.mChannels < 1) {
      Buffer_Fail(&mReplyRoute, "/b_write", mBufferNumber, "Buffer %d holds no data.\n", mBufferNumber);
      return false;
    }
    const int64_t available = std::max<int64_t>(int64_t{m.mFrames} - mStart, 0);
    mInfo.samplerate = truncToInt32(m.mSampleRate);
    mInfo.channels = m.mChannels;

    char text[512];
    SNDFILE* file = Buffer_OpenSoundFile(mPath, SFM_WRITE, &mInfo, text, sizeof text);
    if (!file) {
      fail("/b_write", text);
      return false;
    }
    int64_t c = mCount;
    if (c < 0 || c > m.mFrames) c = m.mFrames;
    c = std::min(c, available);
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // libsndfile writes a FLAC stream's header with its first frames: a file
    // that gets none (here, or later through a kept-open handle) would be
    // left empty, which no reader opens. Its header written now, it is a
    // stream of no frames.
    if (c <= 0) sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    if (c > 0 && !WriteFrames(file, mPath, mInfo.format, m.mData + int64_t{mStart} * m.mChannels, c, m.mChannels, text,
                              sizeof text)) {
      fail("/b_write", text);
      sf_close(file);
      return false;
    }
    if (m.mSndFile) sf_close(m.mSndFile);
    if (mKeepOpen) {
      m.mSndFile = file;
    } else {
      sf_close(file);
      m.mSndFile = nullptr;
    }
    return true;
  }

  bool runStage3() override {
    performCompletion();
    return true;
  }

  void runStage4() override { Reply_SendDoneInt(&mReplyRoute, "/b_write", mBufferNumber); }

 private:
  char* mPath = nullptr;
  SF_INFO mInfo{};
  int32_t mCount = -1;
  int32_t mStart = 0;
  bool mKeepOpen = false;
};

}  // namespace

int32_t Cmd_b_allocRead(World* world, int32_t size, const char* bytes, const ReplyRoute* route) {
  // The background loader takes the read when it can; it then answers the
  // client, performs the completion message and holds later syncs as this
  // command would.
  OscArgReader args(bytes, size);
  LoadRequest request;
  request.world = world;
  request.bufferNumber = args.nextInt(0);
  // A number that names no buffer is refused before the loader reads anything.
  if (!Buffer_NumberValid(world, request.bufferNumber)) return Buffer_RefuseNumber(request.bufferNumber);
  const bool isString = args.hasTypeTags() ? args.nextTag() == 's' : !args.atEnd();
  const char* path = isString ? args.nextString(nullptr) : nullptr;
  request.startFrame = args.nextInt(0);
  request.frameCount = args.nextInt(0);
  if (!args.atEnd() && args.hasTypeTags()) {
    // Read as the staged command reads its completion message.
    const int64_t completionSize = args.blobSize();
    const char* completion = args.blobData();
    if (completionSize > 0 && completionSize <= INT32_MAX && completion) {
      request.completion = completion;
      request.completionSize = static_cast<int32_t>(completionSize);
    }
  }
  request.route = route;
  if (path && SampleLoader::instance()) {
    // Later commands on these buffers wait until the load is installed.
    request.touches = BufferScope_OfLoad(world, request.bufferNumber, request.completion, request.completionSize);
    // The loader reads what the staged read would: the path below the
    // World's file-access root when one is set.
    char* joined = nullptr;
    if (world->mFileAccessRoot) {
      joined = Path_JoinBase(world, path, world->mFileAccessRoot);
      if (!joined) return Command_Fail("%s", kAllocFailedText);
    }
    request.path = joined ? joined : path;
    const bool taken = SampleLoader::enqueue(request);
    if (joined) World_Free(world, joined);
    if (taken) return kErr_None;
  }
  return Cmd_RunSequenced<BufAllocReadCmd>(world, size, bytes, route);
}

int32_t Cmd_b_allocReadChannel(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  return Cmd_RunSequenced<BufAllocReadChannelCmd>(world, size, args, route);
}

int32_t Cmd_b_read(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  return Cmd_RunSequenced<BufReadCmd>(world, size, args, route);
}

int32_t Cmd_b_readChannel(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  return Cmd_RunSequenced<BufReadChannelCmd>(world, size, args, route);
}

int32_t Cmd_b_write(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  return Cmd_RunSequenced<BufWriteCmd>(world, size, args, route);
}

}  // namespace orvane
