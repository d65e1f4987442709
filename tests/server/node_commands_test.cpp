// Node commands: free, run, query and move nodes; set and map controls; a
// synth reading a control bus it was mapped to.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_support.h"
#include "server/graph.h"
#include "server/plugin_interface.h"

namespace orvane::test {
namespace {

// The tree every case starts from: 0[1[1000 1001 1002] 2[3[1003]]], the
// synths made from "ctl" (freq, amp, pair x2, one unnamed control).
const char* const kStartTree = "0[1[1000 1001 1002] 2[3[1003]]]";

// Each case sends command messages to a world holding the same known tree, then compares the
// returned code, the replies, the queued notifications and either the tree's text or a synth's
// controls with what is expected. The helpers look nodes up by ID in the current world, so
// BuildTree has to run before they can find anything.
class NodeCommandsTest : public TreeCommandsTest {
 protected:
  // Declaring this overload hides the base class's BuildTree, so a test that wants another tree
  // must name TreeCommandsTest:: in its call. The messages depend on their order: a group comes
  // before the nodes put into it, and add action 1 appends at the tail, which is why 1000, 1001
  // and 1002 end up in sending order.
  void BuildTree() {
    TreeCommandsTest::BuildTree(
        {M("/g_new", 1, 1, 0, 2, 1, 0), M("/s_new", "ctl", 1000, 1, 1), M("/s_new", "ctl", 1001, 1, 1),
         M("/s_new", "ctl", 1002, 1, 1), M("/g_new", 3, 1, 2), M("/s_new", "ctl", 1003, 1, 3)},
        kStartTree);
  }

  Graph* Synth(int32_t id) { return World_FindGraph(world, id); }

