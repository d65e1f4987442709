// Done actions that a unit requests about its own synth, on a small tree
// whose neighbours of the synth are synths in one layout and groups in the
// other; and synths that end themselves while they are constructed.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node_test_support.h"

namespace orvane {
namespace {

using test::AddGroup;
using test::AddSynth;
using test::InstallDef;
using test::InstallProbeDef;
using test::NodeWorldTest;
using test::ProbeLog;

// The tree with "~" after every paused node.
std::string StateText(const Node* node) {
  std::string s = std::to_string(node->mID);
  // A node counts as paused when its calc function is Node_NullCalc. The mark goes before the
  // bracket, so a paused group reads "1002~[1003 1004[1005]]".
  if (node->mCalcFunc == &Node_NullCalc) s += "~";
  // Returning here for synths is what makes the casts to Group below valid.
  if (!node->mIsGroup) return s;
  s += "[";
  for (const Node* c = static_cast<const Group*>(node)->mHead; c; c = c->mNext) {
    // The space goes before every child but the head, so a group without children reads "1002[]".
    if (c != static_cast<const Group*>(node)->mHead) s += " ";
    s += StateText(c);
  }
  return s + "]";
}

std::set<int32_t> IdsBelow(const Node* node) {
  std::vector<Node*> nodes;
  // CollectNodes takes a mutable node; the nodes are only read here, so casting const away changes
  // nothing in the tree.
  test::CollectNodes(const_cast<Node*>(node), nodes);
  std::set<int32_t> ids;
  for (Node* n : nodes) ids.insert(n->mID);
  return ids;
}

class DoneActions : public NodeWorldTest {
 protected:
  void SetUp() override {
    NodeWorldTest::SetUp();
    probe = InstallProbeDef(world);
    // The tests set these controls by index, so their order matters: 0 is "action", 1 is "trig".
    test::SynthDefBuilder b("done");
    b.addControl("action", 0.f);
    b.addControl("trig", 0.f);
    b.controlUnit("NodesControl");
    b.addUnit("NodesDone", test::Rate::Control, {b.control(0), b.control(1)}, 0);
    done = InstallDef(world, b.bytes(2), "done");
    // A fatal failure in SetUp keeps the test body from running, so the tests can use both
    // definitions unchecked.
    ASSERT_NE(probe, nullptr);
    ASSERT_NE(done, nullptr);
  }

  // 0[100[1012 1001 2000 1010 1013] 1011]
  Graph* SynthNeighbours() {
    Group* g = AddGroup(world, 100, kAddToTail, world->mTopGroup);
    AddSynth(world, probe, 1011, kAddToTail, world->mTopGroup);
    // Two synths on either side of 2000 tell an action on the neighbour from one on everything
    // that way: action 3 takes 1001 and leaves 1012, action 7 takes both.
    for (int32_t id : {1012, 1001}) AddSynth(world, probe, id, kAddToTail, g);
    Graph* s = AddSynth(world, done, 2000, kAddToTail, g);
    for (int32_t id : {1010, 1013}) AddSynth(world, probe, id, kAddToTail, g);
    return s;
  }

  // 0[100[1001 1002[1003 1004[1005]] 2000 1006[1007 1008[1009]] 1010] 1011]
  Graph* GroupNeighbours() {
    Group* g = AddGroup(world, 100, kAddToTail, world->mTopGroup);
    AddSynth(world, probe, 1011, kAddToTail, world->mTopGroup);
    AddSynth(world, probe, 1001, kAddToTail, g);
    // The nested groups tell emptying a group from freeing only the synths in it: action 5 leaves
    // "1002[]", action 11 leaves "1002[1004[]]".
    Nest(g, 1002);
    Graph* s = AddSynth(world, done, 2000, kAddToTail, g);
    Nest(g, 1006);
    AddSynth(world, probe, 1010, kAddToTail, g);
    return s;
  }

  // id[id+1 id+2[id+3]] at the tail of g
  void Nest(Group* g, int32_t id) {
    // One call uses four consecutive ids, so calls need starting ids at least 4 apart: 1002 takes
    // 1002 to 1005, 1006 takes 1006 to 1009.
    Group* outer = AddGroup(world, id, kAddToTail, g);
    AddSynth(world, probe, id + 1, kAddToTail, outer);
    Group* inner = AddGroup(world, id + 2, kAddToTail, outer);
    AddSynth(world, probe, id + 3, kAddToTail, inner);
  }

