// Synth definitions: the records read from "HXgf" data and the World's
// definition library.
//
// A definition is read once (from a client's bytes or from a file), its wires
// coloured and every size a synth needs computed, and then shared by all the
// synths made from it. It lives in the C heap, outside the real-time pool.
//
// Lifetime. A definition holds one reference for the library and one per live
// synth. Replacing it, "d_free" and "d_freeAll" drop only the library's
// reference; the memory goes when the last synth made from it ends. A variant
// is part of its owner's memory: its references are counted on the owner
// (GraphDef_Retain / GraphDef_Release), so a synth of a variant keeps the
// owner alive.
//
// Failures. The readers refuse bad data with a GraphDefError carrying the
// text that "/fail" reports; the loaders catch it, free whatever the image had
// produced so far, and return the list they were given, so nothing of a bad
// image is ever installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "server/node_type.h"

namespace orvane {

struct World;
struct UnitType;
class HashTable;

// Calculation rates of units, outputs and wires as the data stores them.
enum CalcRate : int32_t {
  kCalcRate_Scalar = 0,
  kCalcRate_Control = 1,
  kCalcRate_Audio = 2,
  kCalcRate_Demand = 3,
};

// Words of a parameter or unit class name: up to 31 characters and the zero.
inline constexpr int32_t kParamNameWords = 8;
inline constexpr int32_t kMaxShortNameLength = 31;

// The deepest chain of demand units a definition may hold (a unit pulled by
// a unit pulled by ... counts one per unit). Every level is a nested call on
// the audio thread; this many fit with a wide margin in the smallest audio
// thread stack we run on (JACK's 512 KB), sanitizer builds included. Real
// patterns nest a few dozen deep at most.
inline constexpr uint32_t kMaxDemandNesting = 512;

// The failure raised by the readers; what() is the text the loaders log and
// "d_recv" puts into its "/fail" reply.
class GraphDefError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UnitInput {
  int32_t mFromUnitIndex;    // -1: the input reads a constant
  int32_t mFromOutputIndex;  // output of that unit, or the constant's index
  int32_t mWireIndex;        // set by the wire colouring; -1 before
};

struct UnitOutput {
  int16_t mCalcRate;
  int32_t mWireIndex;     // -1 before the colouring
  int64_t mBufferOffset;  // audio outputs: wire buffer number x block size (floats); else -1
  int32_t mNumConsumers;  // inputs of later units that read this output
};

struct UnitEntry {
  UnitType* mUnitType;
  int16_t mCalcRate;
  uint32_t mNumInputs;
  uint32_t mNumOutputs;
  int16_t mSpecialIndex;
  UnitInput* mInputs;
  UnitOutput* mOutputs;
  uint64_t mAllocSize;  // the type's size + 16 x (inputs + outputs), rounded up to 8
};

struct ParamName {
  int32_t mName[kParamNameWords];  // zero-filled after the text
  int32_t mIndex;                  // first control the name covers
  uint32_t mHash;                  // Hash_Name of mName
  int32_t mNumControls;            // consecutive controls from mIndex
};

struct GraphDef {
  NodeType mNodeDef;  // name, hash, allocation size of one synth

  uint32_t mNumControls;
  uint32_t mNumWires;  // constants + all unit outputs
  uint32_t mNumConstants;
  uint32_t mNumUnits;
  uint32_t mNumWireBuffers;
  uint32_t mNumCalcUnits;  // control- and audio-rate units

  float* mControlDefaults;
  float* mConstants;
  UnitEntry* mUnits;

  // Byte sizes of a synth's arrays (already part of mNodeDef.mAllocSize).
  uint64_t mWiresSize;
  uint64_t mUnitsArraySize;
  uint64_t mCalcUnitsArraySize;
  uint64_t mControlValuesSize;
  uint64_t mMappedControlsSize;
  uint64_t mControlRatesSize;
  uint64_t mAudioBusOfControlSize;

  uint32_t mNumParamNames;
  ParamName* mParamNames;  // in file order
  HashTable* mParamTable;  // lookup by name (GraphDef_FindParam)

  int32_t mBlockSize;  // 0: the World's; negative: from a control
  int32_t mBlockSizeControlIndex;
  float mResampleFactor;  // 1: none; negative: from a control; 0 counts as 1
  int32_t mResampleControlIndex;

