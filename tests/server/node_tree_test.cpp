// The node tree: groups and synths placed with every add action, moved, given
// hidden IDs and freed, with the node-tree mirror checked against the tree
// after every change; placements that cannot be made; the tree description
// of "/g_queryTree.reply"; traces and dumps.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node_test_support.h"

namespace orvane {
namespace {

using test::AddGroup;
using test::AddSynth;
using test::ExpectMirrorMatchesTree;
using test::InstallProbeDef;
using test::NodeWorldTest;
using test::ProbeLog;
using test::TreeText;

// These tests call the node functions directly on a world and compare the outcome as text:
// TreeText for the links, Block() for the notifications, TakeLog() for printed lines. Trees are
// built with AddGroup and AddSynth, which check, create, place and announce a node. Notices are
// collected by running a block, so a test that has built its tree calls Block() once to discard
// the setup's notices before it checks those of the change under test. The fixture adds nothing to
// NodeWorldTest except the name the tests are grouped under.
class NodeTree : public NodeWorldTest {};

// One change and what must follow from it. The steps are cumulative: each starts from the tree the
// one before it left, so inserting or reordering a step alters the expectations after it.
struct TreeStep {
  const char* what;
  std::function<void()> change;
  const char* tree;                  // the tree afterwards
  // Compared as a whole list, so a missing, extra or reordered notice fails the step.
  std::vector<std::string> notices;  // what the next block sends
};

TEST_F(NodeTree, EveryAddActionMoveAndFreeKeepsTheMirrorInStep) {
  GraphDef* probe = InstallProbeDef(world);
  ASSERT_NE(probe, nullptr);
  Group* root = world->mTopGroup;
  // Looks the node up when a step runs, not when the table is built: at that point nodes such as 1
  // and 1000 do not exist yet.
  auto node = [&](int32_t id) { return World_FindNode(world, id); };
  // Placing a node does not announce it, so the move event is posted separately, after the
  // placement, when the links it reports are the new ones.
  auto move = [&](int32_t id, int32_t action, int32_t target) {
    ASSERT_TRUE(Node_Place(node(id), action, node(target)));
    Node_PostEvent(node(id), kNodeEvent_Move);
  };

  // A notice reads: ID, parent, previous, next, 1 for a group or 0 for a synth, and for a group
  // also its first and last child; -1 means none. So "/n_move 2 0 -1 1 1 1003 1000" is group 2 in
  // group 0, first there, followed by 1, holding 1003 to 1000. A node replaced or freed along with
  // its group reports no links, as 1002 does, while group 1, freed by itself, still reports parent
  // 0 and previous 2. The synth with hidden ID -16 goes with group 1 without a notice.
  const std::vector<TreeStep> steps = {
      {"group 1 at the head of 0",
       [&] { AddGroup(world, 1, kAddToHead, root); },
       "0[1[]]",
       {"/n_go 1 0 -1 -1 1 -1 -1"}},
      {"synth 1000 at the head of 1",
       [&] { AddSynth(world, probe, 1000, kAddToHead, node(1)); },
       "0[1[1000]]",
       {"/n_go 1000 1 -1 -1 0"}},
      {"synth 1001 at the tail of 1",
       [&] { AddSynth(world, probe, 1001, kAddToTail, node(1)); },
       "0[1[1000 1001]]",
       {"/n_go 1001 1 1000 -1 0"}},
      {"synth 1002 before 1001",
       [&] { AddSynth(world, probe, 1002, kAddBefore, node(1001)); },
       "0[1[1000 1002 1001]]",
       {"/n_go 1002 1 1000 1001 0"}},
      {"group 2 after 1",
       [&] { AddGroup(world, 2, kAddAfter, node(1)); },
       "0[1[1000 1002 1001] 2[]]",
       {"/n_go 2 0 1 -1 1 -1 -1"}},
      {"synth 1003 at the tail of 2",
       [&] { AddSynth(world, probe, 1003, kAddToTail, node(2)); },
       "0[1[1000 1002 1001] 2[1003]]",
       {"/n_go 1003 2 -1 -1 0"}},
      {"synth 1004 replaces 1002",
       [&] { AddSynth(world, probe, 1004, kAddReplace, node(1002)); },
       "0[1[1000 1004 1001] 2[1003]]",
       {"/n_end 1002 -1 -1 -1 0", "/n_go 1004 1 1000 1001 0"}},
      {"1000 moves to the tail of 2",
       [&] { move(1000, kAddToTail, 2); },
       "0[1[1004 1001] 2[1003 1000]]",
       {"/n_move 1000 2 1003 -1 0"}},
      {"group 2 moves before 1",
       [&] { move(2, kAddBefore, 1); },
       "0[2[1003 1000] 1[1004 1001]]",
       {"/n_move 2 0 -1 1 1 1003 1000"}},
      {"1001 gets a hidden ID",
       [&] { EXPECT_TRUE(Node_RemoveID(node(1001))); },
       "0[2[1003 1000] 1[1004 -16]]",
       {"/n_end 1001 1 1004 -1 0"}},
      {"group 3 at the head of 1",
       [&] { AddGroup(world, 3, kAddToHead, node(1)); },
       "0[2[1003 1000] 1[3[] 1004 -16]]",
       {"/n_go 3 1 -1 1004 1 -1 -1"}},
      {"1004 moves into 3 after nothing: head of 3",
       [&] { move(1004, kAddToHead, 3); },
       "0[2[1003 1000] 1[3[1004] -16]]",
       {"/n_move 1004 3 -1 -1 0"}},
      {"group 1 is freed with its subtree",
       [&] { Node_Delete(node(1)); },
       "0[2[1003 1000]]",
       {"/n_end 1004 -1 -1 -1 0", "/n_end 3 -1 -1 -1 1 -1 -1", "/n_end 1 0 2 -1 1 -1 -1"}},
      {"deep free of 0 keeps the groups",
       [&] { Group_DeepFree(root); },
       "0[2[]]",
       {"/n_end 1003 -1 -1 -1 0", "/n_end 1000 -1 -1 -1 0"}},
      {"free all of 0", [&] { Group_FreeChildren(root); }, "0[]", {"/n_end 2 -1 -1 -1 1 -1 -1"}},
  };

  for (const TreeStep& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Tree and mirror are checked before the block runs: both must be right as soon as the call
    // returns, not after the next computation. Block() then takes the notices, leaving none for
    // the following step.
    EXPECT_EQ(TreeText(root), step.tree);
    ExpectMirrorMatchesTree(world);
    EXPECT_EQ(Block(), step.notices);
  }
  // The root group counts itself, so an empty tree has one group.
  EXPECT_EQ(world->mNumGroups, 1u);
  EXPECT_EQ(world->mNumGraphs, 0u);
}

// The tree becomes 0[13 1[11 14] 2[10] 12], and one block computes it depth first: 13, 11, 10, 12.
// The creation order 10 to 14 differs on purpose, so running by age would show. Constructing a
// probe logs nothing.
TEST_F(NodeTree, TheTreeRunsInTreeOrder) {
  GraphDef* probe = InstallProbeDef(world);
  Group* root = world->mTopGroup;
  Group* a = AddGroup(world, 1, kAddToTail, root);
  Group* b = AddGroup(world, 2, kAddToTail, root);
  AddSynth(world, probe, 10, kAddToTail, b);
  AddSynth(world, probe, 11, kAddToHead, a);
  AddSynth(world, probe, 12, kAddAfter, b);
  AddSynth(world, probe, 13, kAddBefore, world->mTopGroup->mHead);
  Graph* paused = AddSynth(world, probe, 14, kAddToTail, a);
  // Paused before its first block, so 14 never reaches the log.
  Node_SetRunning(paused, 0);
  Block();
  EXPECT_EQ(ProbeLog(), (std::vector<int32_t>{13, 11, 10, 12}));
}

// One placement to be refused. The value -1000 can stand for "no such node" because no node in
// this test has that ID.
struct Refusal {
  const char* what;
  int32_t node;  // -1000: a node still to be created
  int32_t action;
  int32_t target;  // -1000: none
};

TEST_F(NodeTree, PlacementThatCannotBeMadeChangesNothing) {
  GraphDef* probe = InstallProbeDef(world);
  Group* root = world->mTopGroup;
  // 0[1[2[3[] 1000]] 1001]
  AddGroup(world, 1, kAddToTail, root);
  AddGroup(world, 2, kAddToTail, World_FindGroup(world, 1));
  AddGroup(world, 3, kAddToTail, World_FindGroup(world, 2));
  AddSynth(world, probe, 1000, kAddToTail, World_FindGroup(world, 2));
  AddSynth(world, probe, 1001, kAddToTail, root);
  // Sends the notices of the setup, so that an empty Block() in the loop proves the refused call
  // announced nothing.
  Block();
  const std::string before = TreeText(root);
  // The tree text cannot show a needless mirror update; the change counter can.
  const uint32_t changes = test::MirrorHeader()->changeCounter.load();

  const std::vector<Refusal> cases = {
      {"group at the head of itself", 1, kAddToHead, 1},
      {"group at the tail of its grandchild", 1, kAddToTail, 3},
      {"group before a synth inside it", 1, kAddBefore, 1000},
      {"group after a group inside it", 1, kAddAfter, 3},
      {"group replacing a node inside it", 1, kAddReplace, 1000},
      {"group 0 into a group", 0, kAddToHead, 1},
      {"before group 0", 1001, kAddBefore, 0},
      {"after group 0", 1001, kAddAfter, 0},
      {"replacing group 0", 1001, kAddReplace, 0},
      {"at the head of a synth", 1001, kAddToHead, 1000},
      {"before itself", 1000, kAddBefore, 1000},
      {"unknown add action", 1001, 5, 1},
      {"no target", 1001, kAddToHead, -1000},
      {"new node before group 0", -1000, kAddBefore, 0},
      {"new node at the tail of a synth", -1000, kAddToTail, 1001},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    Node* target = c.target == -1000 ? nullptr : World_FindNode(world, c.target);
    if (c.node == -1000) {
      EXPECT_FALSE(Node_CanPlace(nullptr, c.action, target));
      // AddGroup asks Node_CanPlace before it creates anything, so ID 50 stays free and every row
      // for a new node can use it again.
      EXPECT_EQ(AddGroup(world, 50, c.action, target), nullptr);
      EXPECT_EQ(World_FindNode(world, 50), nullptr);
    } else {
      Node* n = World_FindNode(world, c.node);
      EXPECT_FALSE(Node_CanPlace(n, c.action, target));
      EXPECT_FALSE(Node_Place(n, c.action, target));
    }
    EXPECT_EQ(TreeText(root), before);
    EXPECT_EQ(test::MirrorHeader()->changeCounter.load(), changes);
    EXPECT_TRUE(Block().empty());
  }
  // The low-level insertions refuse a cycle as well.
  Group* g1 = World_FindGroup(world, 1);
  Group* g3 = World_FindGroup(world, 3);
  // Unlinking takes group 1 out of the root but leaves its own subtree attached. Group 3 is
  // therefore still inside it, and inserting 1 into 3, or into itself, would close a loop that a
  // walk of the tree never leaves.
  Node_Unlink(g1);
  EXPECT_FALSE(Group_InsertHead(g3, g1));
  EXPECT_FALSE(Group_InsertTail(g1, g1));
  // Group 1 stood before 1001, so the head of the root is its old place and the text matches
  // again.
  EXPECT_TRUE(Group_InsertHead(root, g1));
  EXPECT_EQ(TreeText(root), before);
}

TEST_F(NodeTree, HiddenAndRefusedIds) {
  GraphDef* probe = InstallProbeDef(world);
  Group* root = world->mTopGroup;
  EXPECT_EQ(World_FindNode(world, -1), root);  // the root was created last so far
  std::vector<int32_t> ids;
  // Asking for ID -1 draws a hidden ID. mHiddenNodeId holds the last one drawn and each draw goes
  // 8 lower: from -8 come -16, -24 and -32.
  for (int i = 0; i < 3; ++i) ids.push_back(AddSynth(world, probe, -1, kAddToTail, root)->mID);
  EXPECT_EQ(ids, (std::vector<int32_t>{-16, -24, -32}));
  EXPECT_EQ(World_FindNode(world, -1)->mID, -32);
  EXPECT_TRUE(Block().empty());    // hidden nodes announce nothing
  ExpectMirrorMatchesTree(world);  // but are mirrored

  TakeLog();
  Node* n = nullptr;
  // A negative ID other than -1 is reserved and gives 17; 0 belongs to the root group and gives
  // 16, a duplicate.
  EXPECT_EQ(Node_New(world, &probe->mNodeDef, -5, &n), 17);
  EXPECT_EQ(Node_New(world, &probe->mNodeDef, 0, &n), 16);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"[Node_New] ERROR: Reserved node ID: -5",
                                                 "[Node_New] ERROR: Duplicate node ID: 0"}));
  // A hidden ID that comes round again while its holder lives is refused;
  // the sequence wraps from INT32_MIN to -8.
  world->mPrivate->mHiddenNodeId = -8;
  // The draw after -8 is -16, which the first synth of this test still holds.
  EXPECT_EQ(Node_New(world, &probe->mNodeDef, -1, &n), 16);
  world->mPrivate->mHiddenNodeId = INT32_MIN;
  Graph* wrapped = AddSynth(world, probe, -1, kAddToTail, root);
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->mID, -8);
  TakeLog();
  // Such an ID handed to a node that gives up its own deletes that node and
  // says why.
  Graph* renamed = AddSynth(world, probe, 1005, kAddToTail, root);
  ASSERT_NE(renamed, nullptr);
  Block();
  world->mPrivate->mHiddenNodeId = 0;  // the next hidden ID is -8, the wrapped synth's
  EXPECT_FALSE(Node_RemoveID(renamed));
  // The node is looked up by ID because the pointer must not be used after the failed call has
  // deleted it.
  EXPECT_EQ(World_FindNode(world, 1005), nullptr);
  EXPECT_EQ(World_FindNode(world, -8), wrapped);
  EXPECT_EQ(TakeLog(),
            (std::vector<std::string>{"Node_RemoveID: hidden ID -8 is still held by another node; node 1005 deleted"}));
  // The notice carries the old ID and the place it had: in group 0, after the wrapped synth -8,
  // last in the group.
  EXPECT_EQ(Block(), (std::vector<std::string>{"/n_end 1005 0 -8 -1 0"}));
  ExpectMirrorMatchesTree(world);

  // The root group can be neither ended nor given another ID.
  Node_MarkEnded(root);
  EXPECT_TRUE(Node_RemoveID(root));
  // A mark to end takes effect when the node is next computed, so a block has to run before the
  // root can be said to have survived it.
  Block();
  EXPECT_EQ(root->mCalcFunc, &Group_Tick);
  EXPECT_EQ(World_FindNode(world, 0), root);
}

