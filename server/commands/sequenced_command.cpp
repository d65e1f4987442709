/*
 * Carries out commands as objects built in a World's pool, run through up to four stages and
 * destroyed before the starting call returns. Command_ParseAndRun lets the command read its
 * arguments and then enters Command_RunAllStages; the async entry points wrap function pointers in
 * a command and go straight to the stages. Both roads end in Command_Finish, so a command pointer
 * is dead after either call. The stages share the copied route and the completion message, which
 * must be in place before stage 3 performs it.
 */
#include "server/commands/sequenced_command.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "engine/services/ring_log.h"
#include "server/command_library.h"
#include "server/graph.h"
#include "server/node.h"
#include "server/perform_osc.h"
#include "server/world.h"

namespace orvane {

// Its address also marks a missing reply function: hasReplyFunction compares against it, so
// mReplyFunc is not null after construction and a pointless "/done" can still be skipped.
void Reply_Nothing(const ReplyRoute*, const char*, int32_t) {}

// ---------------------------------------------------------------------------
// The base class

HX_SequencedCommand::HX_SequencedCommand(World* world, const ReplyRoute* route)
    : mStage(1), mReplyRoute{}, mWorld(world), mCompletionSize(0), mCompletionData(nullptr) {
  if (route) mReplyRoute = *route;
  if (!mReplyRoute.mReplyFunc) mReplyRoute.mReplyFunc = &Reply_Nothing;
}

// Derived destructors run before this one, so they can still use mWorld and the completion copy.
HX_SequencedCommand::~HX_SequencedCommand() {
  freeToPool(mCompletionData);
  mCompletionData = nullptr;
  mCompletionSize = 0;
}

// Defaults for what a command does not override: parsing succeeds, stage 1 passes on, and stages 2
// and 3 stop the run. A command that needs stage 4 must therefore return true from its own stages
// 2 and 3.
int32_t HX_SequencedCommand::parse(const char*, int32_t) { return kErr_None; }
bool HX_SequencedCommand::runStage1() { return true; }
bool HX_SequencedCommand::runStage2() { return false; }
bool HX_SequencedCommand::runStage3() { return false; }
void HX_SequencedCommand::runStage4() {}

void HX_SequencedCommand::destroySelf() { this->~HX_SequencedCommand(); }

char* HX_SequencedCommand::copyToPool(const void* bytes, size_t size) {
  // One byte is asked for when size is 0, so a null result means that the pool had no room, not
  // that the copy is empty.
  char* copy = static_cast<char*>(World_Alloc(mWorld, size ? size : 1));
  if (copy && size) std::memcpy(copy, bytes, size);
  return copy;
}

void HX_SequencedCommand::freeToPool(void* block) {
  if (block) World_Free(mWorld, block);
}

int32_t HX_SequencedCommand::setCompletion(const void* bytes, int32_t size) {
  if (size <= 0 || !bytes) return kErr_None;
  // The new copy is made before the old one is freed: when the pool is full the earlier message
  // stays intact, and bytes may even point into it.
  char* copy = copyToPool(bytes, static_cast<size_t>(size));
  if (!copy) return kErr_OutOfRealTimeMemory;
  freeToPool(mCompletionData);
  mCompletionData = copy;
  mCompletionSize = size;
  return kErr_None;
}

int32_t HX_SequencedCommand::readCompletion(OscArgReader& args) {
  if (args.atEnd() || !args.hasTypeTags()) return kErr_None;
  const int64_t size = args.blobSize();
  const char* data = args.blobData();
  if (size <= 0 || !data) return kErr_None;
  // The bytes are copied while the reader still stands on the blob; it moves past the blob
  // afterwards even when the copy failed.
  const int32_t err = setCompletion(data, static_cast<int32_t>(size));
  args.skipBlob();
  return err;
}

void HX_SequencedCommand::performCompletion() {
  if (mCompletionSize <= 0 || !mCompletionData) return;
  // The packet borrows the pool copy, which outlasts the call because the destructor frees it only
  // once the stages are over.
  const OscPacket packet{mCompletionData, mCompletionSize, mReplyRoute};
  PerformCompletionMsg(mWorld, &packet);
}

int32_t HX_SequencedCommand::readPath(OscArgReader& args, char** path) {
  *path = nullptr;
  // The type can be checked only when the message has tags; without them the next argument is
  // simply read as a string.
  if (args.atEnd() || (args.hasTypeTags() && args.nextTag() != 's')) return kErr_WrongArgType;
  const char* text = args.nextString(nullptr);
  if (!text) return kErr_WrongArgType;
  if (mWorld->mFileAccessRoot) {
    *path = Path_JoinBase(mWorld, text, mWorld->mFileAccessRoot);
    return *path ? kErr_None : Command_Fail("%s", kAllocFailedText);
  }
  // The extra byte carries the terminating zero. The block belongs to the caller of readPath,
  // since the base destructor frees only the completion message.
  char* copy = copyToPool(text, std::strlen(text) + 1);
  if (!copy) return kErr_OutOfRealTimeMemory;
  *path = copy;
  return kErr_None;
}

// ---------------------------------------------------------------------------
// Running

void* SequencedCommand_Alloc(World* world, size_t size) { return World_Alloc(world, size); }

namespace {

void Command_Finish(HX_SequencedCommand* cmd) {
  // The World is read first because the object's fields are gone once destroySelf has run.
  World* world = cmd->mWorld;
  cmd->destroySelf();
  World_Free(world, cmd);
}

}  // namespace

// The switch enters at mStage and falls through from there, so a true leads straight into the next
// stage. A false breaks out to the Command_Finish at the end. mStage is advanced before each
// further stage, so it names the one that is running.
void Command_RunAllStages(HX_SequencedCommand* cmd) {
  try {
    switch (cmd->mStage) {
      case 1:
        if (!cmd->runStage1()) break;
        cmd->mStage = 2;
        [[fallthrough]];
      case 2:
        if (!cmd->runStage2()) break;
        cmd->mStage = 3;
        [[fallthrough]];
      case 3:
        if (!cmd->runStage3()) break;
        cmd->mStage = 4;
        [[fallthrough]];
      case 4: cmd->runStage4(); break;
      default: break;
    }
  } catch (...) {
    // A stage that raises (a reply too large, a file-system error) ends the
    // command all the same; its memory goes back before the error goes on.
    Command_Finish(cmd);
    throw;
  }
  Command_Finish(cmd);
}

int32_t Command_ParseAndRun(HX_SequencedCommand* cmd, const char* args, int32_t size) {
  int32_t err;
  try {
    err = cmd->parse(args, size);
  } catch (...) {
    Command_Finish(cmd);
    throw;
  }
  if (err != kErr_None) {
    Command_Finish(cmd);
    return err;
  }
  // This call stands outside the try above because it finishes the command itself, also when a
  // stage throws; inside, the handler would destroy and free the command a second time.
  Command_RunAllStages(cmd);
  return kErr_None;
}

// ---------------------------------------------------------------------------
// Channel lists

void HX_BufReadCommand::readChannels(OscArgReader& args) {
  mNumChannels = 0;
  // Integers past the limit are still read, so the reader ends up at the argument after the list.
  // Of 35 channels the first 33 are kept and two are dropped.
  while (args.hasTypeTags() && !args.atEnd() && args.nextTag() == 'i') {
    const int32_t channel = args.nextInt(0);
    if (mNumChannels < kMaxChannels) mChannels[mNumChannels++] = channel;
  }
}

// Works channel by channel, stepping over whole frames on both sides. With mChannels {2, 0} and a
// three-channel source a0 b0 c0 a1 b1 c1, two frames come out as c0 a0 c1 a1. dst needs room for
// mNumChannels * frames samples.
void Channels_Copy(const HX_BufReadCommand* cmd, float* dst, const float* src, int32_t srcChannels, int32_t frames) {
  const int32_t numChannels = cmd->mNumChannels;
  // An empty list means every channel of the file, yet nothing is copied for it here; callers have
  // to handle that case themselves.
  if (numChannels <= 0 || frames <= 0) return;
  // The strides are size_t so that frame times channels is not computed in 32-bit signed
  // arithmetic, which a long buffer could overflow.
  const size_t dstStride = static_cast<size_t>(numChannels);
  const size_t srcStride = srcChannels > 0 ? static_cast<size_t>(srcChannels) : 0;
  for (int32_t i = 0; i < numChannels; ++i) {
    const int32_t c = cmd->mChannels[i];
    float* out = dst + i;
    if (c < 0 || c >= srcChannels) {
      for (int32_t j = 0; j < frames; ++j) out[static_cast<size_t>(j) * dstStride] = 0.f;
    } else {
      const float* in = src + c;
      for (int32_t j = 0; j < frames; ++j)
        out[static_cast<size_t>(j) * dstStride] = in[static_cast<size_t>(j) * srcStride];
    }
  }
}

// ---------------------------------------------------------------------------
// Replies built by handlers

int32_t SendReplyCmd::parse(const char* args, int32_t size) { return setCompletion(args, size); }

// The false ends the run, and the destructor then frees the message, so the bytes are valid only
// during the send.
bool SendReplyCmd::runStage2() {
  ReplyRoute_Send(mReplyRoute, mCompletionData, mCompletionSize);
  return false;
}

// ---------------------------------------------------------------------------
// Paths below the file-access root

char* Path_JoinBase(World* world, const char* path, const char* base) {
  constexpr int64_t kMaxPath = 260;
  constexpr size_t kMaxPiece = 255;
  char text[kMaxPath + 1];
  int64_t length = 0;
  int64_t room;

  auto append = [&](const char* s, size_t n) {
    // room keeps the text within kMaxPath; this only guards the buffer.
    if (length + static_cast<int64_t>(n) > kMaxPath) n = static_cast<size_t>(kMaxPath - length);
    std::memcpy(text + length, s, n);
    length += static_cast<int64_t>(n);
  };

  const size_t baseLength = std::strlen(base);
  // The path lies below the base only when the base is followed by a
  // separator (or ends the path, or itself ends with one): "/data/rootX" does
  // not lie below "/data/root", and must not be let out of it.
  const bool baseEndsWithSlash = baseLength > 0 && base[baseLength - 1] == '/';
  const bool belowBase = std::strncmp(path, base, baseLength) == 0 &&
                         (baseEndsWithSlash || path[baseLength] == '\0' || path[baseLength] == '/');
  if (!belowBase) {
    append(base, std::min<size_t>(baseLength, kMaxPath));
    room = kMaxPath - static_cast<int64_t>(baseLength);
    // A separator is added only when neither the base nor the path brings one, and it is charged
    // to room.
    if (path[0] != '/' && !baseEndsWithSlash) {
      append("/", 1);
      room = kMaxPath - 1 - static_cast<int64_t>(baseLength);
    }
  } else {
    room = kMaxPath;
  }

  // Rebuilds the path piece by piece. With base "/data/root" and path "../x/a.txt" the text starts
  // as "/data/root/", the two dots go together with their slash, and the result is
  // "/data/root/x/a.txt". A leading slash shows up as an empty piece, which adds only the slash.
  const char* piece = path;
  for (;;) {
    const char* slash = std::strchr(piece, '/');
    const size_t pieceLength = slash ? static_cast<size_t>(slash - piece) : std::strlen(piece);
    // A piece longer than 255 characters is cut to that length before it is measured against room.
    const size_t kept = std::min(pieceLength, kMaxPiece);
    const bool dotDot = pieceLength == 2 && piece[0] == '.' && piece[1] == '.';
    // The comparison is strict to keep one character for the slash: with room 5, a piece of 4 and
    // its slash just fit, while a piece of 5 is left out. The loop goes on after that, so a later,
    // shorter piece can still be added.
    if (!dotDot && static_cast<int64_t>(kept) < room) {
      append(piece, kept);
      room -= static_cast<int64_t>(kept);
      if (slash) {
        append("/", 1);
        room -= 1;
      }
    }
    if (!slash) break;
    piece = slash + 1;
  }
  text[length] = '\0';

  char* joined = static_cast<char*>(World_Alloc(world, static_cast<size_t>(length) + 1));
  if (!joined) return nullptr;
  std::memcpy(joined, text, static_cast<size_t>(length) + 1);
  return joined;
}

// ---------------------------------------------------------------------------
// Unit and plug-in commands in stages

namespace {

// A command bound to one Unit. It holds a reference on the unit's synth from constructor to
// destructor, so mUnit stays usable even if a stage takes the synth out of the tree. mCmdName is
// kept as a pointer, not copied, so the name must last until the stages are over.
class AsyncUnitCmd : public HX_SequencedCommand {
 public:
  AsyncUnitCmd(World* world, const ReplyRoute* route, Unit* unit, const char* name, void* data,
               UnitAsyncStageFunc stage2, UnitAsyncStageFunc stage3, UnitAsyncStageFunc stage4,
               AsyncCleanupFunc cleanup)
      : HX_SequencedCommand(world, route),
        mUnit(unit),
        mCmdName(name),
        mCmdData(data),
        mStage2(stage2),
        mStage3(stage3),
        mStage4(stage4),
        mCleanup(cleanup),
        mSynthAlive(1) {
    Graph_Retain(unit->mParent);
  }

