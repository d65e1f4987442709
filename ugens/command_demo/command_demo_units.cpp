/*
 * Registers a plug-in command and a unit with two commands of its own, to show how a command's
 * work is split into stages that share one record. The handlers cmdDemoFunc and
 * UnitCmdDemo_testCommand allocate that record from the real-time pool, fill it from the message
 * and pass it to the runner with three stage functions, a cleanup and an optional completion
 * message. The unit's stages build a buffer, swap it into the unit and free the one it replaced,
 * so the swap itself neither allocates nor frees. CommandDemoUnits_Load has to run first, because
 * the other functions reach the server through the interface it sets.
 */
#include "ugens/command_demo/command_demo_units.h"
#include "ugens/common/unit_table.h"

#include <cstdlib>
#include <cstring>

#include "server/fifo_msg.h"
#include "server/graph.h"
#include "server/perform_osc.h"
#include "server/plugin_interface.h"
#include "server/reply_route.h"
#include "server/world.h"
#include "ugens/common/unit_interface.h"

namespace orvane {

namespace {

// ===========================================================================
// "pluginCmdDemo"

struct UserData {
  float a, b;
};

// Registered by address and reached through that pointer in the stages, so it must outlive every
// command still running; static storage ensures that.
UserData gUserData;

// One record per command. It owns name, which is a second allocation, but only borrows user.
struct PlugInCmdData {
  UserData* user;
  float x, y;
  char* name;  // from the real-time pool
};

// The name goes first, since its pointer is read out of the record. Both must be valid, so
// cmdDemoFunc calls this only after both allocations succeeded.
void Cmd_Free(World* world, PlugInCmdData* data) {
  UnitInterface_Get()->rtFree(world, data->name);
  UnitInterface_Get()->rtFree(world, data);
}

// The name "fail" selects the failing path. strcmp needs a real string here, which cmdDemoFunc
// ensures by replacing a null name with an empty one.
bool cmdStage2(World*, void* p, ReplyRoute*) {
  auto* d = static_cast<PlugInCmdData*>(p);
  if (std::strcmp(d->name, "fail") == 0) {
    UnitInterface_Get()->printLog("cmdStage2 a %g  b %g  x %g  y %g  failed!\n", d->user->a, d->user->b, d->x, d->y);
    return false;
  }
  UnitInterface_Get()->printLog("cmdStage2 a %g  b %g  x %g  y %g  name %s\n", d->user->a, d->user->b, d->x, d->y,
                                d->name);
  return true;
}

bool cmdStage3(World*, void* p, ReplyRoute*) {
  auto* d = static_cast<PlugInCmdData*>(p);
  UnitInterface_Get()->printLog("cmdStage3 a %g  b %g  x %g  y %g  name %s\n", d->user->a, d->user->b, d->x, d->y,
                                d->name);
  return true;
}

bool cmdStage4(World*, void* p, ReplyRoute*) {
  auto* d = static_cast<PlugInCmdData*>(p);
  UnitInterface_Get()->printLog("cmdStage4 a %g  b %g  x %g  y %g  name %s\n", d->user->a, d->user->b, d->x, d->y,
                                d->name);
  return true;
}

// Logs before freeing, because the line prints the name and fields that Cmd_Free gives back.
void cmdCleanup(World* world, void* p) {
  auto* d = static_cast<PlugInCmdData*>(p);
  UnitInterface_Get()->printLog("cmdCleanup a %g  b %g  x %g  y %g  name %s\n", d->user->a, d->user->b, d->x, d->y,
                                d->name);
  Cmd_Free(world, d);
}

// The completion message: the next blob's bytes, when there is one.
struct Completion {
  int32_t size = 0;
  void* bytes = nullptr;
};

// A size that is zero, negative or too large for int32_t leaves the result empty, as size 0 with
// null bytes. Otherwise bytes is the reader's own pointer, not a copy, so nothing here has to be
// freed.
Completion ReadCompletion(OscArgReader* args) {
  Completion c;
  const int64_t size = args->blobSize();
  if (size > 0 && size <= INT32_MAX) {
    c.size = static_cast<int32_t>(size);
    c.bytes = const_cast<char*>(args->blobData());
  }
  return c;
}

// The arguments are read in message order: two floats, the name, then the completion blob.
// Reordering the reads would change the message format.
void cmdDemoFunc(World* world, void* userData, OscArgReader* args, const ReplyRoute* route) {
  UnitInterface_Get()->printLog("->cmdDemoFunc %p\n", userData);
  auto* data = static_cast<PlugInCmdData*>(UnitInterface_Get()->rtAlloc(world, sizeof(PlugInCmdData)));
  if (!data) {
    UnitInterface_Get()->printLog("cmdDemoFunc: memory allocation failed!\n");
    return;
  }
  data->user = static_cast<UserData*>(userData);
  data->x = args->nextFloat(0.f);
  data->y = args->nextFloat(0.f);
  const char* name = args->nextString();
  if (!name) name = "";
  // Counts the terminator, so "fail" takes 5 bytes and an empty name still takes 1; the memcpy
  // below then copies the terminator too.
  const size_t length = std::strlen(name) + 1;
  data->name = static_cast<char*>(UnitInterface_Get()->rtAlloc(world, length));
  if (!data->name) {
    // The record taken above goes back too.
    UnitInterface_Get()->printLog("cmdDemoFunc: memory allocation failed!\n");
    UnitInterface_Get()->rtFree(world, data);
    return;
  }
  std::memcpy(data->name, name, length);
  const Completion c = ReadCompletion(args);
  // The runner owns the data from the call on (its cleanup frees it, also
  // when the completion cannot be copied); only a refusal, an error code,
  // leaves it here.
  const int32_t err =
      UnitInterface_Get()->runPlugInAsync3(world, const_cast<ReplyRoute*>(route), "pluginCmdDemo", data, cmdStage2,
                                           cmdStage3, cmdStage4, cmdCleanup, c.size, c.bytes);
  if (err != 0) Cmd_Free(world, data);
  UnitInterface_Get()->printLog("<-cmdDemoFunc\n");
}

// ===========================================================================
// "UnitCmdDemo"

struct UnitCmdDemoState : Unit {
  float mValue;
  float* mData;   // malloc'd by "testCommand"
  int64_t mSize;  // floats in mData
};

// What newData holds changes by stage: null at first, the filled buffer after stage 2, the unit's
// former buffer after stage 3, and null again after stage 4.
struct UnitCmdData {
  float* newData;
  int64_t size;
  float value;
};

// The output follows mValue alone: setValue changes it from the next calculation on, while
// testCommand leaves it as it is.
void UnitCmdDemo_next(Unit* u, int32_t n) {
  auto* unit = static_cast<UnitCmdDemoState*>(u);
  // At audio rate the whole block holds the value; below it (demand rate
  // included, where n is a position) the output holds one.
  const int32_t count = unit->mCalcRate == kCalcRate_Audio ? n : 1;
  for (int32_t i = 0; i < count; ++i) unit->mOutBuf[0][i] = unit->mValue;
}

void UnitCmdDemo_Ctor(Unit* u) {
  auto* unit = static_cast<UnitCmdDemoState*>(u);
  unit->mValue = 0.f;
  // The destructor and the first swap both read this pointer, so it must be null until a buffer
  // arrives.
  unit->mData = nullptr;
  unit->mSize = 0;
  unit->mCalcFunc = UnitCmdDemo_next;
  unit->mOutBuf[0][0] = 0.f;
}

void UnitCmdDemo_freeDataNrt(FifoMsg* msg) {
  UnitInterface_Get()->printLog("UnitCmdDemo: free data on NRT thread.\n");
  std::free(msg->mData);
}

void UnitCmdDemo_Dtor(Unit* u) {
  auto* unit = static_cast<UnitCmdDemoState*>(u);
  if (!unit->mData) return;
  // The message carries the buffer pointer itself, so UnitCmdDemo_freeDataNrt needs nothing from
  // the unit. Once the message is accepted, freeing the buffer here as well would free it twice.
  FifoMsg msg{UnitCmdDemo_freeDataNrt, nullptr, unit->mData, unit->mWorld};
  // Nothing takes the job to another thread here: the data is freed now,
  // on the thread that destroys the unit, rather than lost.
  if (!UnitInterface_Get()->sendToRt(unit->mWorld, &msg)) {
    UnitInterface_Get()->printLog("UnitCmdDemo: no thread takes the job, free data in the destructor.\n");
    std::free(unit->mData);
  }
  unit->mData = nullptr;
}

void UnitCmdDemo_setValue(Unit* u, OscArgReader* args) {
  auto* unit = static_cast<UnitCmdDemoState*>(u);
  unit->mValue = args->nextFloat(0.f);
  UnitInterface_Get()->printLog("UnitCmdTest: set value to %f\n", unit->mValue);
}

bool UnitCmdDemo_stage2(Unit*, void* p, ReplyRoute*) {
  auto* d = static_cast<UnitCmdData*>(p);
  // Written as a negated comparison so that NaN fails along with negative values; 0 passes.
  if (!(d->value >= 0.f)) {
    UnitInterface_Get()->printLog("UnitCmdDemo: 'testCommand' failed with %f\n", d->value);
    return false;
  }
  UnitInterface_Get()->printLog("UnitCmdDemo_stage2 (NRT): allocate %d floats\n", static_cast<int>(d->size));
  auto* data = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(d->size)));
  if (!data) {
    UnitInterface_Get()->printLog("UnitCmdDemo: 'testCommand' could not allocate %d floats\n",
                                  static_cast<int>(d->size));
    return false;
  }
  for (int64_t i = 0; i < d->size; ++i) data[i] = d->value;
  // Set only once the buffer is filled. The failing returns above leave it null, so cleanup then
  // has no buffer to free.
  d->newData = data;
  return true;
}

