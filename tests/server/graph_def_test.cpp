/*
 * Builds binary synth definition images, feeds them to the reader, and checks the resulting
 * GraphDef structures, the library that holds them, the log text and the messages sent to a
 * notified client. Bytes from the builder go through GraphDef_Recv, which returns a linked list or
 * null with an error text; GraphDef_InstallList then hands that list to the library of the World.
 * A list that is not installed stays with the test, which must pass it to GraphDef_FreeList. The
 * log and the reply queue are drained by reading, so tests empty them just before the step they
 * want to observe. Several lifetime checks read a definition after it has left the library and
 * rely on a sanitizer build to expose a read after free or a leak.
 */
#include "server/graph_def.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures/temp_folder.h"
#include "fixtures/world_fixture.h"
#include "server/graph.h"
#include "server/hash_table.h"
#include "server/reply_route.h"
#include "server/unit_registry.h"
#include "server/world.h"
#include "test-tools/synthdef_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using orvane::test::ByteWriter;
using orvane::test::Rate;
using orvane::test::SynthDefBuilder;
using orvane::test::synthDefHeader;
using orvane::test::synthDefImage;

// Registered as the constructor of the test units. An empty body is enough: the one test here that
// makes synths uses a definition without units.
void NoCtor(Unit*) {}

// Unit types the definitions below use. "TestAlias" forbids its outputs to
// share a buffer with its inputs; "TestNeedsTwo" reads two inputs and writes
// one output.
constexpr size_t kTestUnitBytes = 100;  // not a multiple of 8 on purpose
// Must run before any definition is read, because the reader refuses unit names it does not find
// in the registry.
void RegisterTestUnits() {
  // The registry outlives a single test while SetUp runs for each one, so the static flag keeps
  // the types from being registered again.
  static bool done = false;
  if (done) return;
  done = true;
  for (const char* name : {"Control", "TestOsc", "TestOut", "TestDemand"})
    UnitType_Register(name, kTestUnitBytes, NoCtor, nullptr, 0);
  UnitType_Register("TestAlias", kTestUnitBytes, NoCtor, nullptr, kUnitFlag_NoInputOutputAlias);
  UnitType_Register("TestNeedsTwo", kTestUnitBytes, NoCtor, nullptr, 0);
  // The arguments are the minimum inputs, then the minimum outputs. The two TestNeedsTwo cases in
  // BadCases break one minimum each.
  UnitType_SetMinIO("TestNeedsTwo", 2, 1);
}

// The OSC message "/d_removed" ,s name.
std::string DefRemoved(const std::string& name) {
  // The explicit length 16 is needed because the literal contains zero bytes: 10 characters of
  // address and 2 of padding, then ",s" and 2 more. Without it the string would stop after
  // "/d_removed".
  std::string m("/d_removed\0\0,s\0\0", 16);
  m += name;
  // OSC strings end in one to four zero bytes so that their length is a multiple of 4. A name of 4
  // bytes such as "tone" gets 4 zeros, not none, and the whole message is 16 + 4 + 4 = 24 bytes.
  m.append(4 - name.size() % 4, '\0');
  return m;
}

// Gives each test a World with one registered client, number 7, so that removal messages can be
// observed, plus short forms for installing and looking up definitions.
class GraphDefTest : public orvane::test::WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    ASSERT_NE(world, nullptr);
    RegisterTestUnits();
    // Without a registered client there would be nobody to tell about a removal, and the checks
    // for silence would prove nothing.
    ASSERT_EQ(World_RegisterClient(world, Route(7), 7), 7);
  }
  // Definitions are freed while the World still exists, since GraphDef_FreeAll needs it. The null
  // check matters because googletest runs TearDown even after a fatal failure in SetUp, which may
  // have left no World.
  void TearDown() override {
    if (world) GraphDef_FreeAll(world);
    WorldTest::TearDown();
  }

  // Reads and installs; returns the error text ("" on success).
  std::string Install(const std::vector<uint8_t>& bytes) {
    // Reports what the reader refused, not what the library refused: a full library or a taken
    // name still gives "" here and shows up in the log instead.
    std::string error;
    GraphDef* list = GraphDef_Recv(world, bytes.data(), bytes.size(), nullptr, &error);
    if (list) GraphDef_InstallList(world, list);
    return error;
  }
  GraphDef* Find(const char* name) {
    // The library is searched by names packed into 32-bit words, so the text is converted first.
    // Variants are found the same way as definitions, under their own full name.
    int32_t words[kNodeTypeNameWords];
    Name_Store(words, kNodeTypeNameWords, name);
    return World_FindGraphDef(world, words);
  }
  // Counts names rather than owners: each variant in the library takes up an entry of its own
  // beside its definition.
  int32_t LibraryCount() { return world->mPrivate->mGraphDefs->count(); }
  // The messages the notified client received since the last call.
  std::vector<std::string> Notified() {
    std::vector<std::string> out;
    for (const auto& r : TakeReplies()) {
      EXPECT_EQ(r.client, 7u);
      out.push_back(r.bytes);
    }
    return out;
  }
};

// A definition with named multi-controls, constants, three kinds of unit,
// timing fields and (from version 1) two variants.
SynthDefBuilder RichDef(int version) {
  // The expected numbers in the round-trip test follow from the order of the calls here. Constants
  // get indices 0 and 1, controls 0 to 4, and units 0 to 3 in the order control, TestOsc, TestOut,
  // TestDemand; adding or moving a call shifts wire indices and sizes there.
  SynthDefBuilder def("rich");
  def.addConstant(0.5f);
  def.addConstant(-2.f);
  def.addControls("a", {1.f, 2.f, 3.f});  // controls 0..2
  def.addControls("b", {4.f, 5.f});       // controls 3..4
  def.controlUnit();
  const int osc = def.addUnit("TestOsc", Rate::Audio, {def.control(0), def.constant(0.5f)}, 1, 7);
  def.addUnit("TestOut", Rate::Audio, {def.constant(-2.f), SynthDefBuilder::output(osc)}, 0);
  // Reads the last control, so a wrong offset into the outputs of the control unit would show up
  // in its wire index.
  def.addUnit("TestDemand", Rate::Demand, {def.control(4)}, 1);
  if (version >= 1) {
    def.addVariant("rich.soft", {10.f, 20.f, 30.f, 40.f, 50.f});
    def.addVariant("rich.loud", {-1.f, -2.f, -3.f, -4.f, -5.f});
  }
  // Set for every version although the expected values differ: version 3 gives back 16, 3, 2 and
  // 4, while older versions must come out with the defaults 0, 0, 1 and 0.
  def.setTiming(16, 3, 2.f, 4);
  return def;
}