  GraphDef* probe = nullptr;
  GraphDef* done = nullptr;
};

struct DoneCase {
  int32_t action;
  bool groups;          // the neighbours of the synth are groups
  bool pauseFollowing;  // the following node is paused beforehand
  const char* after;    // the tree two blocks after the request
};

TEST_F(DoneActions, EachActionOnASmallTree) {
  // Actions 0 to 15 each have a row; 16 and -3 lie outside that range and must leave the tree as 0
  // does, with 2000 still running.
  const std::vector<DoneCase> cases = {
      {0, false, false, "0[100[1012 1001 2000 1010 1013] 1011]"},
      {1, false, false, "0[100[1012 1001 2000~ 1010 1013] 1011]"},
      {2, false, false, "0[100[1012 1001 1010 1013] 1011]"},
      {3, false, false, "0[100[1012 1010 1013] 1011]"},
      {3, true, false, "0[100[1001 1006[1007 1008[1009]] 1010] 1011]"},
      {4, false, false, "0[100[1012 1001 1013] 1011]"},
      {4, true, false, "0[100[1001 1002[1003 1004[1005]] 1010] 1011]"},
      {5, false, false, "0[100[1012 1010 1013] 1011]"},
      {5, true, false, "0[100[1001 1002[] 1006[1007 1008[1009]] 1010] 1011]"},
      {6, false, false, "0[100[1012 1001 1013] 1011]"},
      {6, true, false, "0[100[1001 1002[1003 1004[1005]] 1006[] 1010] 1011]"},
      {7, false, false, "0[100[1010 1013] 1011]"},
      {8, false, false, "0[100[1012 1001] 1011]"},
      {9, false, false, "0[100[1012 1001~ 1010 1013] 1011]"},
      {9, true, false, "0[100[1001 1002~[1003 1004[1005]] 1006[1007 1008[1009]] 1010] 1011]"},
      {10, false, false, "0[100[1012 1001 1010~ 1013] 1011]"},
      {11, false, false, "0[100[1012 1010 1013] 1011]"},
      {11, true, false, "0[100[1001 1002[1004[]] 1006[1007 1008[1009]] 1010] 1011]"},
      {12, false, false, "0[100[1012 1001 1013] 1011]"},
      {12, true, false, "0[100[1001 1002[1003 1004[1005]] 1006[1008[]] 1010] 1011]"},
      {13, false, false, "0[100[] 1011]"},
      {14, true, false, "0[1011]"},
      {15, false, false, "0[100[1012 1001 1010 1013] 1011]"},
      {15, false, true, "0[100[1012 1001 1010 1013] 1011]"},
      {15, true, true, "0[100[1001 1002[1003 1004[1005]] 1006[1007 1008[1009]] 1010] 1011]"},
      {16, false, false, "0[100[1012 1001 2000 1010 1013] 1011]"},
      {-3, false, false, "0[100[1012 1001 2000 1010 1013] 1011]"},
  };
  for (const DoneCase& c : cases) {
    SCOPED_TRACE("action " + std::to_string(c.action) + (c.groups ? " between groups" : " between synths") +
                 (c.pauseFollowing ? ", following paused" : ""));
    // Every case builds its tree from the same ids, so the nodes of the case before must go first.
    Group_FreeChildren(world->mTopGroup);
    test::ResetMirror(world);
    // The notices of this block are dropped, so that the ends of the previous case are not counted
    // in this one.
    Block();
    Graph* s = c.groups ? GroupNeighbours() : SynthNeighbours();
    // Taken before the request, since most actions free s and its mNext could not be read
    // afterwards.
    Node* following = s->mNext;
    if (c.pauseFollowing) Node_SetRunning(following, 0);
    // Drops the notices of the setup. With pauseFollowing that includes the pause made just above,
    // which would otherwise break the count of 0 "/n_off" expected for action 15.
    Block();
    const std::set<int32_t> before = IdsBelow(world->mTopGroup);

    // No block runs between these two calls, so the unit finds the action already in place when it
    // first sees "trig" at 1.
    Graph_SetControl(s, 0, static_cast<float>(c.action));
    Graph_SetControl(s, 1, 1.f);
    std::vector<std::string> notices = Block();
    // The notices of both blocks are pooled, so a change counts whichever of the two reports it.
    for (const std::string& n : Block()) notices.push_back(n);
    EXPECT_EQ(StateText(world->mTopGroup), c.after);
    test::ExpectMirrorMatchesTree(world);

    // Every node that went reported its end once, every pause and resume its change.
    const std::set<int32_t> after = IdsBelow(world->mTopGroup);
    for (int32_t id : before) {
      // The trailing space keeps id 100 from also matching the ends of 1001 or 1012.
      const std::string end = "/n_end " + std::to_string(id) + " ";
      const auto ends =
          std::count_if(notices.begin(), notices.end(), [&](const std::string& n) { return n.rfind(end, 0) == 0; });
      // With action 3 between synths, 1001 and 2000 are missing from the tree afterwards and owe
      // one end each; 1012 is still there and owes none.
      EXPECT_EQ(ends, after.count(id) ? 0 : 1) << "node " << id;
    }
    const auto offs =
        std::count_if(notices.begin(), notices.end(), [](const std::string& n) { return n.rfind("/n_off ", 0) == 0; });
    const auto ons =
        std::count_if(notices.begin(), notices.end(), [](const std::string& n) { return n.rfind("/n_on ", 0) == 0; });
    // Pausing a group gives one notice for the group and none for what it holds: action 9 on 1002
    // expects 1, not 4.
    EXPECT_EQ(offs, c.action == 1 || c.action == 9 || c.action == 10 ? 1 : 0);
    EXPECT_EQ(ons, c.action == 15 && c.pauseFollowing ? 1 : 0);
    if (c.action == 15 && c.pauseFollowing) {
      // Reading following is valid here because action 15 frees only 2000 itself.
      EXPECT_NE(following->mCalcFunc, &Node_NullCalc);
    }
  }
}

TEST_F(DoneActions, FreeingTheGroupOfASynthInTheRootGroupFreesTheSynth) {
  AddSynth(world, probe, 1000, kAddToTail, world->mTopGroup);
  Graph* s = AddSynth(world, done, 2000, kAddToTail, world->mTopGroup);
  AddSynth(world, probe, 1001, kAddToTail, world->mTopGroup);
  // Action 14 removed the whole of group 100 in the table above; here the enclosing group is the
  // root, which stays, as do the synths beside 2000.
  Graph_SetControl(s, 0, 14.f);
  Graph_SetControl(s, 1, 1.f);
  Block();
  Block();
  EXPECT_EQ(StateText(world->mTopGroup), "0[1000 1001]");
  // Cleared so that the log holds only the runs of the next block.
  ProbeLog().clear();
  Block();
  EXPECT_EQ(ProbeLog(), (std::vector<int32_t>{1000, 1001}));  // the root group still runs its children
}

TEST_F(DoneActions, SynthsThatEndWhileTheyAreConstructed) {
  for (const char* unit : {"NodesEndAtOnce", "NodesFreeSelf"}) {
    SCOPED_TRACE(unit);
    test::SynthDefBuilder b(std::string("end_") + unit);
    b.addUnit(unit, test::Rate::Control, {}, 0);
    GraphDef* def = InstallDef(world, b.bytes(2), b.name());
    ASSERT_NE(def, nullptr);
    Graph* s = nullptr;
    ASSERT_EQ(Graph_New(world, def, 3000, nullptr, true, &s), 0);
    ASSERT_TRUE(Node_Place(s, kAddToTail, world->mTopGroup));
    // Posted before the units are constructed, so that "/n_go" comes ahead of "/n_end" although
    // the synth ends during construction.
    Node_PostEvent(s, kNodeEvent_Go);
    EXPECT_FALSE(Graph_ConstructUnits(s));
    EXPECT_EQ(World_FindNode(world, 3000), s);  // it frees itself when it first runs
    EXPECT_EQ(Block(), (std::vector<std::string>{"/n_go 3000 0 -1 -1 0", "/n_end 3000 0 -1 -1 0"}));
    // The id must be free again, as the second unit's pass creates its synth as 3000 too.
    EXPECT_EQ(World_FindNode(world, 3000), nullptr);
    test::ExpectMirrorMatchesTree(world);
  }
}

}  // namespace
}  // namespace orvane