  ~AsyncUnitCmd() override {
    // Cleanup comes first, while the synth is still held; after Graph_Release neither the graph
    // nor mUnit may be touched.
    if (mCleanup) mCleanup(mWorld, mCmdData);
    Graph_Release(mUnit->mParent);
  }

  bool runStage2() override { return mStage2 ? mStage2(mUnit, mCmdData, &mReplyRoute) : true; }

  bool runStage3() override {
    // Looked up here because stage 2 runs caller-supplied code that may have removed the synth.
    // Once it is out of the tree, stage 3 gets a null unit, and both the completion message and
    // "/done" are dropped.
    mSynthAlive = Node_HasParent(mUnit->mParent) ? 1 : 0;
    if (mStage3 && !mStage3(mSynthAlive ? mUnit : nullptr, mCmdData, &mReplyRoute)) return false;
    if (mSynthAlive) performCompletion();
    return true;
  }

  void runStage4() override {
    // mUnit is passed even when stage 3 received null: the reference still holds the synth, but it
    // may no longer be in the tree.
    if (mStage4 && !mStage4(mUnit, mCmdData, &mReplyRoute)) return;
    if (mSynthAlive && mCmdName && hasReplyFunction()) Reply_SendDone(&mReplyRoute, mCmdName);
  }

  // The completion copy is handed over once the command exists.
  void adoptCompletion(char* data, int32_t size) {
    // Plain assignment is enough since the constructor left both fields empty. From here on the
    // base destructor frees data, so it must come from the same World's pool.
    mCompletionData = data;
    mCompletionSize = size;
  }

