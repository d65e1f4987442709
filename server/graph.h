// Synths: instances of synth definitions, and the Unit and Wire records that
// every unit-generator family works on.
//
// A synth is one block of real-time memory: the Graph record, then its arrays
// (units, wires, calculation units, control values, audio bus of each control,
// mapped controls, control rates), then the unit records one after another,
// each its unit type's state followed by its input and output wire and buffer
// pointers. Only a synth's own timing records lie outside that block.
//
// Audio thread only.
#pragma once

#include <cstdint>

#include "server/graph_def.h"  // CalcRate: kCalcRate_Scalar .. kCalcRate_Demand
#include "server/node.h"

namespace orvane {

struct UnitType;
struct RateInfo;
struct SoundBuffer;
struct RGen;
struct ReplyRoute;
struct Wire;
struct OscArgReader;
struct PendingUnitCmd;

using UnitCalcFunc = void (*)(Unit* unit, int32_t numSamples);

// The header of every unit-generator instance; a family's state extends it
// (struct SinOsc : Unit { ... }).
struct Unit {
  World* mWorld;
  UnitType* mUnitType;
  Graph* mParent;
  uint32_t mNumInputs;
  uint32_t mNumOutputs;
  int16_t mCalcRate;  // CalcRate
  int16_t mSpecialIndex;
  int16_t mParentIndex;  // index in the synth
  int16_t mDone;         // set by the unit when it has finished
  Wire** mInput;
  Wire** mOutput;
  RateInfo* mRate;         // the synth's audio rate for audio-rate units, else its control rate
  float** mInBuf;          // input i reads mInBuf[i]
  float** mOutBuf;         // output i writes mOutBuf[i]
  UnitCalcFunc mCalcFunc;  // Unit_ZeroOutputs until the constructor picks another
  int32_t mBlockLength;    // samples per calculation (mRate's block length)
};

// Connects one unit's output (or a constant) to other units' inputs.
struct Wire {
  Unit* mFromUnit;  // none for a constant
  int32_t mCalcRate;
  float* mBuffer;  // &mScalarValue, or a block of the World's wire buffer space (audio rate)
  float mScalarValue;
};

// Graph::mRateFlags
inline constexpr int32_t kGraphOwnBlockSize = 1;
inline constexpr int32_t kGraphUpsampled = 2;

// Graph::mControlRates
enum ControlRate : int32_t {
  kControlOwnValue = 0,
  kControlMappedToControlBus = 1,
  kControlMappedToAudioBus = 2,
};

struct Graph : Node {
  int32_t mRefCount;        // 1 at creation, +1 per staged unit command holding the synth
  uint16_t mSubBlockCount;  // calculation passes per world block
  uint16_t mSubBlockIndex;  // the pass being computed
  int32_t mRateFlags;
  RateInfo* mAudioRate;    // the World's mAudioRate, or the synth's own
  RateInfo* mControlRate;  // the World's mControlRate, or the synth's own
  uint32_t mNumWires;
  uint32_t mNumControls;
  Wire* mWires;                 // constants first, then every unit's outputs in unit order
  float* mControls;             // each control's own value
  float** mMapControls;         // where each control is read from
  int32_t* mAudioBusOfControl;  // audio bus a control is mapped to, or -1
  int32_t* mControlRates;       // ControlRate per control
  uint32_t mNumUnits;
  uint32_t mNumCalcUnits;
  Unit** mUnits;
  Unit** mCalcUnits;      // audio- and control-rate units, run each pass
  int32_t mSampleOffset;  // the World's at creation
  float mSubsampleOffset;
  RGen* mRGen;  // the World's first random generator
  Unit* mLocalAudioBusUnit;
  Unit* mLocalControlBusUnit;
  SoundBuffer* mLocalBuffers;
  int32_t mLocalBufferCount;
  int32_t mLocalBufferMax;
  PendingUnitCmd* mPendingUnitCmds;  // unit commands waiting for construction, in arrival order
};

// Creates the synth (not placed in the tree) and applies the control settings
// of "s_new" (pairsForm) or "s_newargs". args may be none. Error codes of
// Node_New, or 19 when the synth's own timing records find no memory; nothing
// is left allocated on failure.
int32_t Graph_New(World* world, GraphDef* def, int32_t id, OscArgReader* args, bool pairsForm, Graph** out);

// Constructs the units now unless they are; false when the synth ended itself
// (every unit done).
bool Graph_ConstructUnits(Graph* graph);

// Calculation functions of a synth.
void Graph_FirstTick(Node* node);
void Graph_FirstTickPaused(Node* node);
void Graph_Tick(Node* node);
void Graph_Trace(Node* node);
void Graph_ArmTrace(Graph* graph);

// End of life seen from the tree (Node_Delete); the synth is freed unless a
// staged unit command still holds it.
void Graph_Delete(Graph* graph);
void Graph_Dtor(Graph* graph);
void Graph_Retain(Graph* graph);
void Graph_Release(Graph* graph);

// Controls. Indices outside 0 .. mNumControls - 1, unknown names and offsets
// past a name's run change nothing. Setting a value removes a mapping; a
// negative bus removes a mapping; a bus past the last bus changes nothing.
void Graph_SetControl(Graph* graph, int32_t index, float value);
void Graph_SetControlByName(Graph* graph, uint32_t hash, const int32_t* name, int32_t offset, float value);
void Graph_MapControlToBus(Graph* graph, int32_t index, int32_t bus);
void Graph_MapControlToBusByName(Graph* graph, uint32_t hash, const int32_t* name, int32_t offset, int32_t bus);
void Graph_MapControlToAudioBus(Graph* graph, int32_t index, int32_t bus);
void Graph_MapControlToAudioBusByName(Graph* graph, uint32_t hash, const int32_t* name, int32_t offset, int32_t bus);
// The control's own value (not the mapped one); 0, or 8 "index out of range".
int32_t Graph_GetControl(Graph* graph, int32_t index, float* out);
int32_t Graph_GetControlByName(Graph* graph, uint32_t hash, const int32_t* name, int32_t offset, float* out);

// Unit commands ("u_cmd") that arrive before construction wait here. bytes are
// the message's argument bytes (type tags included); route may be none.
// False (nothing queued) when the pool has no room.
bool Graph_QueueUnitCmd(Graph* graph, int32_t length, const char* bytes, const ReplyRoute* route);
void Graph_RunPendingUnitCmds(Graph* graph);
// "u_cmd": runs a unit command of a unit of a synth now, or queues it (above)
// while the synth's units are not yet constructed.
int32_t Unit_RunCommand(World* world, int32_t size, const char* args, const ReplyRoute* route);

// Writes 0 to the first numSamples samples of every output buffer.
void Unit_ZeroOutputs(Unit* unit, int32_t numSamples);

}  // namespace orvane