TEST_F(NodeTree, PausingAndResuming) {
  GraphDef* probe = InstallProbeDef(world);
  Graph* s = AddSynth(world, probe, 1000, kAddToTail, world->mTopGroup);
  Block();
  Node_SetRunning(s, 0);
  // The second call finds the state already set and sends nothing: one "/n_off" here, and likewise
  // one "/n_on" below.
  Node_SetRunning(s, 0);
  EXPECT_EQ(Block(), (std::vector<std::string>{"/n_off 1000 0 -1 -1 0"}));
  Node_SetRunning(s, 1);
  Node_SetRunning(s, 1);
  EXPECT_EQ(Block(), (std::vector<std::string>{"/n_on 1000 0 -1 -1 0"}));
  // Pausing an ended node cancels its end.
  Node_MarkEnded(s);
  // The pause comes before the block that would have carried out the end, and leaves Node_NullCalc
  // as the calc function, so the synth stays in the tree.
  Node_SetRunning(s, 0);
  Block();
  EXPECT_EQ(World_FindNode(world, 1000), s);
  EXPECT_EQ(s->mCalcFunc, &Node_NullCalc);
}

// --- "/g_queryTree.reply" ----------------------------------------------------

struct WrittenTree {
  std::string tags;
  // args[i] is the text of the argument whose type is tags[i].
  std::vector<std::string> args;
};