  // Gives the controls in index order, separated by spaces. A mapped control appears as its bus
  // letter and number instead of its value: with amp on control bus 5 the text is "440 c5 1 2 7".
  std::string Controls(int32_t id) { return ControlsText(world, id); }
};

// --- Node lists and moves ------------------------------------------------------

TEST_F(NodeCommandsTest, NodeListsAndMovesTable) {
  // A notification lists node, parent, previous, next and a group flag, then head and tail for a
  // group, with -1 for none: "/n_info 3 2 -1 -1 1 1003 1003" is group 3 alone in group 2, holding
  // just 1003. Freeing group 2 reports the inner nodes first, without a parent, and group 2 last
  // with its real neighbours. For /n_order the codes tell failures apart: 1 a bad add action, 2 no
  // node moved, 3 a missing target, 4 a target that is not a group. Missing nodes passed over on
  // the way to a successful move leave the code at 0.
  const TreeCase cases[] = {
      {"n_free a synth", {M("/n_free", 1000)}, 0, {}, {"/n_end 1000 1 -1 1001 0"}, "0[1[1001 1002] 2[3[1003]]]"},
      {"n_free group 0 frees nothing", {M("/n_free", 0)}, 0, {}, {}, kStartTree},
      {"n_free stops at a missing node, keeping what it freed",
       {M("/n_free", 1000, 1005, 1001)},
       2,
       {Fail("/n_free", "Node 1005 not found")},
       {"/n_end 1000 1 -1 1001 0"},
       "0[1[1001 1002] 2[3[1003]]]"},
      {"n_free a group frees its subtree",
       {M("/n_free", 2)},
       0,
       {},
       {"/n_end 1003 -1 -1 -1 0", "/n_end 3 -1 -1 -1 1 -1 -1", "/n_end 2 0 1 -1 1 -1 -1"},
       "0[1[1000 1001 1002]]"},
      {"n_free by path: second child of group 1",
       {M("/n_free", "hn", 1)},
       0,
       {},
       {"/n_end 1001 1 1000 1002 0"},
       "0[1[1000 1002] 2[3[1003]]]"},
      {"n_run without flag pauses", {M("/n_run", 1000)}, 0, {}, {"/n_off 1000 1 -1 1001 0"}, kStartTree},
      {"n_run 0 on a paused node says nothing",
       {M("/n_run", 1000, 0), M("/n_run", 1000, 0)},
       0,
       {},
       {"/n_off 1000 1 -1 1001 0"},
       kStartTree},
      {"n_run resumes",
       {M("/n_run", 1000, 0), M("/n_run", 1000, 1)},
       0,
       {},
       {"/n_off 1000 1 -1 1001 0", "/n_on 1000 1 -1 1001 0"},
       kStartTree},
      {"n_query",
       {M("/n_query", 1001, 3)},
       0,
       {},
       {"/n_info 1001 1 1000 1002 0", "/n_info 3 2 -1 -1 1 1003 1003"},
       kStartTree},
      {"n_query of a missing node", {M("/n_query", 99)}, 2, {Fail("/n_query", "Node 99 not found")}, {}, kStartTree},
      {"n_before: only the last pair of a node is performed",
       {M("/n_before", 1002, 1000, 1002, 1003)},
       0,
       {},
       {"/n_move 1002 3 -1 1003 0"},
       "0[1[1000 1001] 2[3[1002 1003]]]"},
      {"n_before skips a pair whose target is missing",
       {M("/n_before", 1002, 77, 1003, 1000)},
       0,
       {},
       {"/n_move 1003 1 -1 1000 0"},
       "0[1[1003 1000 1001 1002] 2[3[]]]"},
      {"n_before a node before itself", {M("/n_before", 1000, 1000)}, 0, {}, {}, kStartTree},
      {"n_after a group below itself stays", {M("/n_after", 2, 1003)}, 0, {}, {}, kStartTree},
      {"n_before group 0 moves nothing", {M("/n_before", 1000, 0)}, 0, {}, {}, kStartTree},
      {"n_after", {M("/n_after", 1000, 1002)}, 0, {}, {"/n_move 1000 1 1002 -1 0"}, "0[1[1001 1002 1000] 2[3[1003]]]"},
      // The node placed after the tail becomes the group's tail: the next
      // node added at the tail goes after it, and nothing drops out between.
      {"n_after the tail, then s_new at the group's tail",
       {M("/n_after", 1000, 1002), M("/s_new", "ctl", 1004, 1, 1)},
       0,
       {},
       {"/n_move 1000 1 1002 -1 0", "/n_go 1004 1 1000 -1 0"},
       "0[1[1001 1002 1000 1004] 2[3[1003]]]"},
      {"s_new after the tail, then g_new at the group's tail",
       {M("/s_new", "ctl", 1004, 3, 1002), M("/g_new", 4, 1, 1)},
       0,
       {},
       {"/n_go 1004 1 1002 -1 0", "/n_go 4 1 1004 -1 1 -1 -1"},
       "0[1[1000 1001 1002 1004 4[]] 2[3[1003]]]"},
      {"n_order tail of the same group: first node moves silently",
       {M("/n_order", 1, 1, 1000, 1001, 1002)},
       0,
       {},
       {"/n_move 1001 1 1000 -1 0", "/n_move 1002 1 1001 -1 0"},
       kStartTree},
      {"n_order head of another group",
       {M("/n_order", 0, 3, 1001, 1000)},
       0,
       {},
       {"/n_move 1001 3 -1 1003 0", "/n_move 1000 3 1001 1003 0"},
       "0[1[1002] 2[3[1001 1000 1003]]]"},
      {"n_order after a node, skipping missing nodes and the target",
       {M("/n_order", 3, 1003, 55, 1003, 1000)},
       0,
       {},
       {"/n_move 1000 3 1003 -1 0"},
       "0[1[1001 1002] 2[3[1003 1000]]]"},
      {"n_order a group into its own subtree is skipped",
       {M("/n_order", 0, 3, 2)},
       2,
       {Fail("/n_order", "Node 2 not found")},
       {},
       kStartTree},
      {"n_order add action 5", {M("/n_order", 5, 1, 1000)}, 1, {Fail("/n_order", "failed")}, {}, kStartTree},
      {"n_order add action 0 with a synth target",
       {M("/n_order", 0, 1000, 1001)},
       4,
       {Fail("/n_order", "Group 1000 not found")},
       {},
       kStartTree},
      {"n_order with a missing target",
       {M("/n_order", 2, 4321, 1001)},
       3,
       {Fail("/n_order", "target Node 4321 not found")},
       {},
       kStartTree},
      {"n_order with only missing nodes",
       {M("/n_order", 0, 1, 77, 78)},
       2,
       {Fail("/n_order", "Node 78 not found")},
       {},
       kStartTree},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows free and move nodes, so the tree is made afresh for each one. That keeps a row's
    // expected neighbours independent of the rows before it.
    BuildTree();
    ExpectTreeCase(c);
  }
}

// A synth that pauses itself while its units are built, and is told to run
// before the building ends: "/n_run" finds it paused with its units not yet
// built. Resuming it then would skip the pause its unit asked for; it stays
// paused, built, and only a later "/n_run" resumes it.
TEST_F(NodeCommandsTest, RunDoesNotResumeASynthPausedBeforeItsUnitsWereBuilt) {
  // The order of the units matters. The first pauses the synth, the second then runs the hook
  // while the synth is paused and still being built, and the probe comes last to record when the
  // finished synth is calculated.
  SynthDefBuilder def("pauser");
  def.addUnit("NodesPauseSelf", Rate::Control, {}, 0);
  def.addUnit("NodesCtorHook", Rate::Control, {}, 0);
  def.addUnit("NodesProbe", Rate::Control, {}, 0);
  ASSERT_NE(InstallDef(world, def.bytes(2), "pauser"), nullptr);
  TreeCommandsTest::BuildTree({}, "0[]");

  // Starts at -1, so a hook that was never called cannot pass for a "/n_run" that returned 0.
  int32_t runCode = -1;
  // The hook is reached through a shared accessor and captures this test's locals by reference, so
  // it must not outlive the test body.
  CtorHook() = [&](Unit* unit) {
    // Confirms that the command really arrives in the state under test: paused, with the first
    // tick that builds the units still in progress.
    EXPECT_EQ(unit->mParent->mCalcFunc, &Graph_FirstTickPaused);
    runCode = Send(M("/n_run", unit->mParent->mID, 1));
  };
  const int32_t code = Send(M("/s_new", "pauser", 1000, 0, 0));
  // Cleared before the assertion on the code, because a failing ASSERT returns from the test at
  // once and would leave the hook pointing at dead locals.
  CtorHook() = nullptr;
  ASSERT_EQ(code, 0);
  EXPECT_EQ(runCode, 0);
  ExpectReplies({});
  // Drops whatever was logged while the synth was being made, so the emptiness check further down
  // speaks only of the time after it was built.
  ProbeLog().clear();
  // One "/n_go" and one "/n_off", with no "/n_on" between or after them: the early "/n_run"
  // succeeded but neither resumed the synth nor announced that it had.
  EXPECT_EQ(Notes(), (std::vector<std::string>{"/n_go 1000 0 -1 -1 0", "/n_off 1000 0 -1 -1 0"}));
  Graph* synth = Synth(1000);
  ASSERT_NE(synth, nullptr);
  EXPECT_EQ(synth->mCalcFunc, &Node_NullCalc);  // paused, its units built
  EXPECT_TRUE(ProbeLog().empty());

  ASSERT_EQ(Send(M("/n_run", 1000, 1)), 0);
  EXPECT_EQ(Notes(), (std::vector<std::string>{"/n_on 1000 0 -1 -1 0"}));
  // A single entry shows that the resumed synth was calculated once, where the paused one had
  // logged nothing.
  EXPECT_EQ(ProbeLog(), (std::vector<int32_t>{1000}));
  EXPECT_EQ(synth->mCalcFunc, &Graph_Tick);
}

// --- Controls ------------------------------------------------------------------

struct ControlCase {
  const char* what;
  // Sent in order to a freshly built tree. A row with several messages tests how a later command
  // acts on what an earlier one left, such as a value ending a mapping.
  std::vector<std::string> messages;
  const char* controls1000;  // freq amp pair0 pair1 unnamed
};

// The controls of "ctl" with their names listed out of control order: each
// name still covers the controls from its own up to the next name's.
SynthDefBuilder ShuffledNamesDef() {
  // Has the same five defaults as "ctl", but here control 4 has a name as well. In control order
  // "pair" covers 2 and 3, because the next name starts at 4, and "amp" covers only 1. Measuring
  // to the next name in the list would go wrong, since "pair" is followed there by "freq" at 0.
  SynthDefBuilder def("shuffled");
  for (float v : {440.f, 0.5f, 1.f, 2.f, 7.f}) def.addControl(v);
  def.addParamName("last", 4);
  def.addParamName("pair", 2);
  def.addParamName("freq", 0);
  def.addParamName("amp", 1);
  def.addUnit("NodesProbe", Rate::Control, {}, 0);
  return def;
}

TEST_F(NodeCommandsTest, ControlSettingAndMappingTable) {
  using osc::BeginArray;
  using osc::EndArray;
  // Installed once, ahead of the loop; the rows that use it rely on the definition still being
  // there after BuildTree has run again.
  ASSERT_NE(InstallDef(world, ShuffledNamesDef().bytes(2), "shuffled"), nullptr);
  // Synth 1000 made again from "shuffled".
  const std::string freeIt = M("/n_free", 1000), shuffled = M("/s_new", "shuffled", 1000, 0, 1);
  // Runs are clipped to the controls that exist. Filling 7 from index -2 covers -2 to 4 and so
  // sets all five, while a count of 2147483647 from the lowest int ends at -2 and sets none. That
  // lowest int is written as a subtraction because 2147483648 does not fit an int literal. A
  // mapped run gives each control the next bus, and negative buses unmap: 4 controls from bus -2
  // leave 0 and 1 unmapped and put 2 and 3 on c0 and c1. Buses past the end, 64 for control and 32
  // for audio, change nothing.
  const ControlCase cases[] = {
      {"defaults", {}, "440 0.5 1 2 7"},
      {"n_set by index, then a name with an array; trailing control without value",
       {M("/n_set", 1000, 1, 0.25f, "pair", BeginArray, 3.f, 4.f, EndArray, "freq")},
       "440 0.25 3 4 7"},
      {"n_set int and double values", {M("/n_set", 1000, "freq", 300, 4, 9.5)}, "300 0.5 1 2 9.5"},
      {"n_set maps with c7, a later value ends the mapping",
       {M("/n_set", 1000, "amp", "c7", "freq", "a3"), M("/n_set", 1000, "freq", 10.f)},
       "10 c7 1 2 7"},
      {"n_set array element of another letter takes no control",
       {M("/n_set", 1000, "pair", BeginArray, 5.f, "zz", 6.f, EndArray)},
       "440 0.5 5 6 7"},
      {"n_set array past the controls", {M("/n_set", 1000, 3, BeginArray, 8.f, 9.f, 10.f, EndArray)}, "440 0.5 1 8 9"},
      {"n_set an array left open ends with the tags", {M("/n_set", 1000, 2, BeginArray, 8.f, 9.f)}, "440 0.5 8 9 7"},
      {"n_set a negative index", {M("/n_set", 1000, -1, 3.f)}, "440 0.5 1 2 7"},
      {"n_setn: a string of another letter takes its control",
       {M("/n_setn", 1000, 0, 3, 1.f, "zz", 3.f)},
       "1 0.5 3 2 7"},
      {"n_setn with fewer values than the count", {M("/n_setn", 1000, 3, 4, 11.f, 12.f)}, "440 0.5 1 11 12"},
      {"n_setn count 0 sets nothing", {M("/n_setn", 1000, 0, 0, 5.f)}, "440 0.5 1 2 7"},
      {"n_setn mapping strings", {M("/n_setn", 1000, 0, 2, "c3", "a4")}, "c3 a4 1 2 7"},
      {"n_fill with a mapping", {M("/n_fill", 1000, 0, 4, 0.25f, "c10")}, "c10 c11 c12 c13 7"},
      {"n_fill by name stays within the name", {M("/n_fill", 1000, "pair", 4, 0.25f, "c10")}, "440 0.5 c10 c11 7"},
      {"n_fill with c alone", {M("/n_fill", 1000, 0, 3, 0.5f, "c")}, "0.5 c0 c1 2 7"},
      {"n_fill other string ignored", {M("/n_fill", 1000, 1, 2, 0.75f, "q9", 4, 1, 6.f)}, "440 0.75 0.75 2 6"},
      {"n_fill a huge count costs only the controls", {M("/n_fill", 1000, 0, 2147483647, 1.f)}, "1 1 1 1 1"},
      {"n_fill from a negative index", {M("/n_fill", 1000, -2, 7, 2.f, -2147483647 - 1, 2147483647, 3.f)}, "2 2 2 2 2"},
      {"n_map", {M("/n_map", 1000, "amp", 5, 4, 7)}, "440 c5 1 2 c7"},
      {"n_map -1 unmaps", {M("/n_map", 1000, 1, 5), M("/n_map", 1000, 1, -1)}, "440 0.5 1 2 7"},
      {"n_map past the last bus changes nothing", {M("/n_map", 1000, 1, 64, 2, 2147483647)}, "440 0.5 1 2 7"},
      {"n_mapa", {M("/n_mapa", 1000, 0, 3, "pair", 31)}, "a3 0.5 a31 2 7"},
      {"n_mapa past the last audio bus", {M("/n_mapa", 1000, 0, 32)}, "440 0.5 1 2 7"},
      {"n_mapn", {M("/n_mapn", 1000, 0, 5, 3)}, "c5 c6 c7 2 7"},
      {"n_mapn bus -1 unmaps the run", {M("/n_mapn", 1000, 0, 5, 5), M("/n_mapn", 1000, 1, -1, 3)}, "c5 0.5 1 2 c9"},
      {"n_mapn count 0 does nothing", {M("/n_mapn", 1000, 0, 5, 0)}, "440 0.5 1 2 7"},
      {"n_mapn negative bus start unmaps below 0",
       {M("/n_map", 1000, 0, 9), M("/n_mapn", 1000, 0, -2, 4)},
       "440 0.5 c0 c1 7"},
      {"n_mapn near the top of the bus numbers", {M("/n_mapn", 1000, 0, 2147483646, 3)}, "440 0.5 1 2 7"},
      {"n_mapan by name", {M("/n_mapan", 1000, "pair", 2, 2)}, "440 0.5 a2 a3 7"},
      {"group 1 sets every synth below it", {M("/n_set", 1, "freq", 100.f)}, "100 0.5 1 2 7"},
      {"names listed out of control order: each sets its own controls",
       {freeIt, shuffled,
        M("/n_set", 1000, "last", 70.f, "pair", BeginArray, 30.f, 40.f, EndArray, "freq", 10.f, "amp", 20.f)},
       "10 20 30 40 70"},
      {"names listed out of control order: n_fill by name stays within the name",
       {freeIt, shuffled, M("/n_fill", 1000, "amp", 4, 9.f)},
       "440 9 1 2 7"},
      {"unknown names are skipped",
       {M("/n_set", 1000, "nope", 1.f, "a_name_longer_than_thirty_one_chars", 2.f)},
       "440 0.5 1 2 7"},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.what);
    BuildTree();
    // Unknown names, indices out of range, short value lists and unusable buses are passed over
    // rather than reported, so every message in the table has to return 0.
    for (const std::string& m : c.messages) EXPECT_EQ(Send(m), 0) << Describe(m);
    ExpectReplies({});
    EXPECT_EQ(Controls(1000), c.controls1000);
  }
  // The group command reached the other synths too.
  BuildTree();
  // Synth 1003 is not a direct child of group 2 but sits in group 3 inside it, so this shows the
  // command descending through nested groups while leaving group 1 alone.
  Send(M("/n_set", 2, "amp", 0.125f));
  EXPECT_EQ(Controls(1003), "440 0.125 1 2 7");
  EXPECT_EQ(Controls(1000), "440 0.5 1 2 7");
}

TEST_F(NodeCommandsTest, ControlCommandsCheckOnlyTheirNode) {
  const char* const commands[] = {"/n_set", "/n_setn", "/n_fill", "/n_map", "/n_mapa", "/n_mapn", "/n_mapan"};
  BuildTree();
  for (const char* cmd : commands) {
    SCOPED_TRACE(cmd);
    // 4242 is in no tree built here. The same three numbers follow it for all seven commands,
    // since the lookup of the node fails whatever the rest would mean.
    EXPECT_EQ(Send(M(cmd, 4242, 0, 1, 2)), 2);
    ExpectReplies({Fail(cmd, "Node 4242 not found")});
  }
  EXPECT_EQ(Controls(1000), "440 0.5 1 2 7");
}

TEST_F(NodeCommandsTest, ArrayWhoseTagsOutrunTheData) {
  // ",ii[fff": the node, the index, one element; two more elements have tags
  // but no data. The array ends where the data end.
  BuildTree();
  // The explicit length of 16 keeps the embedded zero bytes; without it the string would end after
  // "/n_set". Address and tags take 8 bytes each, and the bracket has a tag but no data, so the
  // three 4-byte values are the node, the index and one float.
  const std::string msg =
      std::string("/n_set\0\0,ii[fff\0", 16) + BigEndian32(1000) + BigEndian32(2) + BigEndian32(0x3FC00000);  // 1.5f
  EXPECT_EQ(Send(msg), 0);
  // Only control 2 changes, to 1.5. Control 3 keeps its 2 because the second "f" has nothing left
  // to read.
  EXPECT_EQ(Controls(1000), "440 0.5 1.5 2 7");
}

// --- A synth reading a mapped control -------------------------------------------

std::vector<float>& ReadLog() {
  // One log shared by the unit's calculation function and the test, living as long as the process,
  // so the test has to clear it before counting entries.
  static std::vector<float> log;
  return log;
}

// Records only the first sample of the first input, one entry for each calculation of the unit.
void BusReader_next(Unit* unit, int32_t) { ReadLog().push_back(unit->mInBuf[0][0]); }
void BusReader_Ctor(Unit* unit) { unit->mCalcFunc = BusReader_next; }

TEST_F(NodeCommandsTest, SynthReadsTheControlBusItIsMappedTo) {
  // Registered the way a unit family registers.
  PluginInterface* table = PluginInterface_Get();
  ASSERT_TRUE(table->registerUnit("BusReader", sizeof(Unit), BusReader_Ctor, nullptr, 0));
  SynthDefBuilder def("reader");
  def.addControl("freq", 440.f);
  def.controlUnit("NodesControl");
  // Its input is wired to control 0, "freq", so what the unit logs is the value the synth sees,
  // whether set directly or read from a bus.
  def.addUnit("BusReader", Rate::Control, {def.control(0)}, 0);
  ASSERT_NE(InstallDef(world, def.bytes(2), "reader"), nullptr);

  ASSERT_EQ(Send(M("/s_new", "reader", 2000, 0, 0)), 0);
  // Discards anything logged while the synth was being made, leaving exactly one entry for each
  // RunBlock below.
  ReadLog().clear();
  RunBlock();
  ASSERT_EQ(Send(M("/c_set", 5, 0.75f)), 0);
  ASSERT_EQ(Send(M("/n_map", 2000, "freq", 5)), 0);
  RunBlock();
  // The mapping is not repeated: the new bus value must show up in the next block by itself, which
  // proves the bus is read again each time and not copied when mapped.
  ASSERT_EQ(Send(M("/c_set", 5, 0.125f)), 0);
  RunBlock();
  // Fills buses 4, 5 and 6, so the mapped bus 5 is reached from the middle of a run.
  ASSERT_EQ(Send(M("/c_fill", 4, 3, -1.f)), 0);
  RunBlock();
  // Setting a value ends the mapping, so the next block reads 3 and no longer the -1 still on bus
  // 5.
  ASSERT_EQ(Send(M("/n_set", 2000, "freq", 3.f)), 0);
  RunBlock();
  ASSERT_EQ(Send(M("/n_mapa", 2000, 0, 10)), 0);
  // Audio buses lie one after another, mBlockSize samples each, so this index is the first sample
  // of bus 10, the only one the reader looks at.
  world->mAudioBuses[10 * world->mBlockSize] = 0.5f;  // what a bus written before the synth holds
  RunBlock();
  EXPECT_EQ(ReadLog(), (std::vector<float>{440.f, 0.75f, 0.125f, -1.f, 3.f, 0.5f}));
}

}  // namespace
}  // namespace orvane::test
