/*
 * Holds the process-wide interface table and fills it with the functions and shared sine tables
 * that unit families reach through it. PluginInterface_Get hands out the table's address, and
 * PluginInterface_Fill writes the slots, the FFT service's last. The table never moves, so a
 * family can keep the address for good, but a slot can be called only once it has been filled.
 */
#include "server/plugin_interface.h"

#include <cstdlib>

#include "engine/services/ring_log.h"
#include "server/commands/sequenced_command.h"
#include "server/fft_service_hook.h"
#include "server/graph.h"
#include "server/group.h"
#include "server/random_seed.h"
#include "server/scope_slots.h"
#include "server/sine_tables.h"
#include "server/sound_file_format.h"
#include "server/unit_registry.h"
#include "server/world.h"

namespace orvane {

namespace {

// Static and zero-initialised, so a slot nobody has filled reads as null.
PluginInterface gInterface{};

}  // namespace

PluginInterface* PluginInterface_Get() { return &gInterface; }

void PluginInterface_Fill(PluginInterface* t) {
  t->sineTableSize = kSineTableSize;
  // These are addresses of static arrays: they can be stored before SineTables_Init has run, but
  // the values behind them are right only afterwards.
  t->sineWavetable = gSineWavetable;
  t->sineTable = gSineTable;
  t->cosecantTable = gCosecantTable;
  t->printLog = ring_log;
  t->newTimeSeed = makeTimeSeed;
  t->registerUnit = UnitType_Register;
  t->registerPlugInCmd = PlugInCmd_Register;
  t->registerUnitCmd = UnitCmd_Register;
  t->registerUnitCmdWithReply = UnitCmd_RegisterWithReply;
  t->registerBufGen = BufGen_Register;
  // Plain C heap, without a World, unlike the rt slots: a block taken here goes back through
  // nrtFree.
  t->nrtAlloc = std::malloc;
  t->nrtRealloc = std::realloc;
  t->nrtFree = std::free;
  t->rtAlloc = World_Alloc;
  t->rtRealloc = World_Realloc;
  t->rtFree = World_Free;
  // Both directions get the same function, so nothing but the message itself can differ between
  // the two slots.
  t->sendToRt = World_SendFifoMsg;
  t->sendFromRt = World_SendFifoMsg;
  t->soundFileFormat = SoundFile_FormatFromNames;
  t->lockNrt = World_LockNrt;
  t->unlockNrt = World_UnlockNrt;
  t->allocBufferData = SoundBuffer_AllocData;
  t->acquireScopeBuffer = ScopeBuffer_Acquire;
  t->pushScopeBuffer = ScopeBuffer_Push;
  t->releaseScopeBuffer = ScopeBuffer_Release;
  t->setUnitMinIO = UnitType_SetMinIO;
  t->setBufGenMaxChannels = BufGen_SetMaxChannels;
  t->setBufGenBufferArgument = BufGen_SetBufferArgument;
  t->zeroUnitOutputs = Unit_ZeroOutputs;
  t->setNodeRunning = Node_SetRunning;
  t->endNode = Node_MarkEnded;
  t->postTrigger = Node_PostTrigger;
  t->sendNodeReply = Node_SendReply;
  t->findNode = World_FindNode;
  t->findGraph = World_FindGraph;
  t->freeGroupChildren = Group_FreeChildren;
  t->applyDoneAction = Node_ApplyDoneAction;
  t->runPlugInAsync = PlugIn_RunAsync;
  t->runPlugInAsync3 = PlugIn_RunAsync3;
  t->runUnitAsync = DoAsyncUnitCommand;
  // The FFT service's slots, from what it provided (server/fft_service_hook.h).
  FftService_FillSlots(t);
}

}  // namespace orvane