// Decodes what the writer put into the two areas.
WrittenTree Decode(const char* tags, const char* tagsEnd, const char* data) {
  WrittenTree out;
  // The tags decide how far data is read, so this takes the output of a writer that has not
  // overflowed.
  out.tags.assign(tags, tagsEnd);
  for (char t : out.tags) {
    if (t == 's') {
      std::string s(data);
      out.args.push_back(s);
      // An OSC string is stored with its terminator and padded to a multiple of 4: "c4" takes 4
      // bytes, "probe" and "ctl3" take 8.
      data += (s.size() + 4) & ~size_t{3};
      continue;
    }
    // Numbers are big-endian. Each byte goes through uint8_t first, since a plain char may be
    // signed and would spread its sign over the higher bytes.
    uint32_t v = (uint32_t(uint8_t(data[0])) << 24) | (uint32_t(uint8_t(data[1])) << 16) |
                 (uint32_t(uint8_t(data[2])) << 8) | uint32_t(uint8_t(data[3]));
    data += 4;
    if (t == 'i') {
      out.args.push_back(std::to_string(static_cast<int32_t>(v)));
    } else {
      float f;
      std::memcpy(&f, &v, 4);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%g", static_cast<double>(f));
      out.args.push_back(buf);
    }
  }
  return out;
}