// Reads the same definition in each format version and checks every derived field by hand-computed
// numbers, then installs it and looks it up. Each pass ends with an empty library, so a definition
// from one version cannot satisfy the lookups of the next.
TEST_F(GraphDefTest, RoundTripsThroughTheWriterForEveryVersion) {
  for (int version = 0; version <= 3; ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    const SynthDefBuilder builder = RichDef(version);
    const std::vector<uint8_t> bytes = builder.bytes(version);
    std::string error;
    GraphDef* def = GraphDef_Recv(world, bytes.data(), bytes.size(), nullptr, &error);
    ASSERT_NE(def, nullptr) << error;
    EXPECT_EQ(def->mNext, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(def->mNodeDef.mName), "rich");
    EXPECT_EQ(def->mNodeDef.mHash, Hash_Name(def->mNodeDef.mName));
    EXPECT_EQ(def->mOwner, def);
    // The one reference of a freshly read definition. Installing hands it to the library, and each
    // synth adds another.
    EXPECT_EQ(def->mRefCount, 1);

    ASSERT_EQ(def->mNumConstants, 2u);
    EXPECT_EQ(def->mConstants[0], 0.5f);
    EXPECT_EQ(def->mConstants[1], -2.f);
    ASSERT_EQ(def->mNumControls, 5u);
    // The groups "a" and "b" are laid end to end, so the defaults run 1 to 5 without a gap.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(def->mControlDefaults[i], float(i + 1));

    // "a" covers controls 0..2, "b" covers 3..4.
    ASSERT_EQ(def->mNumParamNames, 2u);
    for (auto [name, first, count] : {std::tuple{"a", 0, 3}, std::tuple{"b", 3, 2}}) {
      int32_t words[kParamNameWords];
      Name_Store(words, kParamNameWords, name);
      // The lookup takes the hash together with the packed name; both must be made from the same
      // words or the entry is not found.
      const ParamName* p = GraphDef_FindParam(def, Hash_Name(words), words);
      ASSERT_NE(p, nullptr) << name;
      EXPECT_EQ(p->mIndex, first);
      EXPECT_EQ(p->mNumControls, count);
    }
    int32_t missing[kParamNameWords];
    Name_Store(missing, kParamNameWords, "c");
    EXPECT_EQ(GraphDef_FindParam(def, Hash_Name(missing), missing), nullptr);

    ASSERT_EQ(def->mNumUnits, 4u);
    EXPECT_EQ(def->mNumCalcUnits, 3u);  // the demand unit is not run per block
    const UnitEntry& ctl = def->mUnits[0];
    const UnitEntry& osc = def->mUnits[1];
    const UnitEntry& out = def->mUnits[2];
    const UnitEntry& dem = def->mUnits[3];
    EXPECT_EQ(ctl.mUnitType, UnitType_Find("Control"));
    EXPECT_EQ(osc.mUnitType, UnitType_Find("TestOsc"));
    EXPECT_EQ(ctl.mCalcRate, kCalcRate_Control);
    EXPECT_EQ(ctl.mNumOutputs, 5u);
    EXPECT_EQ(osc.mSpecialIndex, 7);
    ASSERT_EQ(osc.mNumInputs, 2u);
    EXPECT_EQ(osc.mInputs[0].mFromUnitIndex, 0);
    EXPECT_EQ(osc.mInputs[0].mFromOutputIndex, 0);
    // Unit index -1 marks an input that reads a constant; the output index is then the index of
    // the constant, here 0 for 0.5.
    EXPECT_EQ(osc.mInputs[1].mFromUnitIndex, -1);
    EXPECT_EQ(osc.mInputs[1].mFromOutputIndex, 0);
    EXPECT_EQ(dem.mCalcRate, kCalcRate_Demand);

    // Wires: 2 constants, then 5 + 1 + 0 + 1 outputs. Inputs take the wire
    // of what they read; a constant's wire is its index.
    EXPECT_EQ(def->mNumWires, 9u);
    // Wires 0 and 1 belong to the constants, so the control unit gets 2 to 6, TestOsc 7, and
    // TestDemand 8 because TestOut has no outputs. An input copies the number of its source:
    // control 4 is wire 2 + 4 = 6, which is what TestDemand reads.
    EXPECT_EQ(ctl.mOutputs[0].mWireIndex, 2);
    EXPECT_EQ(ctl.mOutputs[4].mWireIndex, 6);
    EXPECT_EQ(osc.mOutputs[0].mWireIndex, 7);
    EXPECT_EQ(dem.mOutputs[0].mWireIndex, 8);
    EXPECT_EQ(osc.mInputs[0].mWireIndex, 2);
    EXPECT_EQ(osc.mInputs[1].mWireIndex, 0);
    EXPECT_EQ(out.mInputs[0].mWireIndex, 1);
    EXPECT_EQ(out.mInputs[1].mWireIndex, 7);
    EXPECT_EQ(dem.mInputs[0].mWireIndex, 6);
    // An offset of -1 means the output has no audio buffer. The outputs of the control unit are
    // single values, so the one buffer of this definition belongs to TestOsc.
    EXPECT_EQ(ctl.mOutputs[0].mBufferOffset, -1);
    EXPECT_EQ(osc.mOutputs[0].mBufferOffset, 0);
    EXPECT_EQ(osc.mOutputs[0].mNumConsumers, 1);
    EXPECT_EQ(def->mNumWireBuffers, 1u);

    // One block per synth: the Graph, the units, the arrays.
    // "Control" is the input/output family's own unit, registered before the tests' units.
    const uint64_t controlBytes = UnitType_Find("Control")->mAllocSize;
    // Each unit is its own size plus 16 bytes for each input and output, rounded up to a multiple
    // of 8. TestOut gives 100 + 32 = 132, which becomes 136; TestOsc gives 100 + 48 = 148, which
    // becomes 152. The odd unit size of 100 is what makes the rounding visible.
    const uint64_t unitBytes = (controlBytes + 16 * 5 + 7) / 8 * 8 +    // Control: 0 in, 5 out
                               (kTestUnitBytes + 16 * 3 + 7) / 8 * 8 +  // TestOsc: 2 in, 1 out
                               (kTestUnitBytes + 16 * 2 + 7) / 8 * 8 +  // TestOut: 2 in
                               (kTestUnitBytes + 16 * 2 + 7) / 8 * 8;   // TestDemand: 1 in, 1 out
    EXPECT_EQ(osc.mAllocSize, (kTestUnitBytes + 48 + 7) / 8 * 8);
    // The terms add up to 288 + 32 + 24 + 72 + 40 = 456 bytes on top of the Graph and its units. A
    // change to the layout of a synth's block has to be repeated here.
    const uint64_t arrays = 32 * 9 + 8 * 4 + 8 * 3 + 3 * 24 + 8 * 5;
    EXPECT_EQ(def->mNodeDef.mAllocSize, sizeof(Graph) + unitBytes + arrays);

    if (version == 3) {
      EXPECT_EQ(def->mBlockSize, 16);
      EXPECT_EQ(def->mBlockSizeControlIndex, 3);
      EXPECT_EQ(def->mResampleFactor, 2.f);
      EXPECT_EQ(def->mResampleControlIndex, 4);
    } else {
      EXPECT_EQ(def->mBlockSize, 0);
      EXPECT_EQ(def->mBlockSizeControlIndex, 0);
      EXPECT_EQ(def->mResampleFactor, 1.f);
      EXPECT_EQ(def->mResampleControlIndex, 0);
    }

    if (version == 0) {
      EXPECT_EQ(def->mNumVariants, 0u);
    } else {
      ASSERT_EQ(def->mNumVariants, 2u);
      const GraphDef& soft = def->mVariants[0];
      EXPECT_STREQ(reinterpret_cast<const char*>(soft.mNodeDef.mName), "rich.soft");
      EXPECT_EQ(soft.mNodeDef.mHash, Hash_Name(soft.mNodeDef.mName));
      EXPECT_EQ(soft.mOwner, def);
      EXPECT_EQ(soft.mNumVariants, 0u);
      // A variant keeps no count of its own. Holding or releasing it counts on the definition
      // named by mOwner, because the two share units and constants and have to live equally long.
      EXPECT_EQ(soft.mRefCount, 0);
      EXPECT_EQ(soft.mControlDefaults[2], 30.f);
      EXPECT_EQ(def->mVariants[1].mControlDefaults[4], -5.f);
      // Shared with the definition, and run with the World's timing.
      EXPECT_EQ(soft.mUnits, def->mUnits);
      EXPECT_EQ(soft.mConstants, def->mConstants);
      // Equal sizes follow from the shared units: a variant differs in its name and control
      // defaults, not in its structure.
      EXPECT_EQ(soft.mNodeDef.mAllocSize, def->mNodeDef.mAllocSize);
      EXPECT_EQ(soft.mBlockSize, 0);
      EXPECT_EQ(soft.mResampleFactor, 0.f);
    }

    GraphDef_InstallList(world, def);
    EXPECT_EQ(Find("rich"), def);
    EXPECT_EQ(Find("rich.loud"), version == 0 ? nullptr : &def->mVariants[1]);
    // Frees the definition and its variants, so def must not be read after this.
    GraphDef_FreeAll(world);
    EXPECT_EQ(LibraryCount(), 0);
  }
}

