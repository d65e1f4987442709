// Staged commands: server commands whose work falls into steps (read the
// arguments, do the work, perform a completion message, answer "/done").
//
// A handler creates the command object in the World's real-time pool, lets it
// parse its own arguments, and runs all its stages at once
// (Command_RunAllStages), on the audio thread, inside the handler. No command
// outlives the handler call that made it: the last step destroys it and gives
// its memory back to the pool. Every copy a command keeps (completion message,
// path, argument bytes) lives in the pool too.
//
//   class MyCmd : public HX_SequencedCommand {
//    public:
//     using HX_SequencedCommand::HX_SequencedCommand;
//     int32_t parse(const char* args, int32_t size) override;  // 0 or an error code
//     bool runStage2() override;                               // the work
//     bool runStage3() override;                               // completion message
//     void runStage4() override;                               // "/done"
//   };
//   int32_t Cmd_my(World* w, int32_t size, const char* args, const ReplyRoute* route) {
//     return Cmd_RunSequenced<MyCmd>(w, size, args, route);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "server/plugin_interface.h"
#include "server/reply_route.h"

namespace orvane {

struct World;
struct Unit;
struct OscArgReader;

// The reply function of a command that arrived without one: drops the reply.
void Reply_Nothing(const ReplyRoute* route, const char* msg, int32_t length);

class HX_SequencedCommand {
 public:
  // Stage 1; a copy of the route (none, or one without a reply function,
  // gets Reply_Nothing); no completion message.
  HX_SequencedCommand(World* world, const ReplyRoute* route);
  virtual ~HX_SequencedCommand();

  // Reads the command's arguments; an error code, 0 for success.
  virtual int32_t parse(const char* args, int32_t size);
  virtual bool runStage1();
  virtual bool runStage2();
  virtual bool runStage3();
  virtual void runStage4();
  // Runs the destructor without releasing the memory; the caller returns it
  // to the pool.
  virtual void destroySelf();

  int32_t mStage;
  ReplyRoute mReplyRoute;
  World* mWorld;
  int32_t mCompletionSize;
  char* mCompletionData;

 protected:
  // The completion message, always the last argument read: a blob ("b") or
  // a 4-byte MIDI argument ("m"); any other argument, none, or no type tags
  // means no completion message. 0, or 19 when the pool cannot hold the copy.
  int32_t readCompletion(OscArgReader& args);
  // Keeps a copy of size bytes as the completion message; 0 or 19.
  int32_t setCompletion(const void* bytes, int32_t size);
  // Performs the completion message, when there is one, through this
  // command's route.
  void performCompletion();

  // A path argument: a string, copied into the pool, or joined below the
  // World's file-access root when one is set (Path_JoinBase). 7 for a missing
  // argument or one of another type, 19 when the pool cannot hold the copy,
  // Command_Fail's kAllocFailedText when it cannot hold the joined path.
  int32_t readPath(OscArgReader& args, char** path);

  // A copy of size bytes in the pool, or none.
  char* copyToPool(const void* bytes, size_t size);
  // Returns a block taken with copyToPool (none is ignored).
  void freeToPool(void* block);

  // False when the command arrived without a reply function.
  bool hasReplyFunction() const { return mReplyRoute.mReplyFunc != &Reply_Nothing; }
};

// Runs the command's stages from its stage number on, until a stage says
// stop or stage 4 has run; then destroys it and returns its memory to the
// pool. An exception raised by a stage also destroys the command, then goes
// on to the caller (the command library answers it with "/fail").
void Command_RunAllStages(HX_SequencedCommand* cmd);

// The second half of the common handler: parse, and on success run the
// stages. A parse error (or exception) destroys the command first.
int32_t Command_ParseAndRun(HX_SequencedCommand* cmd, const char* args, int32_t size);

// The common handler of a staged command of class T (constructible from
// (World*, const ReplyRoute*)): 19 when the pool has no room for it, the
// parse error, or 0 once the stages have run, however they ended.
template <class T>
int32_t Cmd_RunSequenced(World* world, int32_t size, const char* args, const ReplyRoute* route);

// Reads the channel list of the commands that read chosen channels of a file.
class HX_BufReadCommand : public HX_SequencedCommand {
 public:
  static constexpr int32_t kMaxChannels = 33;