 private:
  Unit* mUnit;
  const char* mCmdName;
  void* mCmdData;
  UnitAsyncStageFunc mStage2;
  UnitAsyncStageFunc mStage3;
  UnitAsyncStageFunc mStage4;
  AsyncCleanupFunc mCleanup;
  // Set at the start of stage 3 and reused by stage 4, so a removal during stage 3 does not hold
  // back "/done".
  uint8_t mSynthAlive;
};

// Both plug-in variants: Stage is AsyncStageFunc (World, data) or
// AsyncStage3Func (World, data, route).
template <class Stage>
class AsyncPlugInCmd_ : public HX_SequencedCommand {
 public:
  AsyncPlugInCmd_(World* world, const ReplyRoute* route, const char* name, void* data, Stage stage2, Stage stage3,
                  Stage stage4, AsyncCleanupFunc cleanup)
      : HX_SequencedCommand(world, route),
        mCmdName(name),
        mCmdData(data),
        mStage2(stage2),
        mStage3(stage3),
        mStage4(stage4),
        mCleanup(cleanup) {}

  // Each way out of the stages, a false or an exception included, passes through Command_Finish
  // and so through here, which gives mCmdData its one cleanup call.
  ~AsyncPlugInCmd_() override {
    if (mCleanup) mCleanup(mWorld, mCmdData);
  }