// Covers how the reader finds the start of the next definition: directly after the previous one in
// version 2, and by the stored length in version 3.
TEST_F(GraphDefTest, ImagesHoldSeveralDefinitions) {
  SynthDefBuilder one("one");
  one.addUnit("TestOut", Rate::Audio, {one.constant(0.f)}, 0);
  SynthDefBuilder two("two");
  two.addControl("x", 1.f);
  two.addUnit("TestOsc", Rate::Control, {}, 1);

  // Version 2: back to back. The list holds the last read first.
  std::vector<uint8_t> bytes = synthDefImage(2, {&one, &two});
  std::string error;
  GraphDef* list = GraphDef_Recv(world, bytes.data(), bytes.size(), nullptr, &error);
  ASSERT_NE(list, nullptr) << error;
  EXPECT_STREQ(reinterpret_cast<const char*>(list->mNodeDef.mName), "two");
  ASSERT_NE(list->mNext, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(list->mNext->mNodeDef.mName), "one");
  // This list was never installed, so the test still owns it and frees both definitions through
  // the head.
  GraphDef_FreeList(list);

  // Version 3: the second definition starts where the first one's length
  // says, whatever its reader consumed: 8 bytes of padding are skipped.
  ByteWriter w;
  w.raw(synthDefHeader(3, 2));
  std::vector<uint8_t> body = one.body(3);
  // The length counts its own 4 bytes, the body and here 8 bytes of filler. A reader that went on
  // from where the body ended would take the 0xEE filler for the next definition.
  w.i32(static_cast<int32_t>(body.size() + 4 + 8));
  w.raw(body);
  w.raw(std::vector<uint8_t>(8, 0xEE));
  body = two.body(3);
  w.i32(static_cast<int32_t>(body.size() + 4));
  w.raw(body);
  EXPECT_EQ(Install(w.data()), "");
  EXPECT_NE(Find("one"), nullptr);
  EXPECT_NE(Find("two"), nullptr);

  // Version -1 is read as version 0.
  SynthDefBuilder old("old");
  old.addUnit("TestOut", Rate::Audio, {old.constant(1.f)}, 0);
  std::vector<uint8_t> v0 = old.bytes(0);
  // The version is the 32-bit number after the 4 magic bytes, and all bits set means -1.
  v0[4] = v0[5] = v0[6] = v0[7] = 0xFF;
  EXPECT_EQ(Install(v0), "");
  EXPECT_NE(Find("old"), nullptr);
}

