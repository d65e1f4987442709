#include "server/graph_def.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/services/ring_log.h"
#include "platform/path_kind.h"
#include "platform/printable_text.h"
#include "server/graph.h"
#include "server/hash_table.h"
#include "server/node_fifos.h"
#include "server/packet_writer.h"
#include "server/paths.h"
#include "server/perform_osc.h"
#include "server/unit_registry.h"
#include "server/world.h"

namespace orvane {

std::string gMissingUnitMessage;

namespace {

namespace fs = std::filesystem;

static_assert(offsetof(ParamName, mName) == 0 && offsetof(ParamName, mHash) == 36,
              "the parameter table keys on these offsets");
static_assert(offsetof(GraphDef, mNodeDef) == 0, "a node's type pointer is its GraphDef");

// Bytes a synth keeps per wire (the Wire record).
constexpr uint64_t kWireBytes = sizeof(Wire);

constexpr const char kDefFileExtension[] = ".hxsyndef";

uint64_t roundUp8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

[[noreturn]] void fail(const std::string& text) { throw GraphDefError(text); }
[[noreturn]] void tooLittleData() { fail("too little data"); }

template <class T>
T* allocArray(uint64_t count) {
  if (count == 0) return nullptr;
  void* p = std::calloc(count, sizeof(T));
  if (!p) fail("out of memory reading synthdef");
  return static_cast<T*>(p);
}

// The text of name words (they always end in a zero byte).
const char* nameText(const int32_t* words) { return reinterpret_cast<const char*>(words); }

// Big-endian reader that never reads past its limit.
class Cursor {
 public:
  Cursor(const uint8_t* pos, const uint8_t* end) : mPos(pos), mEnd(end) {}

  const uint8_t* pos() const { return mPos; }
  uint64_t remaining() const { return static_cast<uint64_t>(mEnd - mPos); }
  void need(uint64_t n) const {
    if (remaining() < n) tooLittleData();
  }