bool UnitCmdDemo_stage3(Unit* u, void* p, ReplyRoute*) {
  auto* d = static_cast<UnitCmdData*>(p);
  // Without a unit the new buffer stays in newData, where stage 4 or the cleanup frees it.
  if (!u) {
    UnitInterface_Get()->printLog("WARNING: UnitCmdDemo has been freed while 'testCommand' was still running.\n");
    return true;
  }
  auto* unit = static_cast<UnitCmdDemoState*>(u);
  UnitInterface_Get()->printLog("UnitCmdDemo_stage3 (RT): swap data\n");
  float* old = unit->mData;
  unit->mData = d->newData;
  unit->mSize = d->size;
  // Hands the former buffer on to be freed. With 4 floats in the unit and 8 arriving, the unit
  // ends up with the 8 and newData with the 4; on the first command it becomes null.
  d->newData = old;
  return true;
}

bool UnitCmdDemo_stage4(Unit*, void* p, ReplyRoute*) {
  auto* d = static_cast<UnitCmdData*>(p);
  UnitInterface_Get()->printLog("UnitCmdDemo_stage4 (NRT): free data\n");
  std::free(d->newData);
  // Cleared because the cleanup frees newData too, and would otherwise free the same buffer again.
  d->newData = nullptr;
  return true;
}

