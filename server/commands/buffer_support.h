// What the buffer commands share: addressing a buffer by number, the size a
// buffer may have, allocation into a copy of a record (so a failure leaves the
// record as it was), opening clients' sound files, and "/fail" with a log line.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sndfile.h>

#include "server/buffer_usage.h"
#include "server/command_library.h"
#include "server/commands/sequenced_command.h"
#include "server/perform_osc.h"
#include "server/world.h"

namespace orvane {

struct World;
struct SoundBuffer;
struct ReplyRoute;

// The record a buffer number addresses: n when 0 <= n < mNumBuffers, else 0
// (the fallback units keep; a command refuses such a number instead).
uint32_t Buffer_Index(const World* world, int32_t bufferNumber);

// Whether a buffer number names one of the World's buffers.
bool Buffer_NumberValid(const World* world, int32_t bufferNumber);

// A command's refusal of a buffer number that names no buffer: "/fail"
// ,ssi command "index out of range" number. Return what it returns.
[[nodiscard]] int32_t Buffer_RefuseNumber(int32_t bufferNumber);

// Whether frames x channels samples fit one buffer: both at least 1 and at
// most kSoundBufferMaxSamples samples.
bool Buffer_SizeAllowed(int64_t frames, int64_t channels);

enum BufferAllocResult : int32_t {
  kBufferAlloc_Ok = 0,
  kBufferAlloc_BadShape = 1,  // fewer than one frame or channel
  kBufferAlloc_TooLarge = 2,  // past kSoundBufferMaxSamples
  kBufferAlloc_NoMemory = 3,  // the engine heap could not supply it
};

// Zero-filled data for record (SoundBuffer_AllocData); on any failure the
// record is unchanged. The data it held is not released.
BufferAllocResult Buffer_AllocData(SoundBuffer* record, int64_t channels, int64_t frames, double sampleRate);

// Adds 1 to the buffer's completed counter (what "ScopeOut" watches).
void Buffer_MarkCompleted(World* world, uint32_t index);

// Sets the buffer's acknowledged counter to its completed counter: a client
// has read the buffer ("b_get", "b_getn"), so a "ScopeOut" waiting for its
// last full buffer to be taken writes the next one. Audio thread, like the
// unit that reads the pair.
void Buffer_Acknowledge(World* world, uint32_t index);

// Sends "/fail" cmdName text bufferNumber through the route, then writes the
// text to the engine log. The text is formatted into 512 bytes.
void Buffer_Fail(const ReplyRoute* route, const char* cmdName, int32_t bufferNumber, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Opens a sound file named by a client: SFM_READ with a zeroed info that
// receives the file's shape, or SFM_WRITE with the info describing the file
// to make. Only a regular file (or, for writing, a path with no file yet) is
// opened, so a path naming a pipe or a device cannot stall the audio thread.
// A format libsndfile cannot write is refused before the file is touched.
// A file read whose header does not give its length is not counted (that
// takes time in proportion to the file): info->frames then says it is
// unknown (SoundFile_LengthUnknown), and a read takes the end where it comes.
// On failure returns none and writes "File '<path>' could not be opened:
// <reason>\n" into text, the reason being libsndfile's error text where it
// has one.
SNDFILE* Buffer_OpenSoundFile(const char* path, int mode, SF_INFO* info, char* text, size_t textSize);

// Reads up to frames frames of the file's channels from its current
// position and returns how many arrived. Fewer is a fault, -1 with "File
// '<path>' could not be read: <reason>\n" in text (a truncated file), unless
// mayEndEarly (a file whose length is unknown): then only a read error is.
int64_t Buffer_ReadFrames(SNDFILE* file, const char* path, float* dst, int64_t frames, bool mayEndEarly, char* text,
                          size_t textSize);

// The fields every staged buffer command starts with: the buffer number as
// given and the record it addresses. Base is HX_SequencedCommand, or
// HX_BufReadCommand for the commands that read chosen channels.
template <class Base>
class BufCmdT : public Base {
 public:
  using Base::Base;

 protected:
  // Reads the buffer number; refuses one that names no buffer.
  int32_t readBufferNumber(OscArgReader& args) {
    mBufferNumber = args.nextInt(0);
    if (!Buffer_NumberValid(this->mWorld, mBufferNumber)) return Buffer_RefuseNumber(mBufferNumber);
    mIndex = static_cast<uint32_t>(mBufferNumber);
    return 0;
  }
  SoundBuffer& mirror() { return this->mWorld->mBufferMirror[mIndex]; }
  // The record the unit generators read: read it here, replace it with
  // World_SetLiveBuffer.
  SoundBuffer& live() { return this->mWorld->mBuffers[mIndex]; }
  void fail(const char* cmdName, const char* text) {
    Buffer_Fail(&this->mReplyRoute, cmdName, mBufferNumber, "%s", text);
  }

  int32_t mBufferNumber = 0;
  uint32_t mIndex = 0;
};

// Releases sample data of a buffer that its record no longer holds (the
// start of a block issued for "b_allocPtr" when the data came from one).
void Buffer_ReleaseData(float* data);

// A staged command that builds a whole new record on the mirror in stage 2,
// into mPrepared, keeping the data the record held in mOldData (none when it
// kept it). Stage 3 gives the record to the live side and performs the
// completion message; stage 4 releases the old data and answers "/done"
// with doneName() and the buffer number.
template <class Base>
class BufReplaceCmdT : public BufCmdT<Base> {
 public:
  using BufCmdT<Base>::BufCmdT;

  bool runStage3() override {
    World_SetLiveBuffer(this->mWorld, this->mIndex, mPrepared);
    Buffer_MarkCompleted(this->mWorld, this->mIndex);
    this->performCompletion();
    return true;
  }

  void runStage4() override {
    Buffer_ReleaseData(mOldData);
    Reply_SendDoneInt(&this->mReplyRoute, doneName(), this->mBufferNumber);
  }

 protected:
  virtual const char* doneName() const = 0;

  SoundBuffer mPrepared{};
  float* mOldData = nullptr;
};

}  // namespace orvane