  int32_t i8() {
    need(1);
    return static_cast<int8_t>(*mPos++);
  }
  int32_t u8() {
    need(1);
    return *mPos++;
  }
  int32_t i16() {
    need(2);
    const auto v = static_cast<int16_t>((mPos[0] << 8) | mPos[1]);
    mPos += 2;
    return v;
  }
  uint32_t u16() {
    need(2);
    const uint32_t v = (uint32_t{mPos[0]} << 8) | mPos[1];
    mPos += 2;
    return v;
  }
  int32_t i32() {
    need(4);
    const uint32_t v = (uint32_t{mPos[0]} << 24) | (uint32_t{mPos[1]} << 16) | (uint32_t{mPos[2]} << 8) | mPos[3];
    mPos += 4;
    return static_cast<int32_t>(v);
  }
  float f32() {
    const int32_t bits = i32();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  // Counts and indices: int16 in versions 0 and 1, int32 from version 2.
  int32_t countField(int32_t version) { return version >= 2 ? i32() : i16(); }
  void bytes(void* out, uint64_t n) {
    need(n);
    std::memcpy(out, mPos, n);
    mPos += n;
  }

 private:
  const uint8_t* mPos;
  const uint8_t* mEnd;
};

// A count of elements that take at least minBytes each: never negative and
// never more than the data left could hold, so that no allocation is sized
// by a count the data cannot back.
uint32_t readCount(Cursor& c, int32_t version, uint64_t minBytes, const char* what) {
  const int32_t n = c.countField(version);
  if (n < 0) fail(std::string("negative number of ") + what + " (" + std::to_string(n) + ")");
  if (static_cast<uint64_t>(n) * minBytes > c.remaining()) tooLittleData();
  return static_cast<uint32_t>(n);
}

uint64_t countBytes(int32_t version) { return version >= 2 ? 4 : 2; }

// A pstring of at most 31 bytes into a zero-filled 32-byte field.
void readShortName(Cursor& c, int32_t* field) {
  const int32_t length = c.u8();
  if (length > kMaxShortNameLength) {
    const uint64_t available = std::min<uint64_t>(static_cast<uint64_t>(length), c.remaining());
    std::string text(reinterpret_cast<const char*>(c.pos()), available);
    fail("name too long (> 31 chars): " + text);
  }
  std::memset(field, 0, kParamNameWords * sizeof(int32_t));
  c.bytes(field, static_cast<uint64_t>(length));
}

// Frees a definition under construction unless released.
struct DefGuard {
  GraphDef* def;
  ~DefGuard() {
    if (def) GraphDef_Free(def);
  }
};

bool isOwner(const GraphDef* def) { return def->mOwner == def; }

// Drops the library's reference to an owner that has just left the library.
// Variants hold no reference of their own. Returns the error code of
// GraphDef_Remove when this was the last reference.
int32_t dropLibraryReference(World* world, GraphDef* def) {
  if (!isOwner(def)) return 0;
  if (--def->mRefCount > 0) return 0;
  return GraphDef_Remove(world, def);
}

void readParamNames(GraphDef* def, Cursor& c, int32_t version, const char* defName) {
  const uint32_t n = readCount(c, version, 1 + countBytes(version), "parameter names");
  int32_t room = 4;
  while (static_cast<uint32_t>(room) < n) room *= 2;
  def->mParamTable = new HashTable(room, false, offsetof(ParamName, mName), offsetof(ParamName, mHash));
  if (n == 0) return;

  def->mParamNames = allocArray<ParamName>(n);
  def->mNumParamNames = n;
  std::vector<std::pair<int32_t, uint32_t>> order;  // (first control, name index)
  order.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    ParamName& p = def->mParamNames[i];
    readShortName(c, p.mName);
    p.mIndex = c.countField(version);
    p.mHash = Hash_Name(p.mName);
    if (p.mIndex < 0 || static_cast<uint32_t>(p.mIndex) >= def->mNumControls) {
      fail(std::string(defName) + ": parameter '" + nameText(p.mName) + "' names control " + std::to_string(p.mIndex) +
           " of " + std::to_string(def->mNumControls));
    }
    def->mParamTable->add(&p);  // a repeated name keeps its first entry
    order.emplace_back(p.mIndex, i);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t k = 0; k < order.size(); ++k) {
    const int32_t next = k + 1 < order.size() ? order[k + 1].first : static_cast<int32_t>(def->mNumControls);
    def->mParamNames[order[k].second].mNumControls = next - order[k].first;
  }
}

void readUnit(GraphDef* def, uint32_t unitIndex, Cursor& c, int32_t version) {
  UnitEntry& unit = def->mUnits[unitIndex];
  int32_t className[kParamNameWords];
  readShortName(c, className);
  const char* name = nameText(className);
  const char* defName = nameText(def->mNodeDef.mName);

  unit.mUnitType = UnitType_Find(name);
  if (!unit.mUnitType) {
    char text[96];
    std::snprintf(text, sizeof text, "UGen '%s' not installed.", name);
    ring_log("ERROR: UGen '%s' not installed", platform::ClientText(name).c_str());
    gMissingUnitMessage = text;
    fail(text);
  }

  const int32_t rate = c.i8();
  const uint64_t cb = countBytes(version);
  // Each input takes two count fields, each output one rate byte, and the
  // special index sits between the counts and the inputs.
  const int32_t numInputs = c.countField(version);
  const int32_t numOutputs = c.countField(version);
  unit.mSpecialIndex = static_cast<int16_t>(c.i16());
  if (numInputs < 0 || numOutputs < 0) {
    fail(std::string(defName) + ": unit " + std::to_string(unitIndex) + " (" + name +
         ") has a negative number of inputs or outputs");
  }
  if (static_cast<uint64_t>(numInputs) * 2 * cb + static_cast<uint64_t>(numOutputs) > c.remaining()) tooLittleData();
  if (rate < kCalcRate_Scalar || rate > kCalcRate_Demand) {
    fail(std::string(defName) + ": unit " + std::to_string(unitIndex) + " (" + name + ") has unknown rate " +
         std::to_string(rate));
  }
  const UnitType* type = unit.mUnitType;
  if (numInputs < type->mMinInputs || numOutputs < type->mMinOutputs) {
    fail(std::string(defName) + ": unit " + std::to_string(unitIndex) + " (" + name + ") has " +
         std::to_string(numInputs) + " inputs and " + std::to_string(numOutputs) + " outputs, needs at least " +
         std::to_string(type->mMinInputs) + " and " + std::to_string(type->mMinOutputs));
  }
  unit.mCalcRate = static_cast<int16_t>(rate);
  unit.mNumInputs = static_cast<uint32_t>(numInputs);
  unit.mNumOutputs = static_cast<uint32_t>(numOutputs);

  unit.mInputs = allocArray<UnitInput>(unit.mNumInputs);
  for (uint32_t i = 0; i < unit.mNumInputs; ++i) {
    UnitInput& in = unit.mInputs[i];
    in.mFromUnitIndex = c.countField(version);
    in.mFromOutputIndex = c.countField(version);
    in.mWireIndex = -1;
    const std::string where = std::string(defName) + ": input " + std::to_string(i) + " of unit " +
                              std::to_string(unitIndex) + " (" + name + ")";
    if (in.mFromUnitIndex == -1) {
      if (in.mFromOutputIndex < 0 || static_cast<uint32_t>(in.mFromOutputIndex) >= def->mNumConstants)
        fail(where + " reads constant " + std::to_string(in.mFromOutputIndex) + " of " +
             std::to_string(def->mNumConstants));
    } else {
      // Wire colouring places a source's outputs before its readers, so a
      // unit may only read units that come before it.
      if (in.mFromUnitIndex < 0 || static_cast<uint32_t>(in.mFromUnitIndex) >= unitIndex)
        fail(where + " reads unit " + std::to_string(in.mFromUnitIndex) + ", which does not come before it");
      const UnitEntry& source = def->mUnits[in.mFromUnitIndex];
      if (in.mFromOutputIndex < 0 || static_cast<uint32_t>(in.mFromOutputIndex) >= source.mNumOutputs)
        fail(where + " reads output " + std::to_string(in.mFromOutputIndex) + " of unit " +
             std::to_string(in.mFromUnitIndex) + ", which has " + std::to_string(source.mNumOutputs) + " outputs");
    }
  }

  unit.mOutputs = allocArray<UnitOutput>(unit.mNumOutputs);
  for (uint32_t j = 0; j < unit.mNumOutputs; ++j) {
    UnitOutput& out = unit.mOutputs[j];
    const int32_t outRate = c.i8();
    if (outRate < kCalcRate_Scalar || outRate > kCalcRate_Demand) {
      fail(std::string(defName) + ": output " + std::to_string(j) + " of unit " + std::to_string(unitIndex) + " (" +
           name + ") has unknown rate " + std::to_string(outRate));
    }
    out.mCalcRate = static_cast<int16_t>(outRate);
    out.mWireIndex = -1;
    out.mBufferOffset = -1;
    out.mNumConsumers = 0;
  }

  unit.mAllocSize = roundUp8(type->mAllocSize + 16 * (uint64_t{unit.mNumInputs} + unit.mNumOutputs));
}

// Refuses a definition whose demand units nest deeper than
// kMaxDemandNesting. A pull (and a reset, and the pulls constructors make)
// goes down the chain as nested calls on the audio thread, one level per
// demand unit, so the depth of the deepest chain bounds the stack a synth
// can take; a chain the stack cannot hold would kill the server. Units
// come after their sources, so one pass finds each unit's depth.
void checkDemandNesting(const GraphDef* def, const char* defName) {
  std::vector<uint32_t> depth(def->mNumUnits, 0);
  for (uint32_t k = 0; k < def->mNumUnits; ++k) {
    const UnitEntry& unit = def->mUnits[k];
    if (unit.mCalcRate != kCalcRate_Demand) continue;
    uint32_t below = 0;
    for (uint32_t i = 0; i < unit.mNumInputs; ++i) {
      const int32_t from = unit.mInputs[i].mFromUnitIndex;
      if (from >= 0) below = std::max(below, depth[static_cast<uint32_t>(from)]);
    }
    depth[k] = below + 1;
    if (depth[k] > kMaxDemandNesting) {
      fail(std::string(defName) + ": unit " + std::to_string(k) + " (" + nameText(unit.mUnitType->mName) +
           ") nests demand units more than " + std::to_string(kMaxDemandNesting) + " deep");
    }
  }
}

// An output that the synth gives a block of the wire buffer space: every
// audio-rate output, and every output of an audio-rate unit (the synth lays
// those out as blocks whatever their own rate says).
bool takesWireBuffer(const UnitEntry& unit, const UnitOutput& out) {
  return out.mCalcRate == kCalcRate_Audio || unit.mCalcRate == kCalcRate_Audio;
}

GraphDef* readDef(World* world, Cursor& c, GraphDef* list, int32_t version) {
  auto* def = static_cast<GraphDef*>(std::calloc(1, sizeof(GraphDef)));
  if (!def) fail("out of memory reading synthdef");
  DefGuard guard{def};
  def->mOwner = def;

  // Name: a pstring of up to 255 bytes; the 256-byte field keeps a zero after it.
  const int32_t nameLength = c.u8();
  c.bytes(def->mNodeDef.mName, static_cast<uint64_t>(nameLength));
  def->mNodeDef.mHash = Hash_Name(def->mNodeDef.mName);
  const char* defName = nameText(def->mNodeDef.mName);

  uint64_t allocSize = sizeof(Graph);

  def->mNumConstants = readCount(c, version, 4, "constants");
  def->mConstants = allocArray<float>(def->mNumConstants);
  for (uint32_t i = 0; i < def->mNumConstants; ++i) def->mConstants[i] = c.f32();
  uint64_t numWires = def->mNumConstants;

  def->mNumControls = readCount(c, version, 4, "controls");
  def->mControlDefaults = allocArray<float>(def->mNumControls);
  for (uint32_t i = 0; i < def->mNumControls; ++i) def->mControlDefaults[i] = c.f32();

  readParamNames(def, c, version, defName);

  // A unit entry takes at least a name length, a rate, two counts and the special index.
  def->mNumUnits = readCount(c, version, 1 + 1 + 2 * countBytes(version) + 2, "units");
  def->mUnits = allocArray<UnitEntry>(def->mNumUnits);
  for (uint32_t k = 0; k < def->mNumUnits; ++k) {
    readUnit(def, k, c, version);
    const UnitEntry& unit = def->mUnits[k];
    if (unit.mCalcRate == kCalcRate_Control || unit.mCalcRate == kCalcRate_Audio) ++def->mNumCalcUnits;
    allocSize += unit.mAllocSize;
    numWires += unit.mNumOutputs;
  }
  if (numWires > UINT32_MAX) tooLittleData();
  checkDemandNesting(def, defName);
  def->mNumWires = static_cast<uint32_t>(numWires);

  GraphDef_ColourWires(world, def);

  const uint64_t controls = def->mNumControls;
  def->mWiresSize = kWireBytes * def->mNumWires;
  def->mUnitsArraySize = 8 * uint64_t{def->mNumUnits};
  def->mCalcUnitsArraySize = 8 * uint64_t{def->mNumCalcUnits};
  def->mControlValuesSize = roundUp8(4 * controls);
  def->mAudioBusOfControlSize = roundUp8(4 * controls);
  def->mControlRatesSize = roundUp8(4 * controls);
  def->mMappedControlsSize = 8 * controls;
  allocSize += def->mWiresSize + def->mUnitsArraySize + def->mCalcUnitsArraySize + def->mControlValuesSize +
               def->mAudioBusOfControlSize + def->mControlRatesSize + def->mMappedControlsSize;
  def->mNodeDef.mAllocSize = allocSize;

  if (version >= 1) {
    const uint32_t numVariants = c.u16();
    if (uint64_t{numVariants} * (1 + 4 * controls) > c.remaining()) tooLittleData();
    def->mVariants = allocArray<GraphDef>(numVariants);
    for (uint32_t v = 0; v < numVariants; ++v) {
      GraphDef& variant = def->mVariants[v];
      // A copy of the definition as it stands now: before its timing fields
      // are read, so a variant runs with the World's timing.
      variant = *def;
      variant.mVariants = nullptr;
      variant.mNumVariants = 0;
      variant.mRefCount = 0;
      variant.mNext = nullptr;
      variant.mOwner = def;
      variant.mControlDefaults = nullptr;
      def->mNumVariants = v + 1;  // from here on GraphDef_Free releases its defaults
      std::memset(variant.mNodeDef.mName, 0, sizeof variant.mNodeDef.mName);
      readShortName(c, variant.mNodeDef.mName);
      variant.mNodeDef.mHash = Hash_Name(variant.mNodeDef.mName);
      variant.mControlDefaults = allocArray<float>(controls);
      for (uint32_t i = 0; i < controls; ++i) variant.mControlDefaults[i] = c.f32();
    }
  }

  if (version >= 3) {
    def->mBlockSize = c.i32();
    def->mBlockSizeControlIndex = c.i32();
    def->mResampleFactor = c.f32();
    def->mResampleControlIndex = c.i32();
  } else {
    def->mBlockSize = 0;
    def->mBlockSizeControlIndex = 0;
    def->mResampleFactor = 1.f;
    def->mResampleControlIndex = 0;
  }

  def->mNext = list;
  def->mRefCount = 1;
  guard.def = nullptr;
  return def;
}

// Frees the definitions that were put in front of `keep`.
void freeListUntil(GraphDef* list, GraphDef* keep) {
  while (list && list != keep) {
    GraphDef* next = list->mNext;
    GraphDef_Free(list);
    list = next;
  }
}

bool readWholeFile(const char* path, std::vector<uint8_t>& out) {
  std::error_code ec;
  const fs::path p = Path_FromUtf8(path);
  // Only regular files: a pipe or device would block the thread that reads.
  if (!fs::is_regular_file(p, ec)) return false;
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  in.seekg(0, std::ios::beg);
  out.resize(static_cast<size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char*>(out.data()), size)) return false;
  return true;
}

bool hasDefExtension(const fs::path& path) { return path.extension() == kDefFileExtension; }

bool skipFolder(const fs::path& folder) {
  std::string name = folder.filename().native();
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (name == "help" || name == "ignore" || name == ".svn" || name == ".git" || name == "_darcs" ||
      Folder_IsOtherPlatform(name))
    return true;
  return name.size() > 6 && name.compare(0, 6, "hxide_") == 0 &&
         name.compare(6, std::string::npos, Folder_EditorName()) != 0;
}

}  // namespace