// "ctl3": freq 440 and two unnamed controls, 0.5 and 0.25.
GraphDef* InstallCtl3Def(World* world) {
  test::SynthDefBuilder b("ctl3");
  // Controls are numbered in the order they are added: freq is 0 and the unnamed ones are 1 and 2,
  // the indices the mapping calls use.
  b.addControl("freq", 440.f);
  b.addControl(0.5f);
  b.addControl(0.25f);
  return test::InstallDef(world, b.bytes(2), "ctl3");
}

TEST_F(NodeTree, QueryTreeBodyAndItsRoom) {
  GraphDef* probe = InstallProbeDef(world);
  GraphDef* ctl3 = InstallCtl3Def(world);
  ASSERT_NE(ctl3, nullptr);
  Group* g1 = AddGroup(world, 1, kAddToTail, world->mTopGroup);
  AddGroup(world, 2, kAddToTail, world->mTopGroup);
  AddSynth(world, probe, 1000, kAddToTail, g1);
  Graph* s = AddSynth(world, ctl3, 1001, kAddToTail, g1);
  Graph_MapControlToBus(s, 1, 4);
  Graph_MapControlToAudioBus(s, 2, 2);

  char tags[64];
  char data[256];
  TreeReplyWriter w{tags, tags + sizeof tags, data, data + sizeof data};
  Group_WriteTree(g1, &w);
  WrittenTree plain = Decode(tags, w.mTags, data);
  // The group gives its ID and child count, then each synth its ID, -1 in place of a child count,
  // and its definition name: 2 + 3 + 3 = 8 arguments.
  EXPECT_EQ(plain.tags, "iiiisiis");
  EXPECT_EQ(plain.args, (std::vector<std::string>{"1", "2", "1000", "-1", "probe", "1001", "-1", "ctl3"}));
  // Group_CountReplyArgs adds to the total it is given. The 2 stands for the group's own ID and
  // child count, and the two synths add 6.
  int64_t args = 2;
  Group_CountReplyArgs(g1, &args);
  EXPECT_EQ(args, static_cast<int64_t>(plain.tags.size()));

  w = TreeReplyWriter{tags, tags + sizeof tags, data, data + sizeof data};
  Group_WriteTree(world->mTopGroup, &w);
  EXPECT_EQ(Decode(tags, w.mTags, data).args.back(), "0");  // the empty group 2: id 2, 0 children

  // Writing moves the writer's positions forward, so reusing the areas needs a new writer set to
  // their start.
  w = TreeReplyWriter{tags, tags + sizeof tags, data, data + sizeof data};
  Group_WriteTreeWithControls(g1, &w);
  WrittenTree withControls = Decode(tags, w.mTags, data);
  // Each synth now adds its control count and one pair per control: the name, or the index if it
  // has none, then the value. A mapped control gives its bus as a string instead, "c4" for control
  // bus 4 and "a2" for audio bus 2, hence the last four tags "isis".
  EXPECT_EQ(withControls.tags, "iiiisiiisisfisis");
  EXPECT_EQ(withControls.args, (std::vector<std::string>{"1", "2", "1000", "-1", "probe", "0", "1001", "-1", "ctl3",
                                                         "3", "freq", "440", "1", "c4", "2", "a2"}));

  // Too little room in either area: the writer overflows (the command then
  // answers "buffer overflow"), never a write past it.
  for (size_t tagRoom : {size_t{3}, size_t{14}}) {
    // The data area is ample here, so the tags alone run out: the full reply needs 16.
    std::vector<char> t(tagRoom), d(256);
    TreeReplyWriter small{t.data(), t.data() + t.size(), d.data(), d.data() + d.size()};
    Group_WriteTreeWithControls(g1, &small);
    EXPECT_TRUE(small.mOverflowed) << tagRoom;
    EXPECT_LE(small.mTags, t.data() + t.size());
    EXPECT_LE(small.mData, d.data() + d.size());
  }
  for (size_t dataRoom : {size_t{0}, size_t{10}, size_t{23}}) {
    // The full body needs 40 bytes. With 23, the four numbers before "probe" fill 16 and the
    // padded name needs 8 more, one byte too many; with 10, the third number does not fit; with 0,
    // nothing does.
    std::vector<char> t(64), d(dataRoom);
    TreeReplyWriter small{t.data(), t.data() + t.size(), d.data(), d.data() + d.size()};
    Group_WriteTree(g1, &small);
    EXPECT_TRUE(small.mOverflowed) << dataRoom;
    EXPECT_LE(small.mData, d.data() + d.size());
  }
}