// Writes a definition, then lets the case change it.
struct BadCase {
  const char* what;
  std::vector<uint8_t> bytes;
  // The exact text the reader must return. The log line is built from it by adding a prefix and a
  // newline.
  std::string error;
};

// Overwrites bytes in place and returns the changed copy; the image given by the caller is
// untouched. It never grows the vector, so at plus the size of with must stay within bytes.
std::vector<uint8_t> Patched(std::vector<uint8_t> bytes, size_t at, std::vector<uint8_t> with) {
  std::copy(with.begin(), with.end(), bytes.begin() + static_cast<long>(at));
  return bytes;
}

// Each case breaks one thing in an otherwise valid image, so that the expected message can come
// from a single check. The offsets used below rest on the header being 10 bytes: magic at 0,
// version at 4, definition count at 8.
std::vector<BadCase> BadCases() {
  std::vector<BadCase> cases;
  SynthDefBuilder good("good");
  good.addUnit("TestOut", Rate::Audio, {good.constant(0.f)}, 0);
  const std::vector<uint8_t> goodV2 = good.bytes(2);

  cases.push_back({"three bytes", {'H', 'X', 'g'}, "too little data"});
  // Changes the fourth letter alone, so the image is long enough to reach the comparison of the
  // magic.
  cases.push_back({"wrong magic", Patched(goodV2, 0, {'H', 'X', 'g', 'g'}), "not a synthdef"});
  cases.push_back({"magic only", {'H', 'X', 'g', 'f', 0, 0}, "too little data"});
  cases.push_back({"version 4", Patched(goodV2, 4, {0, 0, 0, 4}), "version 4 not supported"});
  cases.push_back({"no definition count", Patched(synthDefHeader(2, 1), 0, {}), "too little data"});
  // Nine bytes cut the two-byte definition count in half.
  cases.back().bytes.resize(9);

  // Name "good" then the constant count at offset 10 + 5.
  cases.push_back({"constant count overruns the data", Patched(goodV2, 15, {0, 0, 0x10, 0}), "too little data"});
  cases.push_back(
      {"negative constant count", Patched(goodV2, 15, {0xFF, 0xFF, 0xFF, 0xFE}), "negative number of constants (-2)"});
  // The count says two, but a single definition follows, so the reader runs out of data where the
  // second would begin.
  cases.push_back({"more definitions than data", Patched(goodV2, 8, {0, 2}), "too little data"});

  {
    ByteWriter w;
    w.raw(synthDefHeader(3, 1));
    std::vector<uint8_t> body = good.body(3);
    // The right value is the body plus 4 for the field itself, so plus 5 reaches exactly one byte
    // past the end.
    w.i32(static_cast<int32_t>(body.size() + 5));
    w.raw(body);
    cases.push_back({"version 3 length beyond the data", w.data(), "wrong synthdef size"});
    // The previous case already holds its own copy of the bytes, so changing the writer does not
    // affect it. The length field sits at offsets 10 to 13, and 2 is less than the 4 bytes the
    // field itself takes.
    w.data()[13] = 2;  // length field 0x00000002
    w.data()[10] = w.data()[11] = w.data()[12] = 0;
    cases.push_back({"version 3 length shorter than its field", w.data(), "wrong synthdef size"});
  }
  {
    SynthDefBuilder d("d");
    d.addUnit("NoSuchUnit", Rate::Audio, {}, 1);
    cases.push_back({"unknown unit", d.bytes(2), "UGen 'NoSuchUnit' not installed."});
  }
  {
    SynthDefBuilder d("d");
    // Unit 0 reads unit 1. Units run in the order they are stored, so an input may refer to
    // earlier units alone.
    d.addUnit("TestOsc", Rate::Audio, {SynthDefBuilder::output(1)}, 1);
    d.addUnit("TestOsc", Rate::Audio, {}, 1);
    cases.push_back({"input from a later unit", d.bytes(2),
                     "d: input 0 of unit 0 (TestOsc) reads unit 1, which does not come before it"});
  }
  {
    SynthDefBuilder d("d");
    d.addUnit("TestOsc", Rate::Audio, {SynthDefBuilder::output(0)}, 1);
    cases.push_back({"input from its own unit", d.bytes(2),
                     "d: input 0 of unit 0 (TestOsc) reads unit 0, which does not come before it"});
  }
  {
    SynthDefBuilder d("d");
    d.addUnit("TestOsc", Rate::Audio, {}, 1);
    // The second argument picks output 1, while unit 0 has just output 0.
    d.addUnit("TestOut", Rate::Audio, {SynthDefBuilder::output(0, 1)}, 0);
    cases.push_back({"input from a missing output", d.bytes(1),
                     "d: input 0 of unit 1 (TestOut) reads output 1 of unit 0, which has 1 outputs"});
  }
  {
    SynthDefBuilder d("d");
    d.addConstant(1.f);
    // Unit -1 selects the constants, and index 1 is one past the single constant with index 0.
    d.addUnit("TestOut", Rate::Audio, {{-1, 1}}, 0);
    cases.push_back(
        {"input from a missing constant", d.bytes(3), "d: input 0 of unit 0 (TestOut) reads constant 1 of 1"});
  }
  {
    SynthDefBuilder d("d");
    // -1 is the one negative unit index with a meaning; -2 must be refused, not taken for a
    // constant or used as an index.
    d.addUnit("TestOut", Rate::Audio, {{-2, 0}}, 0);
    cases.push_back({"input from unit -2", d.bytes(2),
                     "d: input 0 of unit 0 (TestOut) reads unit -2, which does not come before it"});
  }
  {
    SynthDefBuilder d("d");
    // One byte over the limit: 31 characters are the longest name accepted.
    d.addControl(std::string(32, 'p'), 0.f);
    cases.push_back({"parameter name of 32 bytes", d.bytes(2), "name too long (> 31 chars): " + std::string(32, 'p')});
  }
  {
    SynthDefBuilder d("d");
    d.addControl(1.f);
    // The definition has one control, so index 0 is the last valid one and 1 is just past it.
    d.addParamName("late", 1);
    cases.push_back({"parameter beyond the controls", d.bytes(2), "d: parameter 'late' names control 1 of 1"});
  }
  {
    SynthDefBuilder d("d");
    d.addUnit("TestOsc", Rate::Audio, {}, 1);
    // Written as version 1 below, because version 0 carries no variants and the name would never
    // be read.
    d.addVariant(std::string(40, 'v'), {});
    cases.push_back({"variant name of 40 bytes", d.bytes(1), "name too long (> 31 chars): " + std::string(40, 'v')});
  }
  {
    SynthDefBuilder d("d");
    d.addUnit(std::string(33, 'U'), Rate::Audio, {}, 1);
    cases.push_back({"unit class name of 33 bytes", d.bytes(2), "name too long (> 31 chars): " + std::string(33, 'U')});
  }
  {
    SynthDefBuilder d("d");
    d.addUnit("TestOsc", static_cast<Rate>(5), {}, 1);
    cases.push_back({"unit rate 5", d.bytes(2), "d: unit 0 (TestOsc) has unknown rate 5"});
  }
  {
    SynthDefBuilder d("d");
    // The unit's own rate is valid here and the rate of its output is not, so the check on each
    // output is reached.
    d.addUnitWithOutputs("TestOsc", Rate::Audio, {}, {static_cast<Rate>(-1)});
    cases.push_back({"output rate -1", d.bytes(2), "d: output 0 of unit 0 (TestOsc) has unknown rate -1"});
  }
  {
    SynthDefBuilder d("d");
    d.addUnit("TestNeedsTwo", Rate::Audio, {d.constant(1.f)}, 1);
    cases.push_back({"unit given fewer inputs than it reads", d.bytes(2),
                     "d: unit 0 (TestNeedsTwo) has 1 inputs and 1 outputs, needs at least 2 and 1"});
  }
  {
    SynthDefBuilder d("d");
    d.addUnit("TestNeedsTwo", Rate::Audio, {d.constant(1.f), d.constant(2.f)}, 0);
    cases.push_back({"unit given fewer outputs than it writes", d.bytes(2),
                     "d: unit 0 (TestNeedsTwo) has 2 inputs and 0 outputs, needs at least 2 and 1"});
  }
  {
    // A good definition before a bad one: the whole image is refused.
    SynthDefBuilder bad("bad");
    bad.addUnit("NoSuchUnit", Rate::Audio, {}, 1);
    // Refusing the second definition must also discard the first, which has already been read by
    // then.
    cases.push_back({"good then bad", synthDefImage(3, {&good, &bad}), "UGen 'NoSuchUnit' not installed."});
  }
  return cases;
}

