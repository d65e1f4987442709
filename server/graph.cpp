/*
 * Builds a synth from a definition inside one block of memory, runs its units and takes it apart
 * again. Graph_New checks the definition, then fills the controls, settles the timing and builds
 * the units, in that order: the timing may read a control, and units copy their rate from the
 * timing. mCalcFunc doubles as the synth's state, with the two first-tick functions meaning that
 * no constructors have finished yet. Unit commands arriving in that state are queued and run after
 * construction. A reference count puts off the destruction while a staged command still holds the
 * synth.
 */
#include "server/graph.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/services/engine_runtime_state.h"
#include "engine/services/node_tree_mirror.h"
#include "engine/services/ring_log.h"
#include "platform/float_to_int.h"
#include "platform/printable_text.h"
#include "server/command_library.h"
#include "server/control_settings.h"
#include "server/graph_def.h"
#include "server/log_line.h"
#include "server/perform_osc.h"
#include "server/reply_route.h"
#include "server/unit_registry.h"
#include "server/world.h"

namespace orvane {

// A unit command waiting for its synth's construction; the message's argument
// bytes follow the record.
struct PendingUnitCmd {
  PendingUnitCmd* mNext;
  ReplyRoute mReplyRoute;
  int32_t mSize;

  // The bytes begin right behind the record, where Graph_QueueUnitCmd copied mSize of them.
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

static_assert(sizeof(Wire) == 32, "a definition sizes the wires at 32 bytes each");
static_assert(sizeof(Graph) % 8 == 0, "the arrays after the record start 8-aligned");
// Keeps the argument bytes behind the record 8-aligned within the block.
static_assert(sizeof(PendingUnitCmd) % 8 == 0);

// 12 becomes 16, while 0 and 16 stay as they are. An odd number of 4-byte controls would otherwise
// leave the pointer array after them misaligned.
constexpr uint64_t RoundUp8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// There is no separate flag. A synth that was paused or ended by a constructor counts as
// constructed too, because its mCalcFunc is then neither of these two.
bool IsConstructed(const Graph* graph) {
  return graph->mCalcFunc != &Graph_FirstTick && graph->mCalcFunc != &Graph_FirstTickPaused;
}

// A power of two has a single bit, which n & (n - 1) clears: 8 & 7 is 0, but 6 & 5 is 4. Zero and
// negative numbers are refused first.
bool IsPowerOfTwo(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Control index + offset, or -1 when it names no control of the synth.
int64_t ControlAt(const Graph* graph, int64_t index, int64_t offset) {
  // Added in 64 bits, so a large index and offset cannot wrap round to a valid control.
  const int64_t i = index + offset;
  return i >= 0 && i < static_cast<int64_t>(graph->mNumControls) ? i : -1;
}

// The control a parameter name and offset select, or -1.
int64_t NamedControl(const Graph* graph, uint32_t hash, const int32_t* name, int64_t offset) {
  // Taking the type pointer for the whole definition holds only while mNodeDef stands at the start
  // of GraphDef.
  const GraphDef* def = reinterpret_cast<const GraphDef*>(graph->mType);
  const ParamName* param = GraphDef_FindParam(def, hash, name);
  // The offset is held within the parameter's own controls. For a parameter of 4 controls, offset
  // 3 is the last; offset 4 gives -1 even when the synth has more controls behind it.
  if (!param || offset < 0 || offset >= param->mNumControls) return -1;
  return ControlAt(graph, param->mIndex, offset);
}

// The rate, the bus number and the read pointer of a control must change together. Mapping leaves
// mControls alone, so after this call readers see the control's own stored value again.
void Unmap(Graph* graph, int64_t i) {
  graph->mControlRates[i] = kControlOwnValue;
  graph->mAudioBusOfControl[i] = -1;
  graph->mMapControls[i] = &graph->mControls[i];
}

void SetAt(Graph* graph, int64_t i, float value) {
  // ControlAt and NamedControl give -1 for a control that does not exist; here and in the two
  // mapping functions that turns the call into nothing.
  if (i < 0) return;
  // Without this a mapped control would go on reading its bus, and the new value would stay
  // hidden.
  Unmap(graph, i);
  graph->mControls[i] = value;
}

void MapAt(Graph* graph, int64_t i, int32_t bus) {
  if (i < 0) return;
  World* world = graph->mWorld;
  if (bus < 0) {
    Unmap(graph, i);
  } else if (static_cast<uint32_t>(bus) < world->mNumControlBuses) {
    // A bus past the last one skips this branch, so the control keeps the mapping it had.
    graph->mControlRates[i] = kControlMappedToControlBus;
    // Clears the bus number that an earlier audio mapping may have left.
    graph->mAudioBusOfControl[i] = -1;
    graph->mMapControls[i] = world->mControlBuses + bus;
  }
}

void MapAudioAt(Graph* graph, int64_t i, int32_t bus) {
  if (i < 0) return;
  World* world = graph->mWorld;
  if (bus < 0) {
    Unmap(graph, i);
  } else if (static_cast<uint32_t>(bus) < world->mNumAudioBuses) {
    graph->mControlRates[i] = kControlMappedToAudioBus;
    graph->mAudioBusOfControl[i] = bus;
    // Audio buses lie one after another, a block each: with blocks of 64 samples, bus 3 starts at
    // float 192. The product is formed in size_t, so it cannot overflow an int32.
    graph->mMapControls[i] = world->mAudioBuses + static_cast<size_t>(bus) * static_cast<size_t>(world->mBlockSize);
  }
}

// A synth being created as the target of its control settings.
class GraphControls final : public ControlTarget {
 public:
  explicit GraphControls(Graph* graph) : mGraph(graph) {}

  void set(const ControlRef& control, int64_t offset, float value) override {
    SetAt(mGraph, at(control, offset), value);
  }

 private:
  void mapBus(const ControlRef& control, int64_t offset, int32_t bus, bool audio) override {
    if (audio) {
      MapAudioAt(mGraph, at(control, offset), bus);
    } else {
      MapAt(mGraph, at(control, offset), bus);
    }
  }

  // Resolves either kind of key to a control index, or to -1, which the callers ignore. A name
  // marked invalid is not looked up at all.
  int64_t at(const ControlRef& control, int64_t offset) const {
    if (!control.byName) return ControlAt(mGraph, control.index, offset);
    return control.validName ? NamedControl(mGraph, control.hash, control.name, offset) : -1;
  }

  Graph* mGraph;
};

// A control's value as its mapping reads it (for the timing fields).
bool MappedValue(const Graph* graph, int32_t index, float* value) {
  // Reads through mMapControls, so a control already mapped to a bus yields the bus's current
  // first value rather than its own.
  if (index < 0 || static_cast<uint32_t>(index) >= graph->mNumControls) return false;
  *value = *graph->mMapControls[index];
  return true;
}

// The synth's own block size and resampling. False only when its timing
// records find no memory.
bool SetUpTiming(World* world, const GraphDef* def, Graph* graph) {
  // Starts with one pass at the World's rates, which is what remains when the function returns
  // early.
  graph->mSubBlockCount = 1;
  graph->mSubBlockIndex = 0;
  graph->mRateFlags = 0;
  graph->mAudioRate = &world->mAudioRate;
  graph->mControlRate = &world->mControlRate;

  int32_t blockSize = def->mBlockSize;
  // A negative size in the definition says that a control supplies it, cut to a whole number. A
  // size of 0 stands for the server's own block size.
  if (blockSize < 0) {
    float v;
    if (MappedValue(graph, def->mBlockSizeControlIndex, &v)) {
      blockSize = truncToInt32(v);
    } else {
      ring_log("ERROR: block size control index %d out of range!\n", def->mBlockSizeControlIndex);
      blockSize = 0;
    }
  }
  float factor = def->mResampleFactor;
  // As with the block size, a negative factor points to a control, which was given its settings in
  // Graph_Init.
  if (factor < 0.f) {
    if (!MappedValue(graph, def->mResampleControlIndex, &factor)) {
      ring_log("ERROR: resample control index %d out of range!\n", def->mResampleControlIndex);
      factor = 1.f;
    }
  }
  if (factor == 0.f) factor = 1.f;
  // The plain case needs no records of its own. The synth keeps pointing at the World's rates, by
  // which Graph_Dtor knows that there is nothing to free.
  if (blockSize == 0 && factor == 1.f) return true;

  int32_t flags = 0;
  // NaN has to be caught by name: it compares false with everything and would pass through all the
  // branches below.
  if (std::isnan(factor) || factor < 0.f) {
    ring_log("WARNING: Synth: bad resample factor (%f)\n", static_cast<double>(factor));
    factor = 1.f;
  } else if (factor > 1.f) {
    // The fraction is cut before the test: 4.5 is used as 4, while 3.7 becomes 3, is no power of
    // two and falls back to 1.
    const int32_t whole = truncToInt32(factor);
    if (IsPowerOfTwo(whole)) {
      factor = static_cast<float>(whole);
      flags |= kGraphUpsampled;
    } else {
      ring_log("WARNING: Synth: upsample factor (%f) not a power of two\n", static_cast<double>(factor));
      factor = 1.f;
    }
  } else if (factor < 1.f) {
    ring_log("WARNING: Synth: downsampling (%f) not supported (yet)\n", static_cast<double>(factor));
    factor = 1.f;
  }

  const int32_t worldBlock = world->mBlockSize;
  if (blockSize == 0) {
    // Resampling alone still needs a block size for the records below, so the server's is taken.
    blockSize = worldBlock;
  } else if (blockSize > worldBlock) {
    ring_log("WARNING: Synth: block size (%d) cannot be larger than Server block size (%d)\n", blockSize, worldBlock);
    blockSize = worldBlock;
  } else if (!IsPowerOfTwo(blockSize)) {
    ring_log("WARNING: Synth: block size (%d) not a power of two\n", blockSize);
    blockSize = worldBlock;
  } else {
    flags |= kGraphOwnBlockSize;
  }

  // For a server block of 64, a synth block of 16 and a factor of 2, this gives 64 / 16 * 2 = 8
  // passes. The result must lie between 1 and 65535 because mSubBlockCount has 16 bits.
  int32_t passes = truncToInt32(static_cast<float>(worldBlock / blockSize) * factor);
  if (passes < 1 || passes > UINT16_MAX) {
    // More passes than a block can count (and than any block could compute).
    ring_log("WARNING: Synth: upsample factor (%f) too large\n", static_cast<double>(factor));
    factor = 1.f;
    // Only the upsampling is given up; a block size of the synth's own stays in force.
    flags &= ~kGraphUpsampled;
    passes = worldBlock / blockSize;
  }

  // Both records share one allocation that starts at the audio record, so freeing mAudioRate
  // releases the control record too.
  RateInfo* rates = static_cast<RateInfo*>(World_Alloc(world, 2 * sizeof(RateInfo)));
  if (!rates) return false;
  const double rate = static_cast<double>(factor) * world->mSampleRate;
  RateInfo_Init(&rates[0], rate, blockSize);
  // The control rate counts synth blocks per second: at 48000 Hz with a factor of 2 and blocks of
  // 16, the audio rate is 96000 and the control rate 6000.
  RateInfo_Init(&rates[1], rate / blockSize, 1);
  graph->mAudioRate = &rates[0];
  graph->mControlRate = &rates[1];
  graph->mSubBlockCount = static_cast<uint16_t>(passes);
  graph->mRateFlags = flags;
  return true;
}

// Lays one unit record out at the cursor; the constructor runs later.
Unit* Unit_Construct(World* world, Graph* graph, const UnitEntry* entry, char** cursor) {
  char* start = *cursor;
  Unit* unit = reinterpret_cast<Unit*>(start);
  // Four pointer arrays follow the type's own record: inputs, outputs, input buffers, output
  // buffers. Two inputs and one output take 6 pointers, 48 bytes, which is the 16 bytes per port
  // that DefinitionUsable demands. The cursor then moves by the entry's full size, not by what was
  // used.
  char* p = start + entry->mUnitType->mAllocSize;
  const uint32_t numIn = entry->mNumInputs;
  const uint32_t numOut = entry->mNumOutputs;
  unit->mInput = reinterpret_cast<Wire**>(p);
  p += sizeof(Wire*) * numIn;
  unit->mOutput = reinterpret_cast<Wire**>(p);
  p += sizeof(Wire*) * numOut;
  unit->mInBuf = reinterpret_cast<float**>(p);
  p += sizeof(float*) * numIn;
  unit->mOutBuf = reinterpret_cast<float**>(p);
  *cursor = start + entry->mAllocSize;

  unit->mWorld = world;
  unit->mUnitType = entry->mUnitType;
  unit->mParent = graph;
  unit->mNumInputs = numIn;
  unit->mNumOutputs = numOut;
  unit->mCalcRate = entry->mCalcRate;
  unit->mSpecialIndex = entry->mSpecialIndex;
  unit->mDone = 0;
  // Units that do not run at audio rate, scalar and demand ones included, get the control-rate
  // record and take their block length from it.
  unit->mRate = entry->mCalcRate == kCalcRate_Audio ? graph->mAudioRate : graph->mControlRate;
  unit->mBlockLength = unit->mRate->mBlockLength;
  // Silence until the constructor chooses the unit's own function.
  unit->mCalcFunc = &Unit_ZeroOutputs;
  return unit;
}

// Bytes of the synth's record and arrays, before the unit records.
uint64_t ArraysEnd(const GraphDef* def) {
  // Must add up the same arrays with the same rounding as Graph_Init lays out, or the size check
  // in DefinitionUsable no longer covers what is written. Three controls, for example, take 2 * 16
  // + 24 + 16 = 72 bytes.
  return sizeof(Graph) + 8ull * def->mNumUnits + sizeof(Wire) * uint64_t{def->mNumWires} + 8ull * def->mNumCalcUnits +
         2 * RoundUp8(4ull * def->mNumControls) + 8ull * def->mNumControls + RoundUp8(4ull * def->mNumControls);
}

// Whether a synth can be laid out from the definition: its allocation size
// holds the layout built here, every input names a constant or an output of an
// earlier unit, and every audio output's buffer lies in the wire space.
bool DefinitionUsable(const GraphDef* def, int32_t blockSize) {
  uint64_t end = ArraysEnd(def);
  // Wires are numbered with the constants first and then the outputs in unit order. With 2
  // constants and one output on unit 0, that output is wire 2, and unit 1 may read wires 0 to 2. A
  // unit therefore cannot read itself or a later unit.
  uint64_t wiresSoFar = def->mNumConstants;
  const int64_t wireSpace = int64_t{def->mNumWireBuffers} * blockSize;
  for (uint32_t k = 0; k < def->mNumUnits; ++k) {
    const UnitEntry& e = def->mUnits[k];
    if (!e.mUnitType || (e.mNumInputs && !e.mInputs) || (e.mNumOutputs && !e.mOutputs)) return false;
    // Summed in 64 bits, so large port counts cannot wrap to a small need.
    const uint64_t need = e.mUnitType->mAllocSize + 16ull * (uint64_t{e.mNumInputs} + e.mNumOutputs);
    if (e.mAllocSize < need) return false;
    end += e.mAllocSize;
    for (uint32_t i = 0; i < e.mNumInputs; ++i) {
      const int32_t w = e.mInputs[i].mWireIndex;
      if (w < 0 || static_cast<uint64_t>(w) >= wiresSoFar) return false;
    }
    if (e.mCalcRate == kCalcRate_Audio) {
      for (uint32_t j = 0; j < e.mNumOutputs; ++j) {
        const int64_t offset = e.mOutputs[j].mBufferOffset;
        // The whole block has to fit, not just its first sample. Two buffers of 64 samples give a
        // space of 128, where offset 64 is the last one accepted.
        if (offset < 0 || offset + blockSize > wireSpace) return false;
      }
    }
    wiresSoFar += e.mNumOutputs;
  }
  // Graph_BuildUnits writes wires and units without bounds checks of its own and depends on these
  // two totals.
  return wiresSoFar <= def->mNumWires && end <= def->mNodeDef.mAllocSize;
}

void Graph_Init(World* world, GraphDef* def, Graph* graph, OscArgReader* args, bool pairsForm) {
  // The arrays follow the record in the order that ArraysEnd adds up. Rounding the 4-byte arrays
  // keeps the pointer arrays between them 8-aligned.
  char* p = reinterpret_cast<char*>(graph) + sizeof(Graph);
  graph->mUnits = reinterpret_cast<Unit**>(p);
  p += 8ull * def->mNumUnits;
  graph->mWires = reinterpret_cast<Wire*>(p);
  p += sizeof(Wire) * uint64_t{def->mNumWires};
  graph->mCalcUnits = reinterpret_cast<Unit**>(p);
  p += 8ull * def->mNumCalcUnits;
  graph->mControls = reinterpret_cast<float*>(p);
  p += RoundUp8(4ull * def->mNumControls);
  graph->mAudioBusOfControl = reinterpret_cast<int32_t*>(p);
  p += RoundUp8(4ull * def->mNumControls);
  graph->mMapControls = reinterpret_cast<float**>(p);
  p += 8ull * def->mNumControls;
  graph->mControlRates = reinterpret_cast<int32_t*>(p);
  p += RoundUp8(4ull * def->mNumControls);

  // The constructors wait for the first tick unless Graph_ConstructUnits runs them earlier.
  graph->mCalcFunc = &Graph_FirstTick;
  graph->mNumWires = def->mNumWires;
  graph->mNumControls = def->mNumControls;
  graph->mNumUnits = def->mNumUnits;
  graph->mNumCalcUnits = def->mNumCalcUnits;

  // The defaults go in before the settings are read, since the other way round they would
  // overwrite them.
  for (uint32_t i = 0; i < def->mNumControls; ++i) {
    graph->mControls[i] = def->mControlDefaults[i];
    graph->mMapControls[i] = &graph->mControls[i];
    graph->mControlRates[i] = kControlOwnValue;
    graph->mAudioBusOfControl[i] = -1;
  }
  if (args) {
    GraphControls controls(graph);
    if (pairsForm) {
      ControlSettings_ReadPairs(*args, controls);
    } else {
      ControlSettings_ReadGroups(*args, controls);
    }
  }

  for (uint32_t i = 0; i < def->mNumConstants; ++i) {
    Wire* wire = &graph->mWires[i];
    wire->mFromUnit = nullptr;
    wire->mCalcRate = kCalcRate_Scalar;
    // A constant's wire reads from its own value, so a unit input can use it like the wire of
    // another unit.
    wire->mBuffer = &wire->mScalarValue;
    wire->mScalarValue = def->mConstants[i];
  }

  graph->mSampleOffset = world->mSampleOffset;
  graph->mSubsampleOffset = world->mSubsampleOffset;
  graph->mRGen = world->mRandomGenerators;
  graph->mLocalAudioBusUnit = nullptr;
  graph->mLocalControlBusUnit = nullptr;
  graph->mLocalBuffers = nullptr;
  graph->mLocalBufferCount = 0;
  graph->mLocalBufferMax = 0;
  graph->mPendingUnitCmds = nullptr;

  graph->mAudioRate = &world->mAudioRate;
  graph->mControlRate = &world->mControlRate;
  graph->mSubBlockCount = 1;
  graph->mSubBlockIndex = 0;
  graph->mRateFlags = 0;
}

// Wires and units of a synth whose timing is settled.
void Graph_BuildUnits(World* world, GraphDef* def, Graph* graph) {
  // The unit records start where the last array, mControlRates, ends. A new array behind it in
  // Graph_Init would have to move this start as well.
  char* cursor = reinterpret_cast<char*>(graph->mControlRates) + RoundUp8(4ull * def->mNumControls);
  // This area belongs to the World and is shared by its synths, so an audio wire's content cannot
  // be relied on once another synth has run.
  float* wireArea = world->mPrivate->mWireBufferArea;
  uint32_t nextWire = def->mNumConstants;
  uint32_t numCalc = 0;
  for (uint32_t k = 0; k < def->mNumUnits; ++k) {
    const UnitEntry* entry = &def->mUnits[k];
    Unit* unit = Unit_Construct(world, graph, entry, &cursor);
    unit->mParentIndex = static_cast<int16_t>(k);
    graph->mUnits[k] = unit;
    for (uint32_t i = 0; i < entry->mNumInputs; ++i) {
      Wire* wire = &graph->mWires[entry->mInputs[i].mWireIndex];
      unit->mInput[i] = wire;
      // The buffer pointer is copied, so the wire must be filled in by now. It is, because inputs
      // name constants or outputs of earlier units.
      unit->mInBuf[i] = wire->mBuffer;
    }
    for (uint32_t j = 0; j < entry->mNumOutputs; ++j) {
      Wire* wire = &graph->mWires[nextWire++];
      wire->mFromUnit = unit;
      if (unit->mCalcRate == kCalcRate_Audio) {
        wire->mCalcRate = kCalcRate_Audio;
        wire->mBuffer = wireArea + entry->mOutputs[j].mBufferOffset;
      } else {
        wire->mCalcRate = unit->mCalcRate;
        // Outputs below audio rate hold a single value inside the wire itself and take no wire
        // space.
        wire->mBuffer = &wire->mScalarValue;
      }
      unit->mOutput[j] = wire;
      unit->mOutBuf[j] = wire->mBuffer;
    }
    if (unit->mCalcRate == kCalcRate_Control || unit->mCalcRate == kCalcRate_Audio) {
      // Scalar and demand units stay out of the list that Graph_Tick runs. The bound protects the
      // array, which was sized from the definition's own count.
      if (numCalc < def->mNumCalcUnits) graph->mCalcUnits[numCalc++] = unit;
    }
  }
  // Replaces the definition's count with the number of units entered, so that Graph_Tick does not
  // read empty places.
  graph->mNumCalcUnits = numCalc;
}

// A unit at demand rate that cannot run there: one value 0 per output, which
// is all a demand-rate wire holds, whatever count the puller passes.
void DemandRefused_Next(Unit* unit, int32_t /*n*/) {
  for (uint32_t j = 0; j < unit->mNumOutputs; ++j) unit->mOutBuf[j][0] = 0.f;
}

void RunConstructors(Graph* graph) {
  // Runs in definition order, so that a constructor can already read the first outputs of the
  // units feeding it.
  for (uint32_t k = 0; k < graph->mNumUnits; ++k) {
    Unit* unit = graph->mUnits[k];
    if (unit->mCalcRate == kCalcRate_Demand && !(unit->mUnitType->mFlags & kUnitFlag_DemandRate)) {
      // One byte longer than the name field and zero-filled, so the text ends even when the name
      // fills its field completely.
      char name[kRegistryNameWords * 4 + 1] = {};
      std::memcpy(name, unit->mUnitType->mName, sizeof unit->mUnitType->mName);
      ring_log("%s_Ctor: cannot run at demand rate\n", platform::ClientText(name).c_str());
      unit->mCalcFunc = DemandRefused_Next;
      // Writes the zeros at once, because a later unit's constructor may read these outputs before
      // anything pulls this unit.
      DemandRefused_Next(unit, 1);
      continue;
    }
    // A type without a constructor keeps Unit_ZeroOutputs from Unit_Construct and stays silent.
    if (unit->mUnitType->mCtor) unit->mUnitType->mCtor(unit);
  }
}

bool AllUnitsDone(const Graph* graph) {
  // Without this test the loop would call an empty synth done, and it would end as soon as it was
  // constructed.
  if (graph->mNumUnits == 0) return false;
  for (uint32_t k = 0; k < graph->mNumUnits; ++k) {
    if (!graph->mUnits[k]->mDone) return false;
  }
  return true;
}

// Constructs the units of a synth that has not been constructed. Returns false
// when the synth ended itself. A synth paused before or during construction
// stays paused (with its units built).
bool ConstructNow(Graph* graph) {
  RunConstructors(graph);
  // A constructor may already have ended or paused the synth (a done action
  // run at its first sample); that decision stands.
  if (graph->mCalcFunc == &Node_Delete) return false;
  if (graph->mCalcFunc == &Graph_FirstTickPaused) {
    // With this function set the synth counts as constructed, so the constructors cannot run a
    // second time. The waiting commands still run, since the units exist.
    graph->mCalcFunc = &Node_NullCalc;
    Graph_RunPendingUnitCmds(graph);
    return true;
  }
  if (AllUnitsDone(graph)) {
    // Commands still waiting are not run on this path; Graph_Dtor frees them.
    Node_MarkEnded(graph);
    return false;
  }
  // Set before the waiting commands run, so that a command which pauses or ends the synth is not
  // overruled afterwards.
  graph->mCalcFunc = &Graph_Tick;
  Graph_RunPendingUnitCmds(graph);
  return true;
}

void RemoveFromMirror(int32_t id) {
  // Without a shared memory area there is no mirror to update.
  if (uint8_t* area = engine_shared_base()) nodetree_remove(id, node_tree_header(area), node_tree_entries(area));
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation

int32_t Graph_New(World* world, GraphDef* def, int32_t id, OscArgReader* args, bool pairsForm, Graph** out) {
  WorldPrivate* wp = world->mPrivate;
  // A definition read for another World, or one whose sizes do not hold the
  // layout, is refused before anything is made.
  if (def->mNumWireBuffers > 0 && (!wp->mWireBufferArea || def->mNumWireBuffers > wp->mMaxWireBuffers)) {
    ring_log("[Graph_New] ERROR: %s needs %u wire buffers, %u available\n",
             platform::ClientText(reinterpret_cast<const char*>(def->mNodeDef.mName)).c_str(), def->mNumWireBuffers,
             wp->mWireBufferArea ? wp->mMaxWireBuffers : 0u);
    return kErr_Failed;
  }
  if (!DefinitionUsable(def, world->mBlockSize)) {
    ring_log("[Graph_New] ERROR: %s has an inconsistent layout\n",
             platform::ClientText(reinterpret_cast<const char*>(def->mNodeDef.mName)).c_str());
    return kErr_Failed;
  }

  // Kept so that a creation failing after Node_New does not leave the recent ID pointing at a node
  // that is gone.
  const int32_t recentBefore = wp->mRecentNodeId;
  Node* node = nullptr;
  const int32_t err = Node_New(world, &def->mNodeDef, id, &node);
  if (err) {
    ring_log("[Graph_New] ERROR: Node_New failed with error code %d", err);
    return err;
  }
  Graph* graph = static_cast<Graph*>(node);
  Graph_Init(world, def, graph, args, pairsForm);
  if (!SetUpTiming(world, def, graph)) {
    // Nothing of the synth stays: out of the node table, memory back.
    World_RemoveNode(world, graph);
    World_Free(world, graph);
    wp->mRecentNodeId = recentBefore;
    ring_log("[Graph_New] ERROR: no real-time memory for the timing of %s\n",
             platform::ClientText(reinterpret_cast<const char*>(def->mNodeDef.mName)).c_str());
    return kErr_OutOfRealTimeMemory;
  }
  // Nothing from here on can fail, so the counters and the hold on the definition need no undoing.
  Graph_BuildUnits(world, def, graph);
  world->mNumUnits += def->mNumUnits;
  world->mNumGraphs += 1;
  // This first reference stands for the synth's place among the nodes; Graph_Delete gives it up.
  graph->mRefCount = 1;
  // The synth goes on reading its definition through mType, so it holds it until Graph_Dtor.
  GraphDef_Retain(def);
  *out = graph;
  return kErr_None;
}

bool Graph_ConstructUnits(Graph* graph) {
  // Calling this again is harmless: it reports true and leaves the synth alone.
  if (IsConstructed(graph)) return true;
  return ConstructNow(graph);
}

void Graph_FirstTick(Node* node) {
  Graph* graph = static_cast<Graph*>(node);
  // Guards against running the constructors twice when the units were built before this call.
  if (IsConstructed(graph)) {
    Graph_Tick(graph);
    return;
  }
  if (!ConstructNow(graph)) return;
  // The synth also computes its first block in this call, unless a waiting command has just
  // changed its state.
  if (graph->mCalcFunc == &Graph_Tick) Graph_Tick(graph);
}

void Graph_FirstTickPaused(Node* node) {
  Graph* graph = static_cast<Graph*>(node);
  // The units are built but compute no block, so the synth is ready when it is resumed.
  RunConstructors(graph);
  // A done action of a constructor (ending the synth) stands.
  if (graph->mCalcFunc == &Graph_FirstTickPaused) graph->mCalcFunc = &Node_NullCalc;
  Graph_RunPendingUnitCmds(graph);
}

// ---------------------------------------------------------------------------
// Running

void Graph_Tick(Node* node) {
  Graph* graph = static_cast<Graph*>(node);
  Unit** units = graph->mCalcUnits;
  const uint32_t numUnits = graph->mNumCalcUnits;
  const uint32_t passes = graph->mSubBlockCount;
  // Each pass runs all units for one synth block, with mSubBlockIndex telling them where in the
  // server block they are. The loops do not look at mCalcFunc, so after a unit has paused the
  // synth the others still finish the block.
  for (uint32_t pass = 0; pass < passes; ++pass) {
    graph->mSubBlockIndex = static_cast<uint16_t>(pass);
    for (uint32_t i = 0; i < numUnits; ++i) {
      Unit* unit = units[i];
      unit->mCalcFunc(unit, unit->mBlockLength);
    }
  }
}

void Graph_ArmTrace(Graph* graph) {
  // Arms a running synth only. One that is paused or not yet constructed keeps its function, as
  // the trace would otherwise run units that should not run.
  if (graph->mCalcFunc == &Graph_Tick) graph->mCalcFunc = &Graph_Trace;
}

void Graph_Trace(Node* node) {
  Graph* graph = static_cast<Graph*>(node);
  const platform::ClientText name(reinterpret_cast<const char*>(graph->mType->mName));
  {
    // The inner scope ends this line object before the unit lines are logged.
    LogLine line;
    if (graph->mRateFlags & (kGraphOwnBlockSize | kGraphUpsampled)) {
      line.add("\nTRACE %d  %s    #units: %d, block size: %d, sr: %d\n", graph->mID, name.c_str(),
               static_cast<int32_t>(graph->mNumCalcUnits), graph->mAudioRate->mBlockLength,
               truncToInt32(graph->mAudioRate->mSampleRate));
    } else {
      line.add("\nTRACE %d  %s    #units: %d\n", graph->mID, name.c_str(), static_cast<int32_t>(graph->mNumCalcUnits));
    }
  }
  for (uint32_t pass = 0; pass < graph->mSubBlockCount; ++pass) {
    graph->mSubBlockIndex = static_cast<uint16_t>(pass);
    if (graph->mSubBlockCount > 1) ring_log("tick %d of %d:\n", pass + 1, graph->mSubBlockCount);
    for (uint32_t j = 0; j < graph->mNumCalcUnits; ++j) {
      Unit* unit = graph->mCalcUnits[j];
      LogLine line;
      line.add("  unit %u %s\n    in ", j,
               platform::ClientText(reinterpret_cast<const char*>(unit->mUnitType->mName)).c_str());
      // Inputs are logged before the unit runs because an output may share its buffer with an
      // input. Only the first sample of each is shown.
      for (uint32_t i = 0; i < unit->mNumInputs; ++i) line.add(" %g", static_cast<double>(unit->mInBuf[i][0]));
      line.add("\n");
      // The trace computes the block for real, taking the place of Graph_Tick for it.
      unit->mCalcFunc(unit, unit->mBlockLength);
      line.add("    out");
      for (uint32_t i = 0; i < unit->mNumOutputs; ++i) line.add(" %g", static_cast<double>(unit->mOutBuf[i][0]));
      line.add("\n");
    }
  }
  // A unit may have ended or paused the synth during the traced block; that stands.
  if (graph->mCalcFunc == &Graph_Trace) graph->mCalcFunc = &Graph_Tick;
}

// ---------------------------------------------------------------------------
// End of life

void Graph_Delete(Graph* graph) {
  if (--graph->mRefCount > 0) {
    // Still held by a staged unit command: out of the tree and the node
    // table now, freed by the last Graph_Release. Its ID may be reused
    // meanwhile, so its mirror entry goes now as well.
    World* world = graph->mWorld;
    // The mirror entry goes only while the ID still belongs to this synth; otherwise another node
    // using the ID would lose its entry.
    if (World_FindNode(world, graph->mID) == graph) RemoveFromMirror(graph->mID);
    Node_Unlink(graph);
    World_RemoveNode(world, graph);
    return;
  }
  Graph_Dtor(graph);
}

void Graph_Dtor(Graph* graph) {
  World* world = graph->mWorld;
  // Destructors run only after constructors, since an unconstructed unit's record has no state of
  // its own to take down.
  if (IsConstructed(graph)) {
    for (uint32_t k = 0; k < graph->mNumUnits; ++k) {
      Unit* unit = graph->mUnits[k];
      if (unit->mUnitType->mDtor) unit->mUnitType->mDtor(unit);
    }
  }
  // The local buffer records ("MaxLocalBufs") are the synth's: released once,
  // here, after the units that held records have released their samples.
  World_Free(world, graph->mLocalBuffers);
  graph->mLocalBuffers = nullptr;
  graph->mLocalBufferCount = graph->mLocalBufferMax = 0;
  // Differs from the World's record only when SetUpTiming allocated a pair, and one free releases
  // both. The pointers then go back to the World's records so that none is left dangling.
  if (graph->mAudioRate != &world->mAudioRate) World_Free(world, graph->mAudioRate);
  graph->mAudioRate = &world->mAudioRate;
  graph->mControlRate = &world->mControlRate;

  // Commands are left here when the synth ended before they could run; they are dropped without a
  // reply.
  PendingUnitCmd* cmd = graph->mPendingUnitCmds;
  graph->mPendingUnitCmds = nullptr;
  while (cmd) {
    PendingUnitCmd* next = cmd->mNext;
    World_Free(world, cmd);
    cmd = next;
  }

  world->mNumUnits -= graph->mNumUnits;
  world->mNumGraphs -= 1;
  // mType is read from the synth, so this has to happen before Node_Destroy.
  GraphDef_Release(world, reinterpret_cast<GraphDef*>(graph->mType));
  Node_Destroy(graph);
}

// Each retain needs one Graph_Release. Whichever of Graph_Delete and Graph_Release brings the
// count to 0 runs Graph_Dtor.
void Graph_Retain(Graph* graph) { ++graph->mRefCount; }

void Graph_Release(Graph* graph) {
  if (--graph->mRefCount == 0) Graph_Dtor(graph);
}

// ---------------------------------------------------------------------------
// Controls

void Graph_SetControl(Graph* graph, int32_t index, float value) { SetAt(graph, ControlAt(graph, index, 0), value); }

void Graph_SetControlByName(Graph* graph, uint32_t hash, const int32_t* name, int32_t offset, float value) {
  SetAt(graph, NamedControl(graph, hash, name, offset), value);
}

void Graph_MapControlToBus(Graph* graph, int32_t index, int32_t bus) { MapAt(graph, ControlAt(graph, index, 0), bus); }

void Graph_MapControlToBusByName(Graph* graph, uint32_t hash, const int32_t* name, int32_t offset, int32_t bus) {
  MapAt(graph, NamedControl(graph, hash, name, offset), bus);
}

void Graph_MapControlToAudioBus(Graph* graph, int32_t index, int32_t bus) {
  MapAudioAt(graph, ControlAt(graph, index, 0), bus);
}

void Graph_MapControlToAudioBusByName(Graph* graph, uint32_t hash, const int32_t* name, int32_t offset, int32_t bus) {
  MapAudioAt(graph, NamedControl(graph, hash, name, offset), bus);
}

// Gives the control's own stored value even while it is mapped to a bus. On an error the output
// stays untouched, so a caller can set its default beforehand.
int32_t Graph_GetControl(Graph* graph, int32_t index, float* out) {
  const int64_t i = ControlAt(graph, index, 0);
  if (i < 0) return kErr_IndexOutOfRange;
  *out = graph->mControls[i];
  return kErr_None;
}

int32_t Graph_GetControlByName(Graph* graph, uint32_t hash, const int32_t* name, int32_t offset, float* out) {
  const int64_t i = NamedControl(graph, hash, name, offset);
  if (i < 0) return kErr_IndexOutOfRange;
  *out = graph->mControls[i];
  return kErr_None;
}

// ---------------------------------------------------------------------------
// Unit commands

bool Graph_QueueUnitCmd(Graph* graph, int32_t length, const char* bytes, const ReplyRoute* route) {
  // An empty message may come without a pointer, but a length without bytes is refused.
  if (length < 0 || (length > 0 && !bytes)) return false;
  World* world = graph->mWorld;
  void* block = World_Alloc(world, sizeof(PendingUnitCmd) + static_cast<size_t>(length));
  if (!block) return false;
  PendingUnitCmd* cmd = new (block) PendingUnitCmd;
  cmd->mNext = nullptr;
  if (route) {
    cmd->mReplyRoute = *route;
  } else {
    std::memset(&cmd->mReplyRoute, 0, sizeof cmd->mReplyRoute);  // no function: replies dropped
  }
  cmd->mSize = length;
  if (length) std::memcpy(cmd->bytes(), bytes, static_cast<size_t>(length));
  // Walking the address of the link treats an empty list like any other, and adding at the end
  // keeps the commands in order of arrival.
  PendingUnitCmd** tail = &graph->mPendingUnitCmds;
  while (*tail) tail = &(*tail)->mNext;
  *tail = cmd;
  return true;
}

void Graph_RunPendingUnitCmds(Graph* graph) {
  World* world = graph->mWorld;
  PendingUnitCmd* cmd = graph->mPendingUnitCmds;
  // The list is detached first, so a command queued while these run starts a fresh list and cannot
  // disturb the loop.
  graph->mPendingUnitCmds = nullptr;
  while (cmd) {
    PendingUnitCmd* next = cmd->mNext;
    OscArgReader args(cmd->bytes(), cmd->mSize);
    // The whole message was stored, so the node and the unit index have to be read again to reach
    // the name.
    args.nextInt(0);  // the node
    const int32_t unitIndex = args.nextInt(0);
    const char* name = args.nextString(nullptr);
    if (name && unitIndex >= 0 && static_cast<uint32_t>(unitIndex) < graph->mNumUnits) {
      Unit* unit = graph->mUnits[unitIndex];
      if (const UnitCmd* unitCmd = UnitCmd_Find(unit->mUnitType, name)) {
        (void)Command_TakeRaised();  // not this command's
        // Exceptions stop here, so one failing command neither keeps the later ones from running
        // nor skips the freeing of its own record.
        try {
          if (unitCmd->mWithReply) {
            unitCmd->mReplyFunc(unit, &args, &cmd->mReplyRoute);
          } else {
            unitCmd->mFunc(unit, &args);
          }
          if (Command_TakeRaised())
            ring_log("[u_cmd] %s failed: %s\n", platform::ClientText(name).c_str(),
                     platform::ClientText(Command_FailureText()).c_str());
        } catch (const std::exception& e) {
          ring_log("[u_cmd] %s failed: %s\n", platform::ClientText(name).c_str(),
                   platform::ClientText(e.what()).c_str());
        } catch (...) {
          ring_log("[u_cmd] %s failed\n", platform::ClientText(name).c_str());
        }
      }
    }
    World_Free(world, cmd);
    cmd = next;
  }
}

int32_t Unit_RunCommand(World* world, int32_t size, const char* bytes, const ReplyRoute* route) {
  OscArgReader args(bytes, size);
  const int32_t nodeId = args.nextInt(0);
  gLastReadNodeId = nodeId;
  Graph* graph = World_FindGraph(world, nodeId);
  if (!graph) return kErr_NodeNotFound;
  const int32_t unitIndex = args.nextInt(0);
  // The cast covers both ends with one test: -1 becomes 4294967295 and is out of range.
  if (static_cast<uint32_t>(unitIndex) >= graph->mNumUnits) return kErr_IndexOutOfRange;
  if (args.atEnd()) return kErr_Failed;
  if (args.hasTypeTags() && args.nextTag() != 's') return kErr_Failed;
  Unit* unit = graph->mUnits[unitIndex];
  if (!unit->mUnitType->mCmds) return kErr_Failed;
  const char* name = args.nextString(nullptr);
  if (!name) return kErr_Failed;
  const UnitCmd* cmd = UnitCmd_Find(unit->mUnitType, name);
  if (!cmd) return Command_Fail("%s not found", name);
  // The reader now stands behind the name, so the command finds its own arguments next.
  if (IsConstructed(graph)) {
    if (cmd->mWithReply) {
      cmd->mReplyFunc(unit, &args, route);
    } else {
      cmd->mFunc(unit, &args);
    }
    return kErr_None;
  }
  // The checks above come before queueing, so a wrong index or name is refused now and not
  // silently dropped later. The full message is queued because Graph_RunPendingUnitCmds reads it
  // from the start.
  return Graph_QueueUnitCmd(graph, size, bytes, route) ? kErr_None : kErr_OutOfRealTimeMemory;
}

// ---------------------------------------------------------------------------

void Unit_ZeroOutputs(Unit* unit, int32_t numSamples) {
  // A negative count would turn into a huge size in the memset below.
  if (numSamples <= 0) return;
  // An output holds a block of the World's wire space (audio rate) or one
  // value; a count larger than that is cut, never written past.
  const int32_t blockMax = unit->mWorld ? unit->mWorld->mBlockSize : numSamples;
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
    const Wire* wire = unit->mOutput[i];
    int32_t n = numSamples;
    if (wire && wire->mCalcRate == kCalcRate_Audio) {
      if (n > blockMax) n = blockMax;
    } else {
      // A wire that is not at audio rate holds one float, so a longer write would run into the
      // memory behind it.
      n = 1;
    }
    std::memset(unit->mOutBuf[i], 0, sizeof(float) * static_cast<size_t>(n));
  }
}

}  // namespace orvane