// --- Reading -------------------------------------------------------------

GraphDef* GraphDef_ReadImage(World* world, const uint8_t* data, size_t size, GraphDef* list) {
  if (size < 4) tooLittleData();
  if (std::memcmp(data, "HXgf", 4) != 0) fail("not a synthdef");
  if (size < 8) tooLittleData();
  Cursor header(data + 4, data + size);
  int32_t version = header.i32();
  if (version > 3) fail("version " + std::to_string(version) + " not supported");
  if (version < 0) version = 0;
  if (size < 10) tooLittleData();
  const uint32_t numDefs = static_cast<uint32_t>(header.i16());

  GraphDef* const given = list;
  try {
    Cursor c(data + 10, data + size);
    for (uint32_t i = 0; i < numDefs; ++i) {
      if (version < 3) {
        list = readDef(world, c, list, version);
      } else {
        const uint8_t* lengthField = c.pos();
        const int64_t length = c.i32();
        // The length counts its own four bytes.
        if (length < 4 || length > static_cast<int64_t>(data + size - lengthField)) fail("wrong synthdef size");
        const uint8_t* defEnd = lengthField + length;
        Cursor body(c.pos(), defEnd);
        list = readDef(world, body, list, version);
        c = Cursor(defEnd, data + size);
      }
    }
  } catch (...) {
    freeListUntil(list, given);
    throw;
  }
  return list;
}

