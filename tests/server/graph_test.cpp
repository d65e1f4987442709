// Synths: control settings of "s_new" and "s_newargs" (by index, by name,
// with arrays and bus mappings), setting, mapping and reading controls, the
// synth's own block size and resampling, unit commands that arrive before
// construction, and the definition a synth keeps alive.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <osc/OscOutboundPacketStream.h>

#include "node_test_support.h"
#include "server/command_library.h"
#include "server/hash_table.h"
#include "test_osc_bytes.h"

namespace orvane {
namespace {

using test::AddSynth;
using test::ArgsOf;
using test::ExactBytes;
using test::InstallDef;
using test::NodeWorldTest;
using test::Osc;
using test::ProbeLog;

// "ctl": freq covers controls 0 and 1, amp control 2, pan control 3.
GraphDef* InstallControlDef(World* world) {
  test::SynthDefBuilder b("ctl");
  b.addControls("freq", {440.f, 660.f});
  b.addControl("amp", 0.1f);
  b.addControl("pan", 0.f);
  return InstallDef(world, b.bytes(2), "ctl");
}

// What a control reads: "v<value>", "c<bus>" or "a<bus>".
std::vector<std::string> Controls(const Graph* g) {
  // Besides making the text, this checks that the records of a control agree: its rate, the
  // pointer it reads through and, when mapped, its audio bus number. A mapped control shows its
  // bus and hides its stored value, so a test that needs the value has to use Graph_GetControl.
  std::vector<std::string> out;
  const World* w = g->mWorld;
  for (uint32_t i = 0; i < g->mNumControls; ++i) {
    char buf[32];
    switch (g->mControlRates[i]) {
      case kControlMappedToControlBus:
        EXPECT_EQ(g->mAudioBusOfControl[i], -1);
        std::snprintf(buf, sizeof buf, "c%td", g->mMapControls[i] - w->mControlBuses);
        break;
      case kControlMappedToAudioBus:
        // An audio bus is a whole block of samples, so with a block size of 64 bus 3 starts 192
        // floats after the first bus.
        EXPECT_EQ(g->mMapControls[i], w->mAudioBuses + g->mAudioBusOfControl[i] * w->mBlockSize);
        std::snprintf(buf, sizeof buf, "a%d", g->mAudioBusOfControl[i]);
        break;
      default:
        EXPECT_EQ(g->mMapControls[i], &g->mControls[i]);
        // The six digits of %g hide float rounding and drop trailing zeros, so 0.1f gives "v0.1"
        // and 440.f gives "v440".
        std::snprintf(buf, sizeof buf, "v%g", static_cast<double>(g->mControls[i]));
        break;
    }
    out.push_back(buf);
  }
  return out;
}

// The argument bytes of a message "/x" built with oscpack.
template <typename F>
std::string Args(F&& build) {
  return ArgsOf(Osc([&](osc::OutboundPacketStream& p) {
    p << osc::BeginMessage("/x");
    build(p);
    p << osc::EndMessage;
  }));
}

struct SettingCase {
  const char* what;
  // True reads args as key and value in turn. False reads a key, a count and that many values, so
  // "freq", 2, 440.5, 660.5 sets controls 0 and 1.
  bool pairs;
  std::string args;
  std::vector<std::string> controls;
};

class Synths : public NodeWorldTest {
 protected:
  // Makes a synth without placing it in the node tree, so the caller has to place it or delete it
  // with Node_Delete. The reader works on the memory of bytes, which therefore has to live until
  // Graph_New returns.
  Graph* NewWith(GraphDef* def, const std::string& args, bool pairs, int32_t id = 1000) {
    ExactBytes bytes(args);
    OscArgReader reader(bytes.data(), bytes.size());
    Graph* g = nullptr;
    EXPECT_EQ(Graph_New(world, def, id, &reader, pairs, &g), 0);
    return g;
  }
};

// Each row makes a new synth from the same definition, so a control that the row leaves alone must
// show its default. A setting that can't be used is skipped and does not fail the creation, which
// is why NewWith expects 0 for all rows.
TEST_F(Synths, ControlSettingsOfCreation) {
  GraphDef* def = InstallControlDef(world);
  ASSERT_NE(def, nullptr);
  using osc::BeginArray;
  using osc::EndArray;
  std::string untyped;  // index 1, value 0.75, without type tags
  // OSC numbers are big-endian. The first byte here is zero and not the comma that opens a type
  // tag string, so the reader has to take bare 32-bit words, first an index and then a float.
  untyped += test::BigEndian32(1);
  float f = 0.75f;
  int32_t bits;
  // Copies the bit pattern, 0x3F400000 for 0.75; a cast would convert the value to 0.
  std::memcpy(&bits, &f, 4);
  untyped += test::BigEndian32(bits);

  // A name limits what follows it. "amp" is one control, so the second value of its array is
  // dropped and does not reach "pan", while an array that starts at an index runs on: index 1 with
  // three values sets controls 1, 2 and 3. Values past control 3 are dropped too. There are 64
  // control and 32 audio buses, so "c64" and "a32" are the first numbers out of range.
  const std::vector<SettingCase> cases = {
      {"defaults", true, "", {"v440", "v660", "v0.1", "v0"}},
      {"by name", true, Args([](auto& p) { p << "freq" << 220.f << "amp" << 0.5f; }), {"v220", "v660", "v0.5", "v0"}},
      {"by index, int value, float index truncated",
       true,
       Args([](auto& p) { p << 1 << 7 << 3.9f << 0.25f; }),
       {"v440", "v7", "v0.1", "v0.25"}},
      {"array over a name of two controls",
       true,
       Args([](auto& p) { p << "freq" << BeginArray << 330.f << 550.f << EndArray; }),
       {"v330", "v550", "v0.1", "v0"}},
      {"array longer than the name's controls",
       true,
       Args([](auto& p) { p << "amp" << BeginArray << 0.3f << 0.7f << EndArray << "pan" << 0.5f; }),
       {"v440", "v660", "v0.3", "v0.5"}},
      {"array by index runs on",
       true,
       Args([](auto& p) { p << 1 << BeginArray << 1.f << 2.f << 3.f << EndArray; }),
       {"v440", "v1", "v2", "v3"}},
      {"array past the last control",
       true,
       Args([](auto& p) { p << 3 << BeginArray << 1.f << 2.f << EndArray; }),
       {"v440", "v660", "v0.1", "v1"}},
      {"mappings",
       true,
       Args([](auto& p) {
         // Digits are read up to the first other character, so "c12x" maps control 2 to bus 12.
         p << 3 << "a1"
           << "freq"
           << "c3" << 2 << "c12x";
       }),
       {"c3", "v660", "c12", "a1"}},
      {"a mapping undone by the letter alone",
       true,
       Args([](auto& p) {
         // Mapping leaves the stored value as it was, so 440 shows again once a "c" without a
         // number takes the mapping away.
         p << "freq"
           << "c3"
           << "freq"
           << "c";
       }),
       {"v440", "v660", "v0.1", "v0"}},
      {"mapping inside an array",
       true,
       Args([](auto& p) { p << "freq" << BeginArray << "c5" << 9.f << EndArray; }),
       {"c5", "v9", "v0.1", "v0"}},
      {"buses past the last one change nothing",
       true,
       Args([](auto& p) { p << 0 << "c64" << 1 << "a32" << 2 << "c99999999999999"; }),
       {"v440", "v660", "v0.1", "v0"}},
      {"unknown names, indices and strings change nothing",
       true,
       Args([](auto& p) { p << "nosuch" << 1.f << 9 << 2.f << -1 << 3.f << 2 << "x1"; }),
       {"v440", "v660", "v0.1", "v0"}},
      {"a name longer than any parameter's",
       true,
       Args([](auto& p) { p << "freqfreqfreqfreqfreqfreqfreqfreqfreq" << 1.f << "amp" << 0.2f; }),
       {"v440", "v660", "v0.2", "v0"}},
      {"a trailing key without value is ignored",
       true,
       Args([](auto& p) { p << 1 << 0.25f << "amp"; }),
       {"v440", "v0.25", "v0.1", "v0"}},
      {"values of other types set nothing",
       true,
       Args([](auto& p) { p << "freq" << true << "amp" << osc::Blob("abcdef", 6) << "pan" << 0.5f; }),
       {"v440", "v660", "v0.1", "v0.5"}},
      {"an empty array",
       true,
       Args([](auto& p) { p << "freq" << BeginArray << EndArray << "amp" << 1.f; }),
       {"v440", "v660", "v1", "v0"}},
      {"an array that is never closed",
       true,
       Args([](auto& p) { p << "freq" << BeginArray << 5.f << 6.f; }),
       {"v5", "v6", "v0.1", "v0"}},
      {"without type tags", true, untyped, {"v440", "v0.75", "v0.1", "v0"}},
      {"groups by name",
       false,
       Args([](auto& p) { p << "freq" << 2 << 440.5f << 660.5f; }),
       {"v440.5", "v660.5", "v0.1", "v0"}},
      {"groups stop at the name's controls",
       false,
       Args([](auto& p) { p << "freq" << 3 << 1.f << 2.f << 3.f; }),
       {"v1", "v2", "v0.1", "v0"}},
      {"groups by index with mixed values",
       false,
       Args([](auto& p) { p << 1 << 3 << 0.5 << 7 << "c5"; }),
       {"v440", "v0.5", "v7", "c5"}},
      {"groups with fewer values than counted",
       false,
       Args([](auto& p) { p << "amp" << 5 << 0.9f; }),
       {"v440", "v660", "v0.9", "v0"}},
      {"groups with a float count and a zero count",
       false,
       Args([](auto& p) { p << "freq" << 1.7f << 100.f << "amp" << 0 << 3 << 1 << 2.f; }),
       {"v100", "v660", "v0.1", "v2"}},
  };
  // The last row above reads as three groups: "freq" with count 1.7, cut to 1, takes 100; "amp"
  // with count 0 takes nothing; the next number, 3, is therefore a key again and sets control 3 to
  // 2.
  int32_t id = 1000;
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(c.what);
    Graph* g = NewWith(def, c.args, c.pairs, id++);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(Controls(g), c.controls);
    Node_Delete(g);
  }
}

// Group 1 holds synth a and group 2, and group 2 holds synth b, so the last checks can tell direct
// children from deeper ones. The steps before them change a alone, and each builds on the state
// left by the one before.
TEST_F(Synths, SettingMappingAndReadingControls) {
  GraphDef* def = InstallControlDef(world);
  Group* outer = test::AddGroup(world, 1, kAddToTail, world->mTopGroup);
  Group* inner = test::AddGroup(world, 2, kAddToTail, outer);
  Graph* a = AddSynth(world, def, 1000, kAddToTail, outer);
  Graph* b = AddSynth(world, def, 1001, kAddToTail, inner);
  int32_t freq[kParamNameWords] = {}, amp[kParamNameWords] = {}, none[kParamNameWords] = {};
  Name_Store(freq, kParamNameWords, "freq");
  Name_Store(amp, kParamNameWords, "amp");
  Name_Store(none, kParamNameWords, "none");

  Graph_SetControlByName(a, Hash_Name(freq), freq, 1, 1.f);
  Graph_SetControlByName(a, Hash_Name(freq), freq, 2, 2.f);  // past the name's controls
  // An offset of -1 from "amp", control 2, would land on control 1. The name's own range is the
  // limit, so control 1 keeps the 1 set above.
  Graph_SetControlByName(a, Hash_Name(amp), amp, -1, 3.f);
  Graph_SetControlByName(a, Hash_Name(none), none, 0, 4.f);
  Graph_SetControl(a, 4, 5.f);
  Graph_SetControl(a, -1, 6.f);
  EXPECT_EQ(Controls(a), (std::vector<std::string>{"v440", "v1", "v0.1", "v0"}));

  Graph_MapControlToBus(a, 0, 63);
  Graph_MapControlToBus(a, 1, 64);  // past the last control bus: unchanged
  Graph_MapControlToAudioBus(a, 2, 31);
  Graph_MapControlToAudioBus(a, 3, 32);  // past the last audio bus: unchanged
  EXPECT_EQ(Controls(a), (std::vector<std::string>{"c63", "v1", "a31", "v0"}));
  Graph_MapControlToBus(a, 2, -1);  // a negative bus removes the mapping
  Graph_SetControl(a, 0, 9.f);      // setting a value removes it too
  // Control 2 shows its default 0.1 again because mapping it to audio bus 31 left the stored value
  // untouched.
  EXPECT_EQ(Controls(a), (std::vector<std::string>{"v9", "v1", "v0.1", "v0"}));
  Graph_MapControlToAudioBusByName(a, Hash_Name(amp), amp, 0, 3);
  Graph_MapControlToBusByName(a, Hash_Name(freq), freq, 1, 5);
  EXPECT_EQ(Controls(a), (std::vector<std::string>{"v9", "c5", "a3", "v0"}));

  float v = -1.f;
  EXPECT_EQ(Graph_GetControl(a, 0, &v), 0);
  EXPECT_EQ(v, 9.f);
  EXPECT_EQ(Graph_GetControl(a, 1, &v), 0);
  EXPECT_EQ(v, 1.f);  // its own value, not the mapped one
  // Reset so that the check after the four failing calls proves that none of them wrote to v. An
  // index out of range and an unknown name both give 8.
  v = -1.f;
  EXPECT_EQ(Graph_GetControl(a, 4, &v), 8);
  EXPECT_EQ(Graph_GetControl(a, -1, &v), 8);
  EXPECT_EQ(Graph_GetControlByName(a, Hash_Name(amp), amp, 1, &v), 8);
  EXPECT_EQ(Graph_GetControlByName(a, Hash_Name(none), none, 0, &v), 8);
  EXPECT_EQ(v, -1.f);
  EXPECT_EQ(Graph_GetControlByName(a, Hash_Name(freq), freq, 1, &v), 0);
  EXPECT_EQ(v, 1.f);

  // A group passes its control operations to every synth below it.
  Node_SetControlByName(outer, Hash_Name(amp), amp, 0, 0.75f);
  // Synth b is reached through group 2, so the operation has to descend below the first level.
  Node_MapControlToBus(outer, 3, 7);
  for (Graph* g : {a, b}) {
    EXPECT_EQ(Controls(g)[3], "c7");
    float x;
    Graph_GetControl(g, 2, &x);
    EXPECT_EQ(x, 0.75f);
  }
}

// One row of the timing test. A block size of 0 keeps the World's, a factor of 0 or 1 means no
// resampling, and a negative number is replaced by the value of the control whose index stands
// beside it. In flags, 1 marks an own block size and 2 marks resampling; both together give 3.
struct TimingCase {
  const char* what;
  int32_t blockSize, blockSizeControl;
  float factor;
  int32_t factorControl;
  std::vector<float> controls;  // values set at creation
  // passes is 64 / blockLength times the factor: block size 16 upsampled by 2 gives 4 * 2 = 8
  // passes, at 96000.
  int32_t passes, flags, blockLength;
  double sampleRate;
  std::vector<std::string> log;
};

TEST_F(Synths, OwnBlockSizeAndResampling) {
  const float nan = std::nanf("");
  // A refused setting is dropped by itself with one log line, and creation goes on: with block
  // size 16 and a factor control out of range, the synth keeps its 4 passes of 16. A factor of 2.5
  // counts as 2 and draws no warning, while 3 is refused. A block size equal to the World's 64
  // still sets flag 1, although one pass is enough.
  const std::vector<TimingCase> cases = {
      {"the World's timing", 0, 0, 1.f, 0, {}, 1, 0, 64, 48000, {}},
      {"a factor of 0 counts as 1", 0, 0, 0.f, 0, {}, 1, 0, 64, 48000, {}},
      {"block size 16", 16, 0, 1.f, 0, {}, 4, 1, 16, 48000, {}},
      {"block size 64", 64, 0, 1.f, 0, {}, 1, 1, 64, 48000, {}},
      {"block size 128",
       128,
       0,
       1.f,
       0,
       {},
       1,
       0,
       64,
       48000,
       {"WARNING: Synth: block size (128) cannot be larger than Server block size (64)\n"}},
      {"block size 48", 48, 0, 1.f, 0, {}, 1, 0, 64, 48000, {"WARNING: Synth: block size (48) not a power of two\n"}},
      {"factor 2.5", 0, 0, 2.5f, 0, {}, 2, 2, 64, 96000, {}},
      {"factor 3",
       0,
       0,
       3.f,
       0,
       {},
       1,
       0,
       64,
       48000,
       {"WARNING: Synth: upsample factor (3.000000) not a power of two\n"}},
      {"factor 0.5",
       0,
       0,
       0.5f,
       0,
       {},
       1,
       0,
       64,
       48000,
       {"WARNING: Synth: downsampling (0.500000) not supported (yet)\n"}},
      {"factor not a number", 0, 0, nan, 0, {}, 1, 0, 64, 48000, {"WARNING: Synth: bad resample factor (nan)\n"}},
      {"a factor beyond any block",
       0,
       0,
       131072.f,
       0,
       {},
       1,
       0,
       64,
       48000,
       {"WARNING: Synth: upsample factor (131072.000000) too large\n"}},
      {"block size 16 upsampled by 2", 16, 0, 2.f, 0, {}, 8, 3, 16, 96000, {}},
      {"block size from control 0", -1, 0, 1.f, 0, {32.f}, 2, 1, 32, 48000, {}},
      {"factor from control 1", 0, 0, -1.f, 1, {0.f, 4.f}, 4, 2, 64, 192000, {}},
      {"negative factor from a control",
       0,
       0,
       -1.f,
       1,
       {0.f, -2.f},
       1,
       0,
       64,
       48000,
       {"WARNING: Synth: bad resample factor (-2.000000)\n"}},
      {"block size control out of range",
       -1,
       9,
       1.f,
       0,
       {},
       1,
       0,
       64,
       48000,
       {"ERROR: block size control index 9 out of range!\n"}},
      {"factor control out of range",
       16,
       0,
       -1.f,
       4,
       {},
       4,
       1,
       16,
       48000,
       {"ERROR: resample control index 4 out of range!\n"}},
  };
  int32_t n = 0;
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The timing belongs to the definition, so each row installs its own under a fresh name.
    const std::string name = "timed" + std::to_string(n);
    test::SynthDefBuilder b(name);
    for (int i = 0; i < 4; ++i) b.addControl(0.f);
    b.addUnit("NodesProbe", test::Rate::Audio, {}, 0);
    b.setTiming(c.blockSize, c.blockSizeControl, c.factor, c.factorControl);
    GraphDef* def = InstallDef(world, b.bytes(3), name);
    ASSERT_NE(def, nullptr);
    TakeLog();
    // The values arrive as ordinary index and value pairs, so they have to be in place before
    // creation works out the timing.
    std::string args = Args([&](auto& p) {
      for (size_t i = 0; i < c.controls.size(); ++i) p << static_cast<int32_t>(i) << c.controls[i];
    });
    Graph* g = NewWith(def, args, true, 2000 + n++);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(TakeLog(), c.log);
    EXPECT_EQ(g->mSubBlockCount, c.passes);
    EXPECT_EQ(g->mRateFlags, c.flags);
    EXPECT_EQ(g->mAudioRate->mBlockLength, c.blockLength);
    EXPECT_EQ(g->mAudioRate->mSampleRate, c.sampleRate);
    // A control period lasts one of the synth's own blocks, so 96000 / 16 gives 6000.
    EXPECT_EQ(g->mControlRate->mSampleRate, c.sampleRate / c.blockLength);
    EXPECT_EQ(g->mUnits[0]->mBlockLength, c.blockLength);
    if (c.blockSize == 0 && (c.factor == 1.f || c.factor == 0.f)) {
      EXPECT_EQ(g->mAudioRate, &world->mAudioRate);
    }
    ASSERT_TRUE(Node_Place(g, kAddToTail, world->mTopGroup));
    Graph_ConstructUnits(g);
    // Cleared last, so the count below holds the calls of this one block, one for each pass.
    ProbeLog().clear();
    RunBlock();
    EXPECT_EQ(ProbeLog().size(), static_cast<size_t>(c.passes));
    Node_Delete(g);
  }
}