  int32_t mRefCount;  // owners only: 1 for the library + 1 per live synth
  GraphDef* mNext;    // link of the lists the readers return
  GraphDef* mOwner;   // itself; for a variant the definition it belongs to
  uint32_t mNumVariants;
  GraphDef* mVariants;  // full records sharing the owner's arrays
};

// Text of the last unit type the reader found missing ("UGen 'X' not installed.").
extern std::string gMissingUnitMessage;

// --- Reading -------------------------------------------------------------

// Reads every definition of one image and puts each at the head of `list`;
// returns the new head. Throws GraphDefError (after freeing what it read).
GraphDef* GraphDef_ReadImage(World* world, const uint8_t* data, size_t size, GraphDef* list);

// Assigns wire indices and wire buffers (called by the reader). Throws
// GraphDefError.
void GraphDef_ColourWires(World* world, GraphDef* def);

// The parameter of that name (hash = Hash_Name of the words), or none.
const ParamName* GraphDef_FindParam(const GraphDef* def, uint32_t hash, const int32_t* name);

// --- Loaders: never throw; on failure log and return `list` unchanged -----
//
// The file loaders store in *errorText (when given and still empty) the first
// file they found but could not take, in a sentence that names it: "File
// '<path>' could not be opened" or "File '<path>' is not a valid synth
// definition: <reason>". Finding no file leaves it as it was.

// Reads one file.
GraphDef* GraphDef_Load(World* world, const char* path, GraphDef* list, std::string* errorText = nullptr);
// Reads every ".hxsyndef" file below a folder (recursively, skipping the
// folders "help", "ignore", ".svn", ".git", "_darcs", those of other
// platforms and of other editors).
GraphDef* GraphDef_LoadDir(World* world, const char* folder, GraphDef* list, std::string* errorText = nullptr);
// Reads the ".hxsyndef" files that match a glob pattern ("~" expanded).
GraphDef* GraphDef_LoadGlob(World* world, const char* pattern, GraphDef* list, std::string* errorText = nullptr);
// Reads definitions from memory. On failure stores the reason in *errorText
// (when given) and returns `list` unchanged.
GraphDef* GraphDef_Recv(World* world, const void* data, size_t size, GraphDef* list, std::string* errorText);

// Frees every definition of a list that was read but will not be installed.
void GraphDef_FreeList(GraphDef* list);

// --- The library (the World's mGraphDefs) ---------------------------------

// What the library did not take of a load, each logged as it was met: those
// it had no room for, and those whose name another definition or variant
// held (a variant "a.b" beside a definition named "a.b": the names share one
// space). A load with any of either is not a success.
struct GraphDefRefusals {
  int32_t full = 0;
  int32_t clashing = 0;
  // The first that clashed, "SynthDef" or "SynthDef variant" and its name.
  const char* firstClashKind = "";
  char firstClash[kNodeTypeNameWords * sizeof(int32_t) + 1] = {};
};

// Installs every definition of the list, replacing those of the same name.
// Returns what the library refused of it.
GraphDefRefusals GraphDef_InstallList(World* world, GraphDef* list);
// Adds a definition and its variants under their own names; refusals are
// logged and counted in *refusals when given. Returns false when the
// definition itself was refused.
bool GraphDef_AddToWorld(World* world, GraphDef* def, GraphDefRefusals* refusals = nullptr);
// Removes the variants, then the definition; returns the result for the definition.
bool GraphDef_RemoveFromWorld(World* world, GraphDef* def);
// "d_free": removes the definition (or variant) of that name from the library
// and drops the library's reference. Returns an error code (0 when done or
// when the name is unknown).
int32_t GraphDef_ReleaseByName(World* world, const char* name);
// "d_freeAll": empties the library, dropping its reference to every
// definition; definitions still used by synths live on until those end.
void GraphDef_FreeAll(World* world);

// Frees a definition now and sends "/d_removed" with its name to every
// notified client. Returns an error code (0).
int32_t GraphDef_Remove(World* world, GraphDef* def);
// Frees a definition's memory (a variant: nothing, its owner frees it).
void GraphDef_Free(GraphDef* def);

// A synth made from `def` (a definition or a variant) holds its owner.
void GraphDef_Retain(GraphDef* def);
// The synth is gone: drops its reference; the last one frees the owner
// (without "/d_removed", which went out, if at all, when it left the library).
void GraphDef_Release(World* world, GraphDef* def);

}  // namespace orvane