void GraphDef_ColourWires(World* world, GraphDef* def) {
  const uint32_t numUnits = def->mNumUnits;
  for (uint32_t k = 0; k < numUnits; ++k) {
    const UnitEntry& unit = def->mUnits[k];
    for (uint32_t i = 0; i < unit.mNumInputs; ++i) {
      const UnitInput& in = unit.mInputs[i];
      if (in.mFromUnitIndex >= 0) ++def->mUnits[in.mFromUnitIndex].mOutputs[in.mFromOutputIndex].mNumConsumers;
    }
  }

  std::vector<uint32_t> freeBuffers;  // stack of buffer numbers
  std::vector<int32_t> bufferRefs;    // readers still to come, per buffer
  freeBuffers.reserve(32);
  bufferRefs.reserve(32);
  uint32_t wire = def->mNumConstants;

  auto assignOutputs = [&](UnitEntry& unit) {
    for (uint32_t j = 0; j < unit.mNumOutputs; ++j) {
      UnitOutput& out = unit.mOutputs[j];
      out.mWireIndex = static_cast<int32_t>(wire++);
      if (!takesWireBuffer(unit, out)) continue;
      uint32_t buffer;
      if (!freeBuffers.empty()) {
        buffer = freeBuffers.back();
        freeBuffers.pop_back();
        bufferRefs[buffer] = out.mNumConsumers;
      } else {
        buffer = static_cast<uint32_t>(bufferRefs.size());
        bufferRefs.push_back(out.mNumConsumers);
      }
      out.mBufferOffset = buffer;  // a buffer number until the end of the colouring
    }
  };
  auto releaseInputs = [&](UnitEntry& unit) {
    for (uint32_t i = unit.mNumInputs; i-- > 0;) {
      UnitInput& in = unit.mInputs[i];
      if (in.mFromUnitIndex < 0) {
        in.mWireIndex = in.mFromOutputIndex;
        continue;
      }
      const UnitEntry& source = def->mUnits[in.mFromUnitIndex];
      const UnitOutput& out = source.mOutputs[in.mFromOutputIndex];
      in.mWireIndex = out.mWireIndex;
      if (!takesWireBuffer(source, out) || unit.mCalcRate == kCalcRate_Demand) continue;
      const auto buffer = static_cast<uint32_t>(out.mBufferOffset);
      if (bufferRefs[buffer] <= 0) fail("buffer coloring error.");
      if (--bufferRefs[buffer] == 0) freeBuffers.push_back(buffer);
    }
  };

  for (uint32_t k = 0; k < numUnits; ++k) {
    UnitEntry& unit = def->mUnits[k];
    if (unit.mUnitType->mFlags & kUnitFlag_NoInputOutputAlias) {
      assignOutputs(unit);
      releaseInputs(unit);
    } else {
      releaseInputs(unit);
      assignOutputs(unit);
    }
  }

  def->mNumWireBuffers = static_cast<uint32_t>(bufferRefs.size());
  WorldPrivate* wp = world->mPrivate;
  if (def->mNumWireBuffers > wp->mMaxWireBuffers) {
    if (world->mRunning) fail("exceeded number of interconnect buffers.");
    wp->mMaxWireBuffers = def->mNumWireBuffers;
  }

  const int64_t blockSize = world->mBlockSize;
  for (uint32_t k = 0; k < numUnits; ++k) {
    UnitEntry& unit = def->mUnits[k];
    for (uint32_t j = 0; j < unit.mNumOutputs; ++j) {
      UnitOutput& out = unit.mOutputs[j];
      if (out.mBufferOffset >= 0) out.mBufferOffset *= blockSize;
    }
  }
}

