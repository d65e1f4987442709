// The plug-in interface table.
//
// Unit-generator families never call the server core directly. Each family's
// load function receives a pointer to this one process-wide table, keeps it in
// a static of its own, registers its units, buffer generators and commands
// through it, and later, while its units run, allocates, posts triggers and
// replies, looks nodes up and reads the sine tables through it.
//
// The first World_New fills the table and runs PluginRegistry_Init
// (server/plugin_registry.h). The table lives for the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sndfile.h>

#include "server/sine_tables.h"

namespace orvane {

struct World;
struct Node;
struct Group;
struct Graph;
struct Unit;
struct SoundBuffer;
struct RGen;
struct ReplyRoute;
struct OscArgReader;
struct FifoMsg;
struct FftPlan;
struct FftAllocator;

using UnitCtorFunc = void (*)(Unit* unit);
using UnitDtorFunc = void (*)(Unit* unit);
using UnitCmdFunc = void (*)(Unit* unit, OscArgReader* args);
using UnitCmdReplyFunc = void (*)(Unit* unit, OscArgReader* args, const ReplyRoute* route);
using PlugInCmdFunc = void (*)(World* world, void* userData, OscArgReader* args, const ReplyRoute* route);
using BufGenFunc = void (*)(World* world, SoundBuffer* buf, OscArgReader* args);

// Stage and cleanup functions of the staged plug-in and unit commands.
using AsyncStageFunc = bool (*)(World* world, void* cmdData);
using AsyncStage3Func = bool (*)(World* world, void* cmdData, ReplyRoute* route);
using UnitAsyncStageFunc = bool (*)(Unit* unit, void* cmdData, ReplyRoute* route);
using AsyncCleanupFunc = void (*)(World* world, void* cmdData);

// A scope unit's claim on one scope slot of the shared segment.
struct ScopeBufferHandle {
  void* mSlot;  // the ScopeSlot, none while not acquired
  uintptr_t mWord1;
  uintptr_t mWord2;
};

struct PluginInterface {
  int32_t sineTableSize;                      // 0: 8192
  const float* sineWavetable;                 // 1: 16,384 floats, pairs (2a - b, b - a)
  const float* sineTable;                     // 2: 8,193 floats, sin(2 pi i / 8192)
  const float* cosecantTable;                 // 3: 8,193 floats, 1 / sine, 1e20 near zeros
  int32_t (*printLog)(const char* fmt, ...);  // 4
  uint32_t (*newTimeSeed)();                  // 5
  bool (*registerUnit)(const char* name, size_t allocSize, UnitCtorFunc ctor, UnitDtorFunc dtor,
                       int32_t flags);                                                   // 6
  bool (*registerPlugInCmd)(const char* name, PlugInCmdFunc func, void* userData);       // 7
  bool (*registerUnitCmd)(const char* unitName, const char* cmdName, UnitCmdFunc func);  // 8
  bool (*registerUnitCmdWithReply)(const char* unitName, const char* cmdName,
                                   UnitCmdReplyFunc func);          // 9
  bool (*registerBufGen)(const char* name, BufGenFunc func);        // 10
  void (*zeroUnitOutputs)(Unit* unit, int32_t numSamples);          // 11
  void* (*nrtAlloc)(size_t size);                                   // 12
  void* (*nrtRealloc)(void* block, size_t size);                    // 13
  void (*nrtFree)(void* block);                                     // 14
  void* (*rtAlloc)(World* world, size_t size);                      // 15
  void* (*rtRealloc)(World* world, void* block, size_t size);       // 16
  void (*rtFree)(World* world, void* block);                        // 17
  void (*setNodeRunning)(Node* node, int32_t run);                  // 18
  void (*endNode)(Node* node);                                      // 19
  void (*postTrigger)(Node* node, int32_t triggerId, float value);  // 20
  void (*sendNodeReply)(Node* node, int32_t replyId, const char* cmdName, int32_t numValues,
                        const float* values);                                                 // 21
  bool (*sendToRt)(World* world, FifoMsg* msg);                                               // 22
  bool (*sendFromRt)(World* world, FifoMsg* msg);                                             // 23
  int32_t (*soundFileFormat)(SF_INFO* info, const char* headerName, const char* sampleName);  // 24
  Node* (*findNode)(World* world, int32_t id);                                                // 25
  Graph* (*findGraph)(World* world, int32_t id);                                              // 26
  void (*lockNrt)(World* world);                                                              // 27
  void (*unlockNrt)(World* world);                                                            // 28
  void (*freeGroupChildren)(Group* group);                                                    // 29
  void (*applyDoneAction)(int32_t action, Unit* unit);                                        // 30
  int32_t (*runPlugInAsync)(World* world, ReplyRoute* route, const char* cmdName, void* cmdData, AsyncStageFunc stage2,
                            AsyncStageFunc stage3, AsyncStageFunc stage4, AsyncCleanupFunc cleanup,
                            int32_t completionSize,
                            void* completion);  // 31
  int32_t (*runPlugInAsync3)(World* world, ReplyRoute* route, const char* cmdName, void* cmdData,
                             AsyncStage3Func stage2, AsyncStage3Func stage3, AsyncStage3Func stage4,
                             AsyncCleanupFunc cleanup, int32_t completionSize,
                             void* completion);  // 32
  int32_t (*runUnitAsync)(Unit* unit, ReplyRoute* route, const char* cmdName, void* cmdData, UnitAsyncStageFunc stage2,
                          UnitAsyncStageFunc stage3, UnitAsyncStageFunc stage4, AsyncCleanupFunc cleanup,
                          int32_t completionSize, void* completion);  // 33
  int32_t (*allocBufferData)(SoundBuffer* buf, int32_t channels, int32_t frames,
                             double sampleRate);  // 34
  FftPlan* (*fftCreate)(size_t fullSize, size_t windowSize, int16_t windowType, float* input, float* output,
                        int32_t direction, FftAllocator* allocator);  // 35
  void (*fftForward)(FftPlan* plan);                                  // 36
  void (*fftInverse)(FftPlan* plan);                                  // 37
  void (*fftDestroy)(FftPlan* plan, FftAllocator* allocator);         // 38
  bool (*acquireScopeBuffer)(World* world, int32_t index, int32_t channels, int32_t maxFrames,
                             ScopeBufferHandle* handle);                // 39
  void (*pushScopeBuffer)(World* world, ScopeBufferHandle* handle);     // 40
  void (*releaseScopeBuffer)(World* world, ScopeBufferHandle* handle);  // 41
  // Least inputs and outputs a unit type reads; synth definitions that give a
  // unit fewer are refused. 0 = no demand. False for an unknown type.
  bool (*setUnitMinIO)(const char* unitName, int32_t minInputs, int32_t minOutputs);  // 42
  // Most channels a buffer generator fills; "b_gen" refuses a buffer of more
  // with a reason. 0 = any. False for an unknown generator.
  bool (*setBufGenMaxChannels)(const char* genName, int32_t maxChannels);  // 43
  // Which argument after a buffer generator's name (counted from 1) names a
  // buffer it reads; "b_gen" refuses a number that names no buffer there as
  // it refuses its own, and orders the command after those on that buffer.
  // 0 = none. False for an unknown generator.
  bool (*setBufGenBufferArgument)(const char* genName, int32_t argument);  // 44
};

// The process-wide table (filled by the first World_New).
PluginInterface* PluginInterface_Get();
// Fills every slot of the table whose function exists. Idempotent.
void PluginInterface_Fill(PluginInterface* table);

// A family load function: keeps the table, registers through it.
using PluginLoadFunc = void (*)(PluginInterface* table);

}  // namespace orvane
