// Arbitrary bytes into the synth-definition reader and the definition library.
//
// Input: one byte of settings, then the "HXgf" bytes.
//   bit 0  the World is not running (the wire-buffer limit rises instead of refusing)
//   bit 1  install what was read, then replace, free by name and free all,
//          with a synth holding one of the definitions (or a variant) throughout
// The bytes are copied into a block of exactly their size, so that the address
// sanitizer reports any read past them.
//
// Every definition the reader accepts is checked against the promises the
// synth code builds on: inputs read earlier units' existing outputs or
// existing constants, wire indices lie inside the wires, audio outputs have a
// buffer inside the wire buffer space, parameter names cover controls that
// exist. A broken promise aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_world.h"
#include "server/graph_def.h"
#include "server/hash_table.h"
#include "server/unit_registry.h"
#include "server/world.h"
#include "ugens/unit_families.h"

using namespace orvane;

namespace {

World* gWorld = nullptr;
constexpr uint32_t kMaxWireBuffers = 16;

void NoCtor(Unit*) {}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_graph_def: broken promise: %s\n", what);
    std::abort();
  }
}

void CheckDef(const GraphDef* def) {
  Check(def->mOwner == def, "owner");
  uint32_t wires = def->mNumConstants;
  uint32_t calcUnits = 0;
  for (uint32_t k = 0; k < def->mNumUnits; ++k) {
    const UnitEntry& unit = def->mUnits[k];
    Check(unit.mUnitType != nullptr, "unit type");
    Check(unit.mCalcRate >= kCalcRate_Scalar && unit.mCalcRate <= kCalcRate_Demand, "unit rate");
    Check(static_cast<int32_t>(unit.mNumInputs) >= unit.mUnitType->mMinInputs, "min inputs");
    Check(static_cast<int32_t>(unit.mNumOutputs) >= unit.mUnitType->mMinOutputs, "min outputs");
    if (unit.mCalcRate == kCalcRate_Control || unit.mCalcRate == kCalcRate_Audio) ++calcUnits;
    for (uint32_t i = 0; i < unit.mNumInputs; ++i) {
      const UnitInput& in = unit.mInputs[i];
      Check(in.mWireIndex >= 0 && static_cast<uint32_t>(in.mWireIndex) < def->mNumWires, "input wire");
      if (in.mFromUnitIndex < 0) {
        Check(in.mFromUnitIndex == -1 && static_cast<uint32_t>(in.mWireIndex) < def->mNumConstants, "constant input");
      } else {
        Check(static_cast<uint32_t>(in.mFromUnitIndex) < k, "source before reader");
        const UnitEntry& source = def->mUnits[in.mFromUnitIndex];
        Check(static_cast<uint32_t>(in.mFromOutputIndex) < source.mNumOutputs, "source output");
      }
    }
    for (uint32_t j = 0; j < unit.mNumOutputs; ++j) {
      const UnitOutput& out = unit.mOutputs[j];
      Check(out.mWireIndex == static_cast<int32_t>(wires++), "output wire order");
      const bool needsBuffer = out.mCalcRate == kCalcRate_Audio || unit.mCalcRate == kCalcRate_Audio;
      if (needsBuffer) {
        Check(out.mBufferOffset >= 0 && out.mBufferOffset % gWorld->mBlockSize == 0 &&
                  out.mBufferOffset / gWorld->mBlockSize < def->mNumWireBuffers,
              "audio output buffer");
      } else {
        Check(out.mBufferOffset == -1, "no buffer");
      }
    }
  }
  Check(wires == def->mNumWires, "wire count");
  Check(calcUnits == def->mNumCalcUnits, "calculation units");
  if (gWorld->mRunning) Check(def->mNumWireBuffers <= gWorld->mPrivate->mMaxWireBuffers, "buffer limit");
  for (uint32_t p = 0; p < def->mNumParamNames; ++p) {
    const ParamName& param = def->mParamNames[p];
    Check(param.mIndex >= 0 && param.mNumControls >= 0 &&
              static_cast<uint64_t>(param.mIndex) + param.mNumControls <= def->mNumControls,
          "parameter range");
    const ParamName* found = GraphDef_FindParam(def, param.mHash, param.mName);
    Check(found != nullptr, "parameter lookup");
  }
  for (uint32_t v = 0; v < def->mNumVariants; ++v) {
    const GraphDef& variant = def->mVariants[v];
    Check(variant.mOwner == def && variant.mNumVariants == 0, "variant");
    for (uint32_t c = 0; c < def->mNumControls; ++c) (void)variant.mControlDefaults[c];
  }
}

void SetUp() {
  WorldConfig config;
  config.unitFamilies = UnitFamilies();
  config.numBuffers = 16;
  config.numAudioBuses = 32;
  config.numControlBuses = 64;
  config.maxNodes = 64;
  config.maxGraphDefs = 64;
  config.maxWireBuffers = kMaxWireBuffers;
  config.realTimeMemoryKB = 1024;
  fuzz::InitEngineThread();
  fuzz::FreshHeap(kEngineHeapBootBytes);
  gWorld = fuzz::BringUpWorld(config, "fuzz_graph_def");
  // The unit names of the seed inputs (written by tests/test-tools/synthdef_writer).
  for (const char* name : {"Control", "TestOsc", "TestOut", "TestDemand"})
    UnitType_Register(name, 100, NoCtor, nullptr, 0);
  UnitType_Register("TestAlias", 100, NoCtor, nullptr, kUnitFlag_NoInputOutputAlias);
  UnitType_Register("TestNeedsTwo", 100, NoCtor, nullptr, 0);
  UnitType_SetMinIO("TestNeedsTwo", 2, 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t length) {
  if (length < 1) return 0;
  const uint8_t settings = input[0];
  const size_t size = length - 1;
  const std::unique_ptr<uint8_t[]> bytes = fuzz::ExactCopy<uint8_t>(input + 1, size);

  gWorld->mRunning = !(settings & 1);
  gWorld->mPrivate->mMaxWireBuffers = kMaxWireBuffers;

  std::string error;
  GraphDef* list = GraphDef_Recv(gWorld, bytes.get(), size, nullptr, &error);
  Check(list != nullptr || !error.empty() || size >= 10, "a refusal carries its reason");
  for (GraphDef* def = list; def; def = def->mNext) CheckDef(def);

  if (!(settings & 2) || !list) {
    GraphDef_FreeList(list);
    gWorld->mRunning = true;
    return 0;
  }

  // A synth holds the last definition read (or its first variant) while the
  // library replaces, frees and empties around it.
  GraphDef* held = list->mNumVariants ? &list->mVariants[0] : list;
  GraphDef_Retain(held);
  GraphDef_InstallList(gWorld, list);
  std::string again;
  GraphDef* second = GraphDef_Recv(gWorld, bytes.get(), size, nullptr, &again);
  GraphDef_InstallList(gWorld, second);
  GraphDef_ReleaseByName(gWorld, reinterpret_cast<const char*>(held->mNodeDef.mName));
  GraphDef_FreeAll(gWorld);
  Check(gWorld->mPrivate->mGraphDefs->count() == 0, "library empty");
  for (uint32_t c = 0; c < held->mNumControls; ++c) (void)held->mControlDefaults[c];
  GraphDef_Release(gWorld, held);
  gWorld->mRunning = true;
  return 0;
}