const ParamName* GraphDef_FindParam(const GraphDef* def, uint32_t hash, const int32_t* name) {
  if (!def || !def->mParamTable) return nullptr;
  return def->mParamTable->findAs<const ParamName>(hash, name);
}

// --- Loaders -------------------------------------------------------------

namespace {

// Why a file was not taken, naming it: every file a folder or pattern holds
// that is not taken gets its own line, and the first of them is the caller's
// "/fail". With path a client's text: printable, for a line.
std::string loadFailureText(std::string_view path, bool opened, const char* reason) {
  std::string text = "File '";
  text += path;
  text += "'";
  if (opened) {
    text += " is not a valid synth definition: ";
    text += reason;
  } else {
    text += " could not be opened";
  }
  return text;
}

void reportLoadFailure(std::string* errorText, const char* path, bool opened, const char* reason) {
  try {
    ring_log("%s\n",
             loadFailureText(platform::ClientText(path).c_str(), opened, platform::ClientText(reason).c_str()).c_str());
    if (errorText && errorText->empty()) *errorText = loadFailureText(path, opened, reason);
  } catch (...) {
    // No memory for the sentence: the caller answers as for no file.
  }
}

}  // namespace

GraphDef* GraphDef_Load(World* world, const char* path, GraphDef* list, std::string* errorText) {
  const char* file = path ? path : "";
  bool opened = false;
  try {
    std::vector<uint8_t> bytes;
    if (!path || !readWholeFile(path, bytes)) fail(std::string("Could not open file: ") + file);
    opened = true;
    return GraphDef_ReadImage(world, bytes.data(), bytes.size(), list);
  } catch (const std::exception& e) {
    reportLoadFailure(errorText, file, opened, e.what());
  } catch (...) {
    reportLoadFailure(errorText, file, opened, "unknown exception");
  }
  return list;
}

