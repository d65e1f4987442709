// "b_alloc", "b_free", "b_close", "b_zero" and "b_gen".

#include "server/commands/buffer_commands.h"

#include <cstring>
#include <optional>

#include "engine/services/buffer_blocks.h"
#include "engine/services/engine_heap.h"
#include "engine/services/ring_log.h"
#include "server/buffer_usage.h"
#include "server/command_library.h"
#include "server/commands/buffer_support.h"
#include "server/commands/sequenced_command.h"
#include "server/packet_writer.h"
#include "server/perform_osc.h"
#include "server/unit_registry.h"
#include "server/world.h"

namespace orvane {
namespace {

using BufCmd = BufCmdT<HX_SequencedCommand>;

// "b_alloc" buffer frames channels [completion]
class BufAllocCmd : public BufReplaceCmdT<HX_SequencedCommand> {
 public:
  using BufReplaceCmdT::BufReplaceCmdT;

  int32_t parse(const char* bytes, int32_t size) override {
    OscArgReader args(bytes, size);
    if (const int32_t err = readBufferNumber(args)) return err;
    readShape(args, &mFrames, &mChannels);
    return readCompletion(args);
  }

  // The arguments after the buffer number.
  static void readShape(OscArgReader& args, int32_t* frames, int32_t* channels) {
    *frames = args.nextInt(0);
    *channels = args.nextInt(1);
  }

  bool runStage2() override {
    SoundBuffer& m = mirror();
    mOldData = m.mData;
    switch (Buffer_AllocData(&m, mChannels, mFrames, mWorld->mSampleRate)) {
      case kBufferAlloc_Ok: break;
      case kBufferAlloc_BadShape:
        // Nothing ran out: the client hears, and the line says, which size
        // was refused.
        Buffer_Fail(&mReplyRoute, "/b_alloc", mBufferNumber,
                    "Buffer size not valid: %d frames, %d channels (at least 1 of each).\n", mFrames, mChannels);
        return false;
      case kBufferAlloc_TooLarge:
        ring_log("/b_alloc: memory allocation failed\n");
        Buffer_Fail(&mReplyRoute, "/b_alloc", mBufferNumber, "Buffer too large: %d frames, %d channels.\n", mFrames,
                    mChannels);
        return false;
      case kBufferAlloc_NoMemory:
        ring_log("/b_alloc: memory allocation failed\n");
        Buffer_Fail(&mReplyRoute, "/b_alloc", mBufferNumber, "Out of memory for %d frames, %d channels.\n", mFrames,
                    mChannels);
        return false;
    }
    mPrepared = m;
    return true;
  }

 private:
  const char* doneName() const override { return "/b_alloc"; }

  int32_t mChannels = 1;
  int32_t mFrames = 0;
};

// Shared by "b_free", "b_close" and "b_zero": buffer [completion].
class BufNumberCmd : public BufCmd {
 public:
  using BufCmd::BufCmd;

  int32_t parse(const char* bytes, int32_t size) override {
    OscArgReader args(bytes, size);
    if (const int32_t err = readBufferNumber(args)) return err;
    return readCompletion(args);
  }
};

void ClearRecord(SoundBuffer& b) {
  b.mData = nullptr;
  b.mChannels = 0;
  b.mSamples = 0;
  b.mFrames = 0;
  b.mMask = 0;
  b.mMask1 = 0;
  b.mCoord = 0;
  b.mSndFile = nullptr;
}

class BufFreeCmd : public BufNumberCmd {
 public:
  using BufNumberCmd::BufNumberCmd;

  bool runStage2() override {
    SoundBuffer& m = mirror();
    mFreedData = m.mData;
    if (m.mSndFile) sf_close(m.mSndFile);
    ClearRecord(m);
    return true;
  }

  bool runStage3() override {
    SoundBuffer cleared = live();
    ClearRecord(cleared);
    World_SetLiveBuffer(mWorld, mIndex, cleared);
    Buffer_MarkCompleted(mWorld, mIndex);
    performCompletion();
    return true;
  }

  void runStage4() override {
    if (mFreedData) {
      // The engine host releases the memory when this notice passes it; the
      // notice names the block the heap issued (for memory installed by
      // "b_allocPtr" that is the block's start, not the data pointer), and
      // the host releases only what was handed over here. Without a reply
      // path nobody would see the notice, and with a full registry the host
      // would refuse it: the memory is released here then, and the notice
      // names none.
      void* block = hasReplyFunction() ? buffer_block_hand_over(mFreedData) : nullptr;
      if (!block) buffer_data_release(mFreedData);
      if (hasReplyFunction()) {
        char buffer[64];
        PacketWriter w(buffer, sizeof buffer);
        w.addString("/orvane/buffer/freed");
        w.addString(",ih");
        w.addInt32(mBufferNumber);
        w.addInt64(static_cast<int64_t>(reinterpret_cast<uintptr_t>(block)));
        ReplyRoute_Send(mReplyRoute, w.data(), w.size());
      }
    }
    Reply_SendDoneInt(&mReplyRoute, "/b_free", mBufferNumber);
  }