  using HX_SequencedCommand::HX_SequencedCommand;

  int32_t mNumChannels = 0;  // 0 = every channel of the file
  int32_t mChannels[kMaxChannels] = {};

 protected:
  // While the next argument is an "i": reads it and keeps it while fewer than
  // kMaxChannels are kept (the rest are read and dropped).
  void readChannels(OscArgReader& args);
};

// Copies frames interleaved frames of the source's srcChannels channels into
// the destination, which has the command's mNumChannels channels: channel i
// of the destination receives source channel mChannels[i], or zeros when
// that channel is negative or not below srcChannels.
void Channels_Copy(const HX_BufReadCommand* cmd, float* dst, const float* src, int32_t srcChannels, int32_t frames);

// Sends a reply that a handler has built: parse copies the whole argument
// bytes (the message) into the completion fields; stage 2 hands them to the
// route's reply function.
class SendReplyCmd : public HX_SequencedCommand {
 public:
  using HX_SequencedCommand::HX_SequencedCommand;
  int32_t parse(const char* args, int32_t size) override;
  bool runStage2() override;
};

// The path joined below base, in a block of the World's pool (at most 260
// characters): a path outside base is placed below it, pieces of exactly two
// dots are dropped, pieces that would pass the length are left out. None
// when the pool has no room (callers answer kAllocFailedText).
char* Path_JoinBase(World* world, const char* path, const char* base);

// Unit commands and plug-in commands run in stages (interface slots
// runUnitAsync, runPlugInAsync, runPlugInAsync3). Absent stage functions
// count as true; an absent cleanup is not called. The command owns cmdData
// from the call on and passes it to the cleanup when it ends; only an error
// code leaves the data with the caller. The completion bytes are copied;
// when the pool cannot hold them the call runs the cleanup, keeps nothing,
// raises kAllocFailedText for the command being performed (Command_Raise,
// answered with "/fail") and returns 0: the data is gone as after any call
// that returns 0.
// A unit command: 1 (with a log line) when the unit's synth has left the tree
// (as while its units are destroyed), 19 for an exhausted pool, else 0. The
// synth is held until the command ends.
int32_t DoAsyncUnitCommand(Unit* unit, ReplyRoute* route, const char* cmdName, void* cmdData, UnitAsyncStageFunc stage2,
                           UnitAsyncStageFunc stage3, UnitAsyncStageFunc stage4, AsyncCleanupFunc cleanup,
                           int32_t completionSize, void* completion);
int32_t PlugIn_RunAsync(World* world, ReplyRoute* route, const char* cmdName, void* cmdData, AsyncStageFunc stage2,
                        AsyncStageFunc stage3, AsyncStageFunc stage4, AsyncCleanupFunc cleanup, int32_t completionSize,
                        void* completion);
int32_t PlugIn_RunAsync3(World* world, ReplyRoute* route, const char* cmdName, void* cmdData, AsyncStage3Func stage2,
                         AsyncStage3Func stage3, AsyncStage3Func stage4, AsyncCleanupFunc cleanup,
                         int32_t completionSize, void* completion);

// ---------------------------------------------------------------------------

void* SequencedCommand_Alloc(World* world, size_t size);

template <class T>
int32_t Cmd_RunSequenced(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  static_assert(alignof(T) <= 16, "command objects come from the pool's 16-aligned blocks");
  void* memory = SequencedCommand_Alloc(world, sizeof(T));
  if (!memory) return 19;  // out of real time memory
  T* cmd = new (memory) T(world, route);
  return Command_ParseAndRun(cmd, args, size);
}

}  // namespace orvane