GraphDef* GraphDef_LoadDir(World* world, const char* folder, GraphDef* list, std::string* errorText) {
  GraphDef* const given = list;
  const char* folderText = folder ? folder : "";
  std::error_code ec;
  fs::recursive_directory_iterator it;
  try {
    it = fs::recursive_directory_iterator(Path_FromUtf8(folderText), fs::directory_options::follow_directory_symlink,
                                          ec);
  } catch (const std::exception&) {
    ec = std::make_error_code(std::errc::invalid_argument);
  }
  if (ec) {
    ring_log("*** ERROR: open directory failed '%s'\n", platform::ClientText(folderText).c_str());
    return list;
  }

  try {
    // Each folder is walked once, however many links lead to it: a link to
    // the folder itself or to one above it would otherwise be followed until
    // the path grew too long, and the walk would end there.
    std::set<platform::PathIdentity> walked;
    const auto firstVisit = [&](const char* path) {
      const auto identity = platform::path_identity(path);
      return identity && walked.insert(*identity).second;
    };
    firstVisit(folderText);
    for (const fs::recursive_directory_iterator end; it != end;) {
      const fs::directory_entry& entry = *it;
      // The skip list applies to real folders; a link to a folder is walked.
      if (entry.is_directory()) {
        if ((!entry.is_symlink() && skipFolder(entry.path())) || !firstVisit(entry.path().c_str()))
          it.disable_recursion_pending();
      } else if (hasDefExtension(entry.path())) {
        list = GraphDef_Load(world, entry.path().c_str(), list, errorText);
      }
      const std::string entryPath = entry.path().native();
      it.increment(ec);
      if (ec) {
        ring_log("*** ERROR: Could not iterate on '%s': %s\n", platform::ClientText(entryPath).c_str(),
                 ec.message().c_str());
        break;
      }
    }
  } catch (...) {
    // An entry whose state cannot be read fails the whole walk; what it had
    // read is not installed and must not leak.
    freeListUntil(list, given);
    throw;
  }
  return list;
}