  bool runStage2() override { return call(mStage2); }

  bool runStage3() override {
    // A false here skips the completion message and, since it ends the run, "/done" as well.
    if (!call(mStage3)) return false;
    performCompletion();
    return true;
  }

  void runStage4() override {
    if (!call(mStage4)) return;
    if (mCmdName && hasReplyFunction()) Reply_SendDone(&mReplyRoute, mCmdName);
  }

  void adoptCompletion(char* data, int32_t size) {
    mCompletionData = data;
    mCompletionSize = size;
  }

 private:
  bool call(Stage stage) {
    if (!stage) return true;
    // The branch is picked at compile time because the two function types take different
    // arguments, and the other call would not compile.
    if constexpr (std::is_same_v<Stage, AsyncStage3Func>) {
      return stage(mWorld, mCmdData, &mReplyRoute);
    } else {
      return stage(mWorld, mCmdData);
    }
  }

  const char* mCmdName;
  void* mCmdData;
  Stage mStage2;
  Stage mStage3;
  Stage mStage4;
  AsyncCleanupFunc mCleanup;
};

// The completion copy of an async call, taken before the command is built
// in memory: true with the copy in *copy (none without a completion). When
// the pool cannot hold it the call ends there, as a call that ran does: the
// memory goes back, the caller's data goes to its cleanup (the command's
// from the call on, so the caller never has to guess whether a stage or the
// copy failed), and the "alloc failed" failure is raised for the command
// being performed. A throw would allocate on the audio thread.
bool CopyCompletion(World* world, void* memory, int32_t size, const void* bytes, AsyncCleanupFunc cleanup,
                    void* cmdData, char** copy) {
  *copy = nullptr;
  if (size <= 0 || !bytes) return true;
  *copy = static_cast<char*>(World_Alloc(world, static_cast<size_t>(size)));
  if (*copy) {
    std::memcpy(*copy, bytes, static_cast<size_t>(size));
    return true;
  }
  // Only raw memory is returned: no command has been built in it yet, so there is no destructor to
  // run and the cleanup has to be called by hand.
  World_Free(world, memory);
  if (cleanup) cleanup(world, cmdData);
  Command_Raise("%s", kAllocFailedText);
  return false;
}

// Takes both blocks from the pool before building the command. A failed first allocation leaves
// cmdData untouched with the caller; after that, either CopyCompletion or the command's destructor
// hands it to the cleanup.
template <class Stage>
int32_t RunPlugInAsync(World* world, ReplyRoute* route, const char* cmdName, void* cmdData, Stage stage2, Stage stage3,
                       Stage stage4, AsyncCleanupFunc cleanup, int32_t completionSize, void* completion) {
  using Cmd = AsyncPlugInCmd_<Stage>;
  void* memory = World_Alloc(world, sizeof(Cmd));
  if (!memory) return kErr_OutOfRealTimeMemory;
  char* copy;
  if (!CopyCompletion(world, memory, completionSize, completion, cleanup, cmdData, &copy)) return kErr_None;
  auto* cmd = new (memory) Cmd(world, route, cmdName, cmdData, stage2, stage3, stage4, cleanup);
  if (copy) cmd->adoptCompletion(copy, completionSize);
  Command_RunAllStages(cmd);
  return kErr_None;
}

}  // namespace

int32_t DoAsyncUnitCommand(Unit* unit, ReplyRoute* route, const char* cmdName, void* cmdData, UnitAsyncStageFunc stage2,
                           UnitAsyncStageFunc stage3, UnitAsyncStageFunc stage4, AsyncCleanupFunc cleanup,
                           int32_t completionSize, void* completion) {
  // A synth whose units are being destroyed has left the tree, or (freed
  // from inside it) holds no reference any more: a command taking a new
  // reference then would free it a second time.
  Graph* graph = unit ? unit->mParent : nullptr;
  // A null unit ends here as well, through the null graph. cmdData has not been touched and stays
  // with the caller.
  if (!graph || !Node_HasParent(graph) || graph->mRefCount <= 0) {
    ring_log("ERROR: cannot call DoAsyncUnitCommand() in a Unit destructor!\n");
    return kErr_Failed;
  }
  World* world = unit->mWorld;
  void* memory = World_Alloc(world, sizeof(AsyncUnitCmd));
  if (!memory) return kErr_OutOfRealTimeMemory;
  char* copy;
  if (!CopyCompletion(world, memory, completionSize, completion, cleanup, cmdData, &copy)) return kErr_None;
  auto* cmd = new (memory) AsyncUnitCmd(world, route, unit, cmdName, cmdData, stage2, stage3, stage4, cleanup);
  if (copy) cmd->adoptCompletion(copy, completionSize);
  // An exception from a stage leaves through this call after the command is destroyed, so the
  // cleanup has already run and the caller must not release cmdData again.
  Command_RunAllStages(cmd);
  return kErr_None;
}

int32_t PlugIn_RunAsync(World* world, ReplyRoute* route, const char* cmdName, void* cmdData, AsyncStageFunc stage2,
                        AsyncStageFunc stage3, AsyncStageFunc stage4, AsyncCleanupFunc cleanup, int32_t completionSize,
                        void* completion) {
  // With this Stage the functions receive only the World and their data.
  return RunPlugInAsync<AsyncStageFunc>(world, route, cmdName, cmdData, stage2, stage3, stage4, cleanup, completionSize,
                                        completion);
}

int32_t PlugIn_RunAsync3(World* world, ReplyRoute* route, const char* cmdName, void* cmdData, AsyncStage3Func stage2,
                         AsyncStage3Func stage3, AsyncStage3Func stage4, AsyncCleanupFunc cleanup,
                         int32_t completionSize, void* completion) {
  // With this Stage each function also receives the command's own copy of the route, not the
  // caller's pointer.
  return RunPlugInAsync<AsyncStage3Func>(world, route, cmdName, cmdData, stage2, stage3, stage4, cleanup,
                                         completionSize, completion);
}

}  // namespace orvane