// Whatever data the stages left behind (none after stage 4) goes with the
// record.
void UnitCmdDemo_cleanup(World* world, void* p) {
  auto* d = static_cast<UnitCmdData*>(p);
  // The buffer came from malloc and the record from the real-time pool, so each goes back its own
  // way. A null newData is harmless to free.
  std::free(d->newData);
  UnitInterface_Get()->rtFree(world, d);
}

void UnitCmdDemo_testCommand(Unit* unit, OscArgReader* args, const ReplyRoute* route) {
  const int32_t size = args->nextInt(0);
  // The stages run on the audio thread here: a client-chosen size is capped.
  if (size < 1 || size > kTestCommandMaxFloats) {
    UnitInterface_Get()->printLog("UnitCmdDemo: bad size %d for 'testCommand'\n", size);
    return;
  }
  const float value = args->nextFloat(0.f);
  const Completion c = ReadCompletion(args);
  auto* data = static_cast<UnitCmdData*>(UnitInterface_Get()->rtAlloc(unit->mWorld, sizeof(UnitCmdData)));
  if (!data) {
    UnitInterface_Get()->printLog("%s: alloc failed, increase server's RT memory (e.g. via the -m option)\n",
                                  "UnitCmdDemo_testCommand");
    return;
  }
  *data = UnitCmdData{nullptr, size, value};
  // As for "pluginCmdDemo": only an error code leaves the data here.
  const int32_t err =
      UnitInterface_Get()->runUnitAsync(unit, const_cast<ReplyRoute*>(route), "testCommand", data, UnitCmdDemo_stage2,
                                        UnitCmdDemo_stage3, UnitCmdDemo_stage4, UnitCmdDemo_cleanup, c.size, c.bytes);
  // Uses the same cleanup the runner was given, so the record is released the same way on both
  // paths.
  if (err != 0) UnitCmdDemo_cleanup(unit->mWorld, data);
}

constexpr UnitRow kUnitCmdDemo[] = {
    {"UnitCmdDemo", "UnitCmdDemo_Ctor", sizeof(UnitCmdDemoState), UnitCmdDemo_Ctor, {0, 1}, UnitCmdDemo_Dtor},
};

}  // namespace

// The interface is set before anything is registered, and gUserData is filled before its address
// is handed out. testCommand is registered with a reply because its handler passes the route on to
// the runner; setValue takes none.
void CommandDemoUnits_Load(PluginInterface* table) {
  UnitInterface_Set(table);
  gUserData = UserData{1.2f, 3.4f};
  table->registerPlugInCmd("pluginCmdDemo", cmdDemoFunc, &gUserData);
  UnitTable_Register<kUnitCmdDemo>(table);
  table->registerUnitCmd("UnitCmdDemo", "setValue", UnitCmdDemo_setValue);
  table->registerUnitCmdWithReply("UnitCmdDemo", "testCommand", UnitCmdDemo_testCommand);
}

}  // namespace orvane