GraphDef* GraphDef_LoadGlob(World* world, const char* pattern, GraphDef* list, std::string* errorText) {
  GlobState* state = nullptr;
  try {
    state = Glob_Open(pattern ? pattern : "");
  } catch (const std::exception& e) {
    ring_log("exception in GraphDef_Load: %s\n", platform::ClientText(e.what()).c_str());
    return list;
  }
  if (!state) return list;
  for (fs::path match = Glob_Next(state); !match.empty(); match = Glob_Next(state)) {
    if (hasDefExtension(match)) list = GraphDef_Load(world, match.c_str(), list, errorText);
  }
  Glob_Close(state);
  return list;
}

GraphDef* GraphDef_Recv(World* world, const void* data, size_t size, GraphDef* list, std::string* errorText) {
  gMissingUnitMessage.clear();
  try {
    if (!data) tooLittleData();
    return GraphDef_ReadImage(world, static_cast<const uint8_t*>(data), size, list);
  } catch (const std::exception& e) {
    ring_log("exception in GraphDef_Recv: %s\n", platform::ClientText(e.what()).c_str());
    if (errorText) *errorText = e.what();
  } catch (...) {
    if (!gMissingUnitMessage.empty()) {
      ring_log("exception in GraphDef_Recv: %s\n", platform::ClientText(gMissingUnitMessage).c_str());
      if (errorText) *errorText = gMissingUnitMessage;
    } else {
      ring_log("unknown exception in GraphDef_Recv\n");
      if (errorText) *errorText = "unknown exception";
    }
  }
  return list;
}

void GraphDef_FreeList(GraphDef* list) { freeListUntil(list, nullptr); }

// --- The library -----------------------------------------------------------

namespace {

// Why the library would not take this definition: its name is held by
// another definition (a variant "a.b" and a definition named "a.b" share one
// name space), or the library is full. Counts it in *refusals.
void logRefusal(World* world, const GraphDef* def, const GraphDef* owner, GraphDefRefusals* refusals) {
  const HashTable* table = world->mPrivate->mGraphDefs;
  const platform::ClientText name(nameText(def->mNodeDef.mName));
  const char* kind = def == owner ? "SynthDef" : "SynthDef variant";
  if (World_FindGraphDef(world, def->mNodeDef.mName)) {
    ring_log("ERROR: %s %s not added: another SynthDef or variant of that name is loaded\n", kind, name.c_str());
    if (!refusals) return;
    if (refusals->clashing++ == 0) {
      refusals->firstClashKind = kind;
      std::snprintf(refusals->firstClash, sizeof refusals->firstClash, "%.*s",
                    static_cast<int>(sizeof refusals->firstClash - 1), nameText(def->mNodeDef.mName));
    }
  } else {
    ring_log("ERROR: %s %s not added: the SynthDef library is full (%d definitions and variants)\n", kind, name.c_str(),
             table->capacity());
    if (refusals) ++refusals->full;
  }
}

}  // namespace