// A unit command for a synth whose units are not constructed yet is accepted with 0 and kept.
// Construction then runs the kept commands in the order they came, and later ones run at once.
TEST_F(Synths, UnitCommandsWaitForConstruction) {
  test::SynthDefBuilder b("cmd");
  b.addUnit("NodesCmd", test::Rate::Control, {}, 0);
  b.addUnit("NodesProbe", test::Rate::Control, {}, 0);
  GraphDef* def = InstallDef(world, b.bytes(2), "cmd");
  ASSERT_NE(def, nullptr);
  Graph* g = nullptr;
  ASSERT_EQ(Graph_New(world, def, 4000, nullptr, true, &g), 0);
  // The log names client 7 for the kept commands too, so the route has to be stored along with
  // them.
  ReplyRoute route = Route(7);
  auto uCmd = [&](const std::string& args) {
    ExactBytes bytes(args);
    return Unit_RunCommand(world, bytes.size(), bytes.data(), &route);
  };
  EXPECT_EQ(uCmd(Args([](auto& p) { p << 4000 << 0 << "set" << 0.5f; })), 0);
  EXPECT_EQ(uCmd(Args([](auto& p) { p << 4000 << 0.f << "set" << 0.75f; })), 0);
  EXPECT_TRUE(test::CmdLog().empty());
  ASSERT_TRUE(Graph_ConstructUnits(g));
  EXPECT_EQ(test::CmdLog(),
            (std::vector<std::string>{"constructed 0.500000 client 7", "constructed 0.750000 client 7"}));
  EXPECT_EQ(uCmd(Args([](auto& p) { p << 4000 << 0 << "set" << 1.f; })), 0);
  EXPECT_EQ(test::CmdLog().back(), "constructed 1.000000 client 7");

  // None of the calls from here on reaches the command. The code tells what was wrong: 2 for the
  // node, 8 for the unit index, 1 for a bad name argument or a unit type that has no commands.
  EXPECT_EQ(uCmd(Args([](auto& p) { p << 0 << 0 << "set"; })), 2);     // a group
  EXPECT_EQ(uCmd(Args([](auto& p) { p << 4000 << 2 << "set"; })), 8);  // index = number of units
  EXPECT_EQ(uCmd(Args([](auto& p) { p << 4000 << -1 << "set"; })), 8);
  EXPECT_EQ(uCmd(Args([](auto& p) { p << 4000 << 0; })), 1);           // no command name
  EXPECT_EQ(uCmd(Args([](auto& p) { p << 4000 << 0 << 5; })), 1);      // not a string
  EXPECT_EQ(uCmd(Args([](auto& p) { p << 4000 << 1 << "set"; })), 1);  // a type without commands
  // An unknown command name fails with its text, nothing thrown.
  EXPECT_EQ(uCmd(Args([](auto& p) { p << 4000 << 0 << "nosuch"; })), kErr_FailedWithText);
  EXPECT_STREQ(Command_FailureText(), "nosuch not found");
  Node_Delete(g);
}