TEST_F(GraphDefTest, MalformedDefinitionsAreRefusedWithTheirMessage) {
  // Shares its name with the valid definition inside the bad images. If any of those were
  // installed, it would replace this one and the pointer comparison in the loop would fail.
  SynthDefBuilder keep("good");
  keep.addUnit("TestOsc", Rate::Control, {}, 1);
  ASSERT_EQ(Install(keep.bytes(2)), "");
  GraphDef* installed = Find("good");
  ASSERT_NE(installed, nullptr);

  TakeLog();
  for (const BadCase& c : BadCases()) {
    SCOPED_TRACE(c.what);
    std::string error;
    GraphDef* list = GraphDef_Recv(world, c.bytes.data(), c.bytes.size(), nullptr, &error);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(error, c.error);
    std::vector<std::string> expectedLog;
    // The failed unit lookup writes a line of its own, without the final full stop, before the
    // reader reports the refusal. The other cases log a single line.
    if (c.error.starts_with("UGen 'NoSuchUnit'")) expectedLog.push_back("ERROR: UGen 'NoSuchUnit' not installed");
    expectedLog.push_back("exception in GraphDef_Recv: " + c.error + "\n");
    EXPECT_EQ(TakeLog(), expectedLog);
    // Nothing of the image reached the library; the earlier definition stays.
    EXPECT_EQ(LibraryCount(), 1);
    EXPECT_EQ(Find("good"), installed);
  }
  // The global keeps the text of the last missing unit, and later refusals for other reasons do
  // not clear it.
  EXPECT_EQ(gMissingUnitMessage, "UGen 'NoSuchUnit' not installed.");
  EXPECT_TRUE(Notified().empty());
}

// Cuts each image at every length from 0 to one byte short. Two messages are accepted because
// version 3 can notice the missing bytes by its length field before it reads the body.
TEST_F(GraphDefTest, EveryTruncationOfAGoodImageIsRefused) {
  for (int version = 0; version <= 3; ++version) {
    const std::vector<uint8_t> bytes = RichDef(version).bytes(version);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      // The prefix is copied into a vector of its own instead of passing a shorter length into the
      // full image, so that a sanitizer build can see a read past the cut.
      std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<long>(cut));
      std::string error;
      GraphDef* list = GraphDef_Recv(world, prefix.data(), prefix.size(), nullptr, &error);
      EXPECT_EQ(list, nullptr) << "version " << version << " cut at " << cut;
      EXPECT_TRUE(error == "too little data" || error == "wrong synthdef size")
          << "version " << version << " cut at " << cut << ": " << error;
    }
  }
}