TEST_F(NodeTree, TracesAndDumpsPrintOneLineEach) {
  GraphDef* probe = InstallProbeDef(world);
  GraphDef* ctl3 = InstallCtl3Def(world);
  Group* g1 = AddGroup(world, 1, kAddToTail, world->mTopGroup);
  Group* g2 = AddGroup(world, 2, kAddToTail, g1);
  AddSynth(world, probe, 1000, kAddToTail, g2);
  Graph* s = AddSynth(world, ctl3, 1001, kAddToTail, g1);
  Graph_MapControlToBus(s, 1, 4);
  Graph_MapControlToAudioBus(s, 2, 2);
  Group* paused = AddGroup(world, 3, kAddToTail, g1);
  AddSynth(world, probe, 1002, kAddToTail, paused);
  Node_SetRunning(paused, 0);
  Block();
  TakeLog();

  Group_DumpTreeWithControls(world->mTopGroup);
  Block();
  // Each level indents by three spaces from the dumped group, so group 2 has six here and three in
  // the dump of group 1 below. Paused group 3 is listed without its synth 1002. The unnamed
  // controls follow freq on its line, shown by their buses.
  EXPECT_EQ(TakeLog(),
            (std::vector<std::string>{"NODE TREE Group 0\n", "   1 group\n", "      2 group\n", "         1000 probe\n",
                                      "      1001 ctl3\n", "        freq: 440 c4 a2\n", "      3 group\n",
                                      "END NODE TREE Group 0\n"}));
  // A dump is printed once: after the block the groups are back on their normal calc function, and
  // later blocks print nothing more.
  EXPECT_EQ(world->mTopGroup->mCalcFunc, &Group_Tick);
  EXPECT_EQ(g1->mCalcFunc, &Group_Tick);

  Group_DumpTree(g1);
  Block();
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"NODE TREE Group 1\n", "   2 group\n", "      1000 probe\n",
                                                 "   1001 ctl3\n", "   3 group\n", "END NODE TREE Group 1\n"}));

  Node_ArmTrace(g2);
  Node_ArmTrace(paused);  // a paused group is not armed
  Block();
  // Group 3 is missing because it is paused; the trace of group 2 lists the synth it ran.
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"TRACE Group 2\n", "   1000 probe\n"}));
  EXPECT_EQ(g2->mCalcFunc, &Group_Tick);
}

}  // namespace
}  // namespace orvane