bool GraphDef_AddToWorld(World* world, GraphDef* def, GraphDefRefusals* refusals) {
  HashTable* table = world->mPrivate->mGraphDefs;
  if (!table->add(def)) {
    logRefusal(world, def, def, refusals);
    return false;
  }
  for (uint32_t v = 0; v < def->mNumVariants; ++v) {
    GraphDef* variant = &def->mVariants[v];
    if (!table->add(variant)) logRefusal(world, variant, def, refusals);
  }
  return true;
}

bool GraphDef_RemoveFromWorld(World* world, GraphDef* def) {
  HashTable* table = world->mPrivate->mGraphDefs;
  for (uint32_t v = 0; v < def->mNumVariants; ++v) table->remove(&def->mVariants[v]);
  return table->remove(def);
}

GraphDefRefusals GraphDef_InstallList(World* world, GraphDef* list) {
  GraphDefRefusals refusals;
  while (list) {
    GraphDef* def = list;
    list = def->mNext;
    def->mNext = nullptr;
    if (GraphDef* old = World_FindGraphDef(world, def->mNodeDef.mName)) {
      GraphDef_RemoveFromWorld(world, old);
      dropLibraryReference(world, old);
    }
    // A definition the library refuses is reachable by nobody but the
    // synths that may already hold it: drop the library's reference.
    if (!GraphDef_AddToWorld(world, def, &refusals) && --def->mRefCount <= 0) GraphDef_Free(def);
  }
  return refusals;
}

int32_t GraphDef_ReleaseByName(World* world, const char* name) {
  int32_t words[kNodeTypeNameWords];
  if (!name || !Name_Store(words, kNodeTypeNameWords, name)) return 0;  // no such name can be held
  GraphDef* def = World_FindGraphDef(world, words);
  if (!def) return 0;
  GraphDef_RemoveFromWorld(world, def);
  return dropLibraryReference(world, def);
}

void GraphDef_FreeAll(World* world) {
  HashTable* table = world->mPrivate->mGraphDefs;
  // Collect the owners through their (unused) list links, then empty the
  // table, so that no variant is looked at after its owner may have gone.
  GraphDef* owners = nullptr;
  for (int32_t i = 0; i < table->size(); ++i) {
    auto* def = static_cast<GraphDef*>(table->slot(i));
    if (def && isOwner(def)) {
      def->mNext = owners;
      owners = def;
    }
  }
  table->clear();
  while (owners) {
    GraphDef* def = owners;
    owners = def->mNext;
    def->mNext = nullptr;
    if (--def->mRefCount <= 0) GraphDef_Free(def);
  }
}

int32_t GraphDef_Remove(World* world, GraphDef* def) {
  char buffer[kNotificationBufferBytes];
  PacketWriter msg(buffer, sizeof buffer);
  msg.addString("/d_removed");
  msg.addString(",s");
  msg.addString(nameText(def->mNodeDef.mName));
  GraphDef_Free(def);
  // The command that removes it was performed only with room for its
  // answers, this one among them.
  (void)World_SendToClients(world, msg.data(), msg.size());
  return 0;
}

void GraphDef_Free(GraphDef* def) {
  if (!def || !isOwner(def)) return;
  for (uint32_t k = 0; k < def->mNumUnits && def->mUnits; ++k) {
    std::free(def->mUnits[k].mInputs);
    std::free(def->mUnits[k].mOutputs);
  }
  for (uint32_t v = 0; v < def->mNumVariants; ++v) std::free(def->mVariants[v].mControlDefaults);
  delete def->mParamTable;
  std::free(def->mParamNames);
  std::free(def->mControlDefaults);
  std::free(def->mConstants);
  std::free(def->mUnits);
  std::free(def->mVariants);
  std::free(def);
}

void GraphDef_Retain(GraphDef* def) {
  if (def) ++def->mOwner->mRefCount;
}

void GraphDef_Release(World* world, GraphDef* def) {
  if (!def) return;
  GraphDef* owner = def->mOwner;
  if (--owner->mRefCount > 0) return;
  if (world && world->mIsRealTime)
    GraphDef_Remove(world, owner);
  else
    GraphDef_Free(owner);
}

}  // namespace orvane