// Checks how audio outputs are assigned to shared buffers: a buffer is free again after its last
// reader, and the reader itself may write into it unless its unit type forbids that.
TEST_F(GraphDefTest, WireColouringReusesBuffersOnlyWhenAllowed) {
  // A (audio, read by B) -> B (audio, read by C) -> C.
  auto chain = [](const char* middle) {
    // The definition is named after the middle unit, the one part that differs between the two
    // chains.
    SynthDefBuilder d(middle);
    const int a = d.addUnit("TestOsc", Rate::Audio, {}, 1);
    const int b = d.addUnit(middle, Rate::Audio, {SynthDefBuilder::output(a)}, 1);
    d.addUnit("TestOut", Rate::Audio, {SynthDefBuilder::output(b)}, 0);
    return d.bytes(2);
  };
  std::string error;
  std::vector<uint8_t> bytes = chain("TestOsc");
  GraphDef* shared = GraphDef_Recv(world, bytes.data(), bytes.size(), nullptr, &error);
  ASSERT_NE(shared, nullptr) << error;
  // B reads buffer 0 for the last time, so its output may go into the same buffer and one is
  // enough for the chain.
  EXPECT_EQ(shared->mNumWireBuffers, 1u);
  EXPECT_EQ(shared->mUnits[1].mOutputs[0].mBufferOffset, 0);
  GraphDef_FreeList(shared);

  bytes = chain("TestAlias");
  GraphDef* apart = GraphDef_Recv(world, bytes.data(), bytes.size(), nullptr, &error);
  ASSERT_NE(apart, nullptr) << error;
  // B must not write over what it reads, so the buffer of A is still taken when B gets its own.
  EXPECT_EQ(apart->mNumWireBuffers, 2u);
  EXPECT_EQ(apart->mUnits[0].mOutputs[0].mBufferOffset, 0);
  EXPECT_EQ(apart->mUnits[1].mOutputs[0].mBufferOffset, 64);  // buffer 1 x block size
  GraphDef_FreeList(apart);

  // An output nobody reads and one read by a demand-rate unit keep their
  // buffers for the whole definition; a control-rate output of an audio
  // unit still gets a block.
  SynthDefBuilder d("keep");
  d.addUnit("TestOsc", Rate::Audio, {}, 1);                   // unread: buffer 0
  const int read = d.addUnit("TestOsc", Rate::Audio, {}, 1);  // buffer 1
  d.addUnit("TestDemand", Rate::Demand, {SynthDefBuilder::output(read)}, 1);
  d.addUnitWithOutputs("TestOsc", Rate::Audio, {}, {Rate::Control});    // buffer 2
  d.addUnitWithOutputs("TestOsc", Rate::Control, {}, {Rate::Control});  // none
  bytes = d.bytes(2);
  GraphDef* kept = GraphDef_Recv(world, bytes.data(), bytes.size(), nullptr, &error);
  ASSERT_NE(kept, nullptr) << error;
  EXPECT_EQ(kept->mNumWireBuffers, 3u);
  // Third buffer, index 2: 2 x 64 = 128. It would be lower if the unread output or the one read at
  // demand rate had given its buffer back.
  EXPECT_EQ(kept->mUnits[3].mOutputs[0].mBufferOffset, 128);
  EXPECT_EQ(kept->mUnits[4].mOutputs[0].mBufferOffset, -1);
  GraphDef_FreeList(kept);
}

// The limit is checked while the World runs, whereas before that a definition that needs more
// raises it.
TEST_F(GraphDefTest, ARunningWorldRefusesDefinitionsNeedingMoreWireBuffers) {
  SynthDefBuilder d("wide");
  // Unread outputs do not share buffers, so three of them need three, one above the limit of 2 set
  // below.
  for (int i = 0; i < 3; ++i) d.addUnit("TestOsc", Rate::Audio, {}, 1);  // three unread outputs

  world->mPrivate->mMaxWireBuffers = 2;
  EXPECT_EQ(Install(d.bytes(2)), "exceeded number of interconnect buffers.");
  EXPECT_EQ(Find("wide"), nullptr);

  // Before bring-up completes the limit rises instead.
  world->mRunning = false;
  EXPECT_EQ(Install(d.bytes(2)), "");
  EXPECT_EQ(world->mPrivate->mMaxWireBuffers, 3u);
  // Put back before TearDown, so the fixture ends with the World in the state it was created in.
  world->mRunning = true;
}

// Follows the reference count through replacement, removal by name and removal of everything. The
// library holds one reference and each synth one more; leaving the library drops the first, and
// the memory goes with the last.
TEST_F(GraphDefTest, ReplacingAndFreeingNeverFreesADefinitionInUse) {
  SynthDefBuilder v1("tone");
  v1.addControl("f", 1.f);
  v1.addUnit("TestOsc", Rate::Control, {}, 1);
  v1.addVariant("tone.hi", {2.f});
  ASSERT_EQ(Install(v1.bytes(2)), "");
  GraphDef* first = Find("tone");
  ASSERT_NE(first, nullptr);

  // A synth of the variant holds the owner.
  GraphDef_Retain(Find("tone.hi"));
  EXPECT_EQ(first->mRefCount, 2);

  // Replacing: the old one leaves the library with its variant, but lives
  // on for its synth, and nobody is told it was removed.
  SynthDefBuilder v2("tone");
  v2.addControl("f", 3.f);
  v2.addUnit("TestOsc", Rate::Audio, {}, 1);
  ASSERT_EQ(Install(v2.bytes(1)), "");
  GraphDef* second = Find("tone");
  EXPECT_NE(second, first);
  EXPECT_EQ(Find("tone.hi"), nullptr);
  EXPECT_TRUE(Notified().empty());
  EXPECT_EQ(first->mVariants[0].mControlDefaults[0], 2.f);  // still readable (ASan)
  // The library's reference is gone and the one taken through the variant remains.
  EXPECT_EQ(first->mRefCount, 1);

  // The synth ends: the old definition goes, silently.
  GraphDef_Release(world, &first->mVariants[0]);
  EXPECT_TRUE(Notified().empty());

  // "d_free" of an unused definition frees it and tells the clients.
  EXPECT_EQ(GraphDef_ReleaseByName(world, "tone"), 0);
  EXPECT_EQ(Find("tone"), nullptr);
  EXPECT_EQ(Notified(), std::vector<std::string>{DefRemoved("tone")});
  EXPECT_EQ(GraphDef_ReleaseByName(world, "tone"), 0);  // unknown now: passed over
  // Longer than any name a definition can have, so it must be treated as unknown and not copied
  // into a fixed-size name.
  EXPECT_EQ(GraphDef_ReleaseByName(world, std::string(300, 'x').c_str()), 0);

  // "d_free" and "d_freeAll" with a synth running: gone from the library,
  // alive until the synth ends, no "/d_removed".
  ASSERT_EQ(Install(v1.bytes(2)), "");
  GraphDef* held = Find("tone");
  GraphDef_Retain(held);
  EXPECT_EQ(GraphDef_ReleaseByName(world, "tone"), 0);
  EXPECT_EQ(Find("tone"), nullptr);
  EXPECT_EQ(Find("tone.hi"), nullptr);
  EXPECT_EQ(held->mControlDefaults[0], 1.f);

  // The definition in held already left the library, so this makes a second, independent "tone"
  // and does not replace the first.
  ASSERT_EQ(Install(v1.bytes(2)), "");
  GraphDef* heldByVariant = Find("tone");
  GraphDef_Retain(&heldByVariant->mVariants[0]);
  GraphDef_FreeAll(world);
  EXPECT_EQ(LibraryCount(), 0);
  EXPECT_EQ(heldByVariant->mVariants[0].mControlDefaults[0], 2.f);
  EXPECT_TRUE(Notified().empty());
  // Both definitions are out of the library, so these releases are the last references and free
  // them.
  GraphDef_Release(world, held);
  GraphDef_Release(world, &heldByVariant->mVariants[0]);
  // ASan's leak check confirms both were freed.
}