 private:
  float* mFreedData = nullptr;
};

class BufCloseCmd : public BufNumberCmd {
 public:
  using BufNumberCmd::BufNumberCmd;

  bool runStage2() override {
    SoundBuffer& m = mirror();
    if (m.mSndFile) sf_close(m.mSndFile);
    m.mSndFile = nullptr;
    return true;
  }
  bool runStage3() override {
    // The unit-side record copied the handle when the buffer was installed.
    live().mSndFile = nullptr;
    performCompletion();
    return true;
  }
  void runStage4() override { Reply_SendDoneInt(&mReplyRoute, "/b_close", mBufferNumber); }
};

class BufZeroCmd : public BufNumberCmd {
 public:
  using BufNumberCmd::BufNumberCmd;

  bool runStage2() override {
    SoundBuffer& m = mirror();
    if (m.mData && m.mSamples > 0) std::memset(m.mData, 0, static_cast<size_t>(m.mSamples) * sizeof(float));
    return true;
  }
  bool runStage3() override {
    performCompletion();
    return true;
  }
  void runStage4() override { Reply_SendDoneInt(&mReplyRoute, "/b_zero", mBufferNumber); }
};

// "b_gen" buffer name generator-arguments...
// It reads no completion message; stage 3 finds none to perform.
class BufGenCmd : public BufReplaceCmdT<HX_SequencedCommand> {
 public:
  using BufReplaceCmdT::BufReplaceCmdT;

  ~BufGenCmd() override { freeToPool(mArgsCopy); }

  int32_t parse(const char* bytes, int32_t size) override {
    // The generator reads its own arguments from a copy the command owns.
    mArgsCopy = copyToPool(bytes, static_cast<size_t>(size > 0 ? size : 0));
    if (!mArgsCopy) return kErr_OutOfRealTimeMemory;
    mArgs.init(mArgsCopy, size);
    if (const int32_t err = readBufferNumber(mArgs)) return err;
    if (mArgs.hasTypeTags() && mArgs.nextTag() != 's') return kErr_WrongArgType;
    const char* name = mArgs.nextString(nullptr);
    if (!name) return kErr_WrongArgType;
    mGen = BufGen_Find(name);
    mGenName = name;
    if (!mGen) return kErr_BufGenNotFound;
    // A buffer the generator reads is refused as the command's own is.
    if (const std::optional<int32_t> source = BufGen_BufferNamed(*mGen, mArgs))
      if (!Buffer_NumberValid(mWorld, *source)) return Buffer_RefuseNumber(*source);
    return kErr_None;
  }

  bool runStage2() override {
    SoundBuffer& m = mirror();
    // The buffer's shape is known only here, in order with the commands on
    // it before this one.
    if (mGen->mMaxChannels > 0 && m.mChannels > mGen->mMaxChannels) {
      Buffer_Fail(&mReplyRoute, "/b_gen", mBufferNumber,
                  "Generator '%s' fills at most %d channel(s): the buffer has %d.\n", mGenName, mGen->mMaxChannels,
                  m.mChannels);
      return false;
    }
    mOldData = m.mData;
    // A generator that refuses its arguments raises its reason before it
    // changes the buffer: the client hears it in place of "/done".
    (void)Command_TakeRaised();
    mGen->mFunc(mWorld, &m, &mArgs);
    if (Command_TakeRaised()) {
      mOldData = nullptr;
      Buffer_Fail(&mReplyRoute, "/b_gen", mBufferNumber, "%s", Command_FailureText());
      return false;
    }
    if (m.mData == mOldData) mOldData = nullptr;
    mPrepared = m;
    return true;
  }

 private:
  const char* doneName() const override { return "/b_gen"; }

  BufGen* mGen = nullptr;
  const char* mGenName = "";  // in mArgsCopy
  OscArgReader mArgs;
  char* mArgsCopy = nullptr;
};

}  // namespace

size_t Cmd_b_alloc_MemoryAhead(OscArgReader& args) {
  (void)args.nextInt(0);
  int32_t frames;
  int32_t channels;
  BufAllocCmd::readShape(args, &frames, &channels);
  if (!Buffer_SizeAllowed(frames, channels)) return 0;
  return static_cast<size_t>(int64_t{frames} * channels) * sizeof(float);
}

int32_t Cmd_b_alloc(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  return Cmd_RunSequenced<BufAllocCmd>(world, size, args, route);
}

int32_t Cmd_b_free(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  return Cmd_RunSequenced<BufFreeCmd>(world, size, args, route);
}

int32_t Cmd_b_close(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  return Cmd_RunSequenced<BufCloseCmd>(world, size, args, route);
}

int32_t Cmd_b_zero(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  return Cmd_RunSequenced<BufZeroCmd>(world, size, args, route);
}

int32_t Cmd_b_gen(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  return Cmd_RunSequenced<BufGenCmd>(world, size, args, route);
}

}  // namespace orvane
