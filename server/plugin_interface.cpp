#include "server/plugin_interface.h"

#include <strings.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/engine_log.h"
#include "engine/engine_runtime_state.h"
#include "engine/shared_segment_layout.h"
#include "server/command_library.h"
#include "server/commands/command_table.h"
#include "server/commands/sequenced_command.h"
#include "server/graph.h"
#include "server/group.h"
#include "server/hash_table.h"
#include "server/unit_registry.h"
#include "server/world.h"
#include "ugens/delay_units.h"
#include "ugens/io_units.h"
#include "ugens/osc_units.h"

namespace orvane {

// ---------------------------------------------------------------------------
// The table

namespace {

PluginInterface gInterface{};

struct PluginFamily {
  const char* name;
  PluginLoadFunc load;
};

// The family load functions, in their fixed load order. A family is added
// here, at its place in this order, by the work that builds it:
//   IoUnits, OscUnits, DelayUnits, BinaryOpUnits, FilterUnits, GendyUnits,
//   LfUnits, NoiseUnits, MulAddUnits, GrainUnits, PanUnits, ReverbUnits,
//   TriggerUnits, UnaryOpUnits, PhysicalModelUnits, TestUnits, DemandUnits,
//   LfdNoiseUnits, FftUnits, DistortionUnits, MdaPianoUnits,
//   CommandDemoUnits, LinkUnits, SPLimiterUnits.
constexpr std::array<PluginFamily, 3> kFamilies{{
    {"IoUnits", IoUnits_Load},
    {"OscUnits", OscUnits_Load},
    {"DelayUnits", DelayUnits_Load},
}};

}  // namespace

PluginInterface* PluginInterface_Get() { return &gInterface; }

void PluginInterface_Fill(PluginInterface* t) {
  t->sineTableSize = kSineTableSize;
  t->sineWavetable = gSineWavetable;
  t->sineTable = gSineTable;
  t->cosecantTable = gCosecantTable;
  t->printLog = engine_log;
  t->newTimeSeed = makeTimeSeed;
  t->registerUnit = UnitType_Register;
  t->registerPlugInCmd = PlugInCmd_Register;
  t->registerUnitCmd = UnitCmd_Register;
  t->registerUnitCmdWithReply = UnitCmd_RegisterWithReply;
  t->registerBufGen = BufGen_Register;
  t->nrtAlloc = std::malloc;
  t->nrtRealloc = std::realloc;
  t->nrtFree = std::free;
  t->rtAlloc = World_Alloc;
  t->rtRealloc = World_Realloc;
  t->rtFree = World_Free;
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
  // The FFT service (fftCreate, fftForward, fftInverse, fftDestroy) is
  // filled in here by the code that provides it.
}

void PluginRegistry_Init(const char* /*plugInPath*/) {
  CommandLibrary_Init();
  UnitRegistry_Init();
  Commands_RegisterAll();
  for (const PluginFamily& family : kFamilies) family.load(&gInterface);
}

int32_t PluginRegistry_FamilyCount() { return static_cast<int32_t>(kFamilies.size()); }

PluginLoadFunc PluginRegistry_Family(int32_t index) {
  if (index < 0 || index >= PluginRegistry_FamilyCount()) return nullptr;
  return kFamilies[static_cast<size_t>(index)].load;
}

const char* PluginRegistry_FamilyName(int32_t index) {
  if (index < 0 || index >= PluginRegistry_FamilyCount()) return nullptr;
  return kFamilies[static_cast<size_t>(index)].name;
}

// ---------------------------------------------------------------------------
// Sine tables

float gSineWavetable[2 * kSineTableSize];
float gSineTable[kSineTableSize + 1];
float gCosecantTable[kSineTableSize + 1];

void SineTables_Init() {
  static bool built = false;
  if (built) return;
  const double twoPi = 2.0 * std::acos(-1.0);
  const double step = twoPi / kSineTableSize;
  for (int32_t i = 0; i <= kSineTableSize; ++i) {
    gSineTable[i] = static_cast<float>(std::sin(i * step));
    gCosecantTable[i] = static_cast<float>(1.0 / static_cast<double>(gSineTable[i]));
  }
  for (int32_t i = 0; i < kSineTableSize; ++i) {
    const double a = gSineTable[i];
    const double b = gSineTable[i + 1 < kSineTableSize ? i + 1 : 0];
    gSineWavetable[2 * i] = static_cast<float>(2.0 * a - b);
    gSineWavetable[2 * i + 1] = static_cast<float>(b - a);
  }
  // Where the sine is zero or nearly so.
  const float huge = 1e20f;
  for (int32_t i = 0; i <= 8; ++i) gCosecantTable[i] = huge;
  for (int32_t i = 4088; i <= 4104; ++i) gCosecantTable[i] = huge;
  for (int32_t i = 8184; i <= 8192; ++i) gCosecantTable[i] = huge;
  built = true;
}

// ---------------------------------------------------------------------------
// Seeds

uint32_t makeTimeSeedAt(uint64_t t) {
  // The counter keeps seeds taken within one clock tick apart.
  static std::atomic<uint32_t> counter{0};
  const uint32_t c = counter.fetch_sub(1, std::memory_order_relaxed);
  return static_cast<uint32_t>(t % 1000000000u) ^ static_cast<uint32_t>(t / 1000000000u) ^ c;
}

uint32_t makeTimeSeed() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return makeTimeSeedAt(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

void RGen_Seed(RGen* rgen, uint32_t seed) {
  const uint32_t h = Hash_Int32(seed);
  rgen->s1 = h ^ 0x4A1FCF79u;
  if (rgen->s1 < 2) rgen->s1 = 0x4A1FCF79u;
  rgen->s2 = h ^ 0xB86271CCu;
  if (rgen->s2 < 8) rgen->s2 = 0xB86271CCu;
  rgen->s3 = h ^ 0x6C986D11u;
  if (rgen->s3 < 16) rgen->s3 = 0x6C986D11u;
}

// ---------------------------------------------------------------------------
// Sound-file formats

bool Str_EqualsNoCase(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return strcasecmp(a, b) == 0;
}

int32_t SoundFile_HeaderFormatFromName(const char* name) {
  if (!name) return SF_FORMAT_AIFF;
  struct Entry {
    const char* name;
    int32_t format;
  };
  static const Entry kHeaders[] = {
      {"AIFF", 0x20000},  {"AIFC", 0x20000}, {"RIFF", 0x10000}, {"WAVEX", 0x130000}, {"WAVE", 0x10000},
      {"WAV", 0x10000},   {"Sun", 0x30000},  {"NeXT", 0x30000}, {"IRCAM", 0xA0000},  {"raw", 0x40000},
      {"MAT4", 0xC0000},  {"MAT5", 0xD0000}, {"PAF", 0x50000},  {"SVX", 0x60000},    {"NIST", 0x70000},
      {"VOC", 0x80000},   {"W64", 0xB0000},  {"PVF", 0xE0000},  {"XI", 0xF0000},     {"HTK", 0x100000},
      {"SDS", 0x110000},  {"AVR", 0x120000}, {"SD2", 0x160000}, {"FLAC", 0x170000},  {"CAF", 0x180000},
      {"RF64", 0x220000},
  };
  for (const Entry& e : kHeaders)
    if (Str_EqualsNoCase(name, e.name)) return e.format;
  return 0;
}

int32_t SoundFile_FormatFromNames(SF_INFO* info, const char* headerName, const char* sampleName) {
  const int32_t major = SoundFile_HeaderFormatFromName(headerName);
  if (major == 0) return 1;
  int32_t minor = 0;
  if (!sampleName) {
    minor = 2;
  } else {
    struct Entry {
      const char* name;
      int32_t format;
    };
    static const Entry kSamples[] = {
        {"uint8", 5}, {"int8", 1},   {"int16", 2},    {"int24", 3},   {"int32", 4},
        {"float", 6}, {"double", 7}, {"mulaw", 0x10}, {"ulaw", 0x10}, {"alaw", 0x11},
    };
    for (const Entry& e : kSamples)
      if (Str_EqualsNoCase(sampleName, e.name)) minor = e.format;
    if (minor == 0) return 1;  // also the empty name
  }
  info->format = major | minor;
  return 0;
}

// ---------------------------------------------------------------------------
// Messages to a driver that does not exist

bool World_SendFifoMsg(World* /*world*/, FifoMsg* /*msg*/) { return false; }

// ---------------------------------------------------------------------------
// Scope slots

namespace {

// Which handle holds each slot.
ScopeBufferHandle* gScopeHandles[kScopeSlotCount] = {};

ScopeAreaHeader* ScopeArea(uint8_t* base) { return reinterpret_cast<ScopeAreaHeader*>(base + kScopeAreaOffset); }

ScopeSlot* ScopeSlotAt(uint8_t* base, uint32_t index) {
  return reinterpret_cast<ScopeSlot*>(base + kScopeSlotsOffset + size_t{index} * kScopeSlotStride);
}

// Number of the slot at this address in the engine area, or -1.
int32_t ScopeSlotNumber(uint8_t* base, const void* slot) {
  const auto* p = static_cast<const uint8_t*>(slot);
  const uint8_t* first = base + kScopeSlotsOffset;
  if (p < first) return -1;
  const size_t offset = static_cast<size_t>(p - first);
  if (offset % kScopeSlotStride != 0) return -1;
  const size_t n = offset / kScopeSlotStride;
  return n < kScopeSlotCount ? static_cast<int32_t>(n) : -1;
}

void DecrementIfPositive(std::atomic<uint32_t>& count) {
  uint32_t v = count.load(std::memory_order_relaxed);
  while (v > 0 && !count.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel)) {}
}

}  // namespace

bool ScopeBuffer_Acquire(World* /*world*/, int32_t index, int32_t channels, int32_t /*maxFrames*/,
                         ScopeBufferHandle* handle) {
  if (!handle) return false;
  uint8_t* base = engine_shared_base();
  if (!base || index < 0 || index >= static_cast<int32_t>(kScopeSlotCount)) {
    handle->mSlot = nullptr;
    return false;
  }
  ScopeSlot* slot = ScopeSlotAt(base, static_cast<uint32_t>(index));
  slot->channels = (channels == 1 || channels == 2) ? static_cast<uint32_t>(channels) : 2u;
  slot->frames = kScopeSlotFrames;
  slot->writePosition.store(0, std::memory_order_relaxed);
  slot->zero24 = 0;
  slot->active.store(1, std::memory_order_release);
  ScopeAreaHeader* area = ScopeArea(base);
  area->slotsInUse.fetch_add(1, std::memory_order_acq_rel);
  area->changeCounter.fetch_add(1, std::memory_order_acq_rel);
  handle->mWord1 = 0;
  handle->mWord2 = 0;
  gScopeHandles[index] = handle;
  handle->mSlot = slot;
  return true;
}

void ScopeBuffer_Push(World* /*world*/, ScopeBufferHandle* /*handle*/) {}

void ScopeBuffer_Release(World* /*world*/, ScopeBufferHandle* handle) {
  if (!handle || !handle->mSlot) return;
  uint8_t* base = engine_shared_base();
  // Without the engine area, or with a slot pointer that is not one of its
  // slots, the slot's memory is not touched: it may be gone.
  const int32_t n = base ? ScopeSlotNumber(base, handle->mSlot) : -1;
  if (n >= 0) {
    ScopeAreaHeader* area = ScopeArea(base);
    if (gScopeHandles[n] && gScopeHandles[n] != handle) {
      // Another unit has claimed the slot since: leave it to that unit.
      DecrementIfPositive(area->slotsInUse);
    } else {
      ScopeSlotAt(base, static_cast<uint32_t>(n))->active.store(0, std::memory_order_release);
      gScopeHandles[n] = nullptr;
      area->changeCounter.fetch_add(1, std::memory_order_acq_rel);
      DecrementIfPositive(area->slotsInUse);
    }
  }
  handle->mSlot = nullptr;
  handle->mWord1 = 0;
}

}  // namespace orvane