// Variants have library entries of their own, which can be removed or replaced without touching
// the owner or its reference count.
TEST_F(GraphDefTest, AVariantNameNamesOnlyTheVariant) {
  SynthDefBuilder y("y");
  y.addControl(1.f);
  y.addVariant("y.a", {2.f});
  // The name of a variant need not start with that of its definition, so it can collide with an
  // unrelated one.
  y.addVariant("x", {3.f});
  ASSERT_EQ(Install(y.bytes(1)), "");
  GraphDef* owner = Find("y");
  ASSERT_NE(owner, nullptr);

  // "d_free" of a variant's name takes the variant out; its owner stays.
  EXPECT_EQ(GraphDef_ReleaseByName(world, "y.a"), 0);
  EXPECT_EQ(Find("y.a"), nullptr);
  EXPECT_EQ(Find("y"), owner);
  EXPECT_EQ(owner->mRefCount, 1);

  // A definition named like a variant replaces the variant, not its owner.
  SynthDefBuilder x("x");
  x.addControl(4.f);
  ASSERT_EQ(Install(x.bytes(2)), "");
  ASSERT_NE(Find("x"), nullptr);
  EXPECT_EQ(Find("x")->mControlDefaults[0], 4.f);
  EXPECT_EQ(Find("y"), owner);
  EXPECT_TRUE(Notified().empty());
}

// The reader puts the last definition read at the head of the list, so b is installed first and a
// then replaces it. The replaced b was not held by any synth, so it is freed and the client gets
// one removal message.
TEST_F(GraphDefTest, TwoDefinitionsOfOneNameInOneImageKeepTheFirst) {
  SynthDefBuilder a("same");
  a.addControl(1.f);
  SynthDefBuilder b("same");
  b.addControl(2.f);
  ASSERT_EQ(Install(synthDefImage(2, {&a, &b})), "");
  GraphDef* def = Find("same");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->mControlDefaults[0], 1.f);
  EXPECT_EQ(Notified(), std::vector<std::string>{DefRemoved("same")});
}

TEST_F(GraphDefTest, AFullLibraryRefusesWithoutLosingAnything) {
  // 64 names fit; the 65th definition is refused and freed.
  for (int i = 0; i <= 64; ++i) {
    SynthDefBuilder d(std::string("d").append(std::to_string(i)));
    // The result is ignored on purpose: the refusal happens on installing, so Install returns ""
    // for the 65th as well.
    Install(d.bytes(2));
  }
  EXPECT_EQ(LibraryCount(), 64);
  EXPECT_EQ(Find("d64"), nullptr);
  const std::vector<std::string> log = TakeLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "ERROR: SynthDef d64 not added: the SynthDef library is full (64 definitions and variants)\n");
  EXPECT_NE(Find("d63"), nullptr);
}

// A variant whose name a loaded definition holds is not added, and the line
// says so rather than blaming the library's size: the definition keeps its
// name and the new owner and its other variants are loaded.
TEST_F(GraphDefTest, AVariantWhoseNameIsTakenIsRefusedWithTheReason) {
  SynthDefBuilder taken("y.a");
  taken.addControl(9.f);
  ASSERT_EQ(Install(taken.bytes(2)), "");
  GraphDef* held = Find("y.a");
  ASSERT_NE(held, nullptr);
  // Empties the log so that the comparison below sees just the lines from installing y.
  TakeLog();

  SynthDefBuilder y("y");
  y.addControl(1.f);
  y.addVariant("y.a", {2.f});
  y.addVariant("y.b", {3.f});
  ASSERT_EQ(Install(y.bytes(1)), "");
  EXPECT_EQ(Find("y.a"), held) << "the loaded definition keeps its name";
  ASSERT_NE(Find("y"), nullptr);
  ASSERT_NE(Find("y.b"), nullptr);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{
                           "ERROR: SynthDef variant y.a not added: another SynthDef or variant of that name is "
                           "loaded\n"});
  // Taking the owner out leaves the definition that held the name.
  EXPECT_EQ(GraphDef_ReleaseByName(world, "y"), 0);
  // The entry "y.a" belongs to the other definition. Removing y must compare what the entry points
  // to, not just the name of its variant.
  EXPECT_EQ(Find("y.a"), held);
}