TEST_F(Synths, UnitsStartSilentAndUnitsWithoutConstructionAreNotDestroyed) {
  test::SynthDefBuilder b("quiet");
  b.addUnit("NodesEndAtOnce", test::Rate::Audio, {}, 2);
  b.addUnit("NodesProbe", test::Rate::Control, {}, 0);
  GraphDef* def = InstallDef(world, b.bytes(2), "quiet");
  ASSERT_NE(def, nullptr);
  Graph* g = AddSynth(world, def, 5000, kAddToTail, world->mTopGroup);
  ASSERT_NE(g, nullptr);
  Unit* u = g->mUnits[0];
  EXPECT_EQ(u->mCalcFunc, &Unit_ZeroOutputs);
  // The buffers are filled with ones first, so zeros found after the block prove that the block
  // wrote them.
  for (uint32_t i = 0; i < 2; ++i) std::fill(u->mOutBuf[i], u->mOutBuf[i] + 64, 1.f);
  RunBlock();
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(std::count(u->mOutBuf[i], u->mOutBuf[i] + 64, 0.f), 64);
  }
  Node_Delete(g);
}

// The definition is released by name while a synth still uses it. Both rounds release the base
// name "kept"; in the second the synth comes from the variant, whose 110 replaces the default 440,
// and its data has to survive as well.
TEST_F(Synths, ASynthKeepsItsDefinitionAliveAfterItLeavesTheLibrary) {
  for (bool variant : {false, true}) {
    SCOPED_TRACE(variant ? "a synth of a variant" : "a synth of the definition");
    test::SynthDefBuilder b("kept");
    b.addControl("freq", 440.f);
    b.addUnit("NodesProbe", test::Rate::Control, {}, 0);
    b.addVariant("kept.low", {110.f});
    GraphDef* def = InstallDef(world, b.bytes(2), variant ? "kept.low" : "kept");
    ASSERT_NE(def, nullptr);
    Graph* g = AddSynth(world, def, 6000, kAddToTail, world->mTopGroup);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(Controls(g)[0], variant ? "v110" : "v440");
    EXPECT_EQ(GraphDef_ReleaseByName(world, "kept"), 0);
    int32_t name[kNodeTypeNameWords] = {};
    Name_Store(name, kNodeTypeNameWords, "kept");
    EXPECT_EQ(World_FindGraphDef(world, name), nullptr);
    // The synth still runs and reads its definition; freeing it frees the
    // definition (the address sanitizer sees a use after free or a leak).
    ProbeLog().clear();
    RunBlock();
    EXPECT_EQ(ProbeLog(), (std::vector<int32_t>{6000}));
    Group_DumpTreeWithControls(world->mTopGroup);
    RunBlock();
    // The next round uses ID 6000 and the name "kept" again, so this synth has to be gone by then.
    Node_Delete(g);
    RunBlock();
  }
}

}  // namespace
}  // namespace orvane