TEST_F(GraphDefTest, ARefusedDefinitionLivesOnForTheSynthsHoldingIt) {
  // Synths made from a definition before the full library refuses it hold
  // it: the library drops only its own reference, and the last synth's end
  // frees it (the sanitizer build sees a read after a free, or a leak).
  for (int i = 0; i < 64; ++i) Install(SynthDefBuilder(std::string("d").append(std::to_string(i))).bytes(2));
  ASSERT_EQ(LibraryCount(), 64);
  SynthDefBuilder def("held");
  def.addControl("f", 3.f);
  def.addVariant("held.v", {5.f});
  const std::vector<uint8_t> bytes = def.bytes(2);
  std::string error;
  GraphDef* list = GraphDef_Recv(world, bytes.data(), bytes.size(), nullptr, &error);
  ASSERT_NE(list, nullptr) << error;
  Graph* ofOwner = nullptr;
  Graph* ofVariant = nullptr;
  // Synths can be made from a definition that is not in the library; each holds a reference on it,
  // and the one of the variant counts on list as well. That gives 1 + 2 = 3.
  ASSERT_EQ(Graph_New(world, list, 1000, nullptr, true, &ofOwner), 0);
  ASSERT_EQ(Graph_New(world, &list->mVariants[0], 1001, nullptr, true, &ofVariant), 0);
  EXPECT_EQ(list->mRefCount, 3);

  GraphDef_InstallList(world, list);
  EXPECT_EQ(Find("held"), nullptr);
  EXPECT_EQ(Find("held.v"), nullptr);
  EXPECT_EQ(LibraryCount(), 64);
  // The refusal gave up the reference meant for the library and left the two of the synths, so
  // list is still readable here.
  EXPECT_EQ(list->mRefCount, 2);
  EXPECT_EQ(ofOwner->mControls[0], 3.f);
  EXPECT_EQ(ofVariant->mControls[0], 5.f);

  Node_Delete(ofOwner);
  EXPECT_EQ(list->mVariants[0].mControlDefaults[0], 5.f);  // still the variant's
  // The last reference goes with this synth, so list must not be used afterwards.
  Node_Delete(ofVariant);
  TakeLog();
}

// A folder of definition files, removed afterwards.
class DefFolder : public test::TempFolder {
 public:
  DefFolder() : TempFolder("defs") {}
  // Creates missing parent folders, so a nested relative path works. The stream is a temporary
  // that closes at the end of its statement, so the file is complete when the path is returned.
  std::string write(const std::string& relative, const std::vector<uint8_t>& bytes) const {
    const fs::path p = file(relative);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p.native();
  }
};

// The tests give each file a definition name that differs from its neighbours, so the names in the
// loaded list tell which files were read.
std::vector<uint8_t> NamedDef(const std::string& name) {
  SynthDefBuilder d(name);
  d.addUnit("TestOsc", Rate::Control, {}, 1);
  return d.bytes(2);
}

std::vector<std::string> Names(GraphDef* list) {
  std::vector<std::string> names;
  for (GraphDef* d = list; d; d = d->mNext) names.emplace_back(reinterpret_cast<const char*>(d->mNodeDef.mName));
  // Folders are read in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

// Loads the same folder as a single file, as a tree and through patterns. The files are chosen so
// that each rule for skipping shows up as a missing name: a wrong or capitalised extension, and
// folders that are passed over.
TEST_F(GraphDefTest, LoadersReadFilesFoldersAndPatterns) {
  DefFolder dir;
  const std::string top = dir.write("top.hxsyndef", NamedDef("top"));
  dir.write("notes.txt", NamedDef("text"));
  dir.write("LOUD.HXSYNDEF", NamedDef("capitals"));
  dir.write("nested/deeper/inner.hxsyndef", NamedDef("inner"));
  dir.write(".git/hidden.hxsyndef", NamedDef("git"));
  dir.write("Help/help.hxsyndef", NamedDef("help"));
  dir.write("linux/l.hxsyndef", NamedDef("linux"));
  dir.write("hxide_other/o.hxsyndef", NamedDef("other editor"));
  dir.write("hxide_none/n.hxsyndef", NamedDef("this editor"));
  // A valid header for one definition whose name claims 9 bytes, with nothing after it.
  dir.write("broken.hxsyndef", {'H', 'X', 'g', 'f', 0, 0, 0, 2, 0, 1, 9});

  GraphDef* list = GraphDef_Load(world, top.c_str(), nullptr);
  EXPECT_EQ(Names(list), std::vector<std::string>{"top"});
  // A file that cannot be read or opened leaves the list as it was.
  TakeLog();
  EXPECT_EQ(GraphDef_Load(world, dir.file("broken.hxsyndef").c_str(), list), list);
  EXPECT_EQ(GraphDef_Load(world, dir.file("missing.hxsyndef").c_str(), list), list);
  EXPECT_EQ(GraphDef_Load(world, dir.path().c_str(), list), list);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"File '" + dir.file("broken.hxsyndef") +
                                                     "' is not a valid synth definition: too little data\n",
                                                 "File '" + dir.file("missing.hxsyndef") + "' could not be opened\n",
                                                 "File '" + dir.path() + "' could not be opened\n"}));
  GraphDef_FreeList(list);

  list = GraphDef_LoadDir(world, dir.path().c_str(), nullptr);
  // The search goes down into nested folders and past the broken file. Of the two hxide_ folders,
  // just hxide_none is read.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"inner", "this editor", "top"}));
  GraphDef_FreeList(list);
  // Drops the line the broken file caused during the folder load.
  TakeLog();
  EXPECT_EQ(GraphDef_LoadDir(world, dir.file("missing").c_str(), nullptr), nullptr);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"*** ERROR: open directory failed '" + dir.file("missing") + "'\n"});

  list = GraphDef_LoadGlob(world, (dir.path() + "/*").c_str(), nullptr);
  // The pattern matches everything at the top level, but text files and the capitalised extension
  // are not loaded, and matched folders are not entered.
  EXPECT_EQ(Names(list), std::vector<std::string>{"top"});
  GraphDef_FreeList(list);
  list = GraphDef_LoadGlob(world, (dir.path() + "/nested/*/*.hxsyndef").c_str(), nullptr);
  EXPECT_EQ(Names(list), std::vector<std::string>{"inner"});
  GraphDef_FreeList(list);
  EXPECT_EQ(GraphDef_LoadGlob(world, (dir.path() + "/*.none").c_str(), nullptr), nullptr);
  // The byte 0xFF can never occur in UTF-8. Such a pattern must simply give no definitions.
  EXPECT_EQ(GraphDef_LoadGlob(world, "\xff*", nullptr), nullptr);
}

}  // namespace
