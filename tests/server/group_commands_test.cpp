// Group commands: creating groups, moving nodes to a group's head or tail,
// emptying groups, dumping and querying a subtree.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_support.h"
#include "server/graph.h"

namespace orvane::test {
namespace {

// 0[1[1000 1001] 2[3[1002]]], synths from "ctl".
const char* const kStartTree = "0[1[1000 1001] 2[3[1002]]]";

class GroupCommandsTest : public TreeCommandsTest {
 protected:
  // Makes the tree from commands, so that a test can set it up anew for each case. "/g_new" takes
  // triples of ID, add action and target: 1 and 2 go to the tail of group 0, and 3 to the head of
  // group 2. "/s_new" has the definition name before the same three fields.
  void BuildTree() {
    TreeCommandsTest::BuildTree({M("/g_new", 1, 1, 0, 2, 1, 0, 3, 0, 2), M("/s_new", "ctl", 1000, 1, 1),
                                 M("/s_new", "ctl", 1001, 1, 1), M("/s_new", "ctl", 1002, 0, 3)},
                                kStartTree);
  }
};

// Add actions 0 to 4 mean head, tail, before, after and replace. Freed children are announced
// before their group, so "/g_freeAll" of 0 ends 1000 and 1001 before 1, and 1002 before 3 and then
// 2. The ID -1 asks for a hidden ID, here -16, while -5 is refused.
TEST_F(GroupCommandsTest, GroupCommandTable) {
  // A case holds the messages, the expected error code, the replies, the notifications and the
  // tree afterwards. "/n_go 12 1 10 1000 1 -1 -1" reads as node 12 in group 1, after 10, before
  // 1000, a group, with no first or last child. The parts of one message are carried out in order,
  // and what is done stays done when a later part fails: IDs 20 and -5 create group 20 and then
  // give 17.
  const TreeCase cases[] = {
      {"g_new three groups, each add action",
       {M("/g_new", 10, 0, 1, 11, 1, 1, 12, 2, 1000, 13, 3, 1001)},
       0,
       {},
       {"/n_go 10 1 -1 1000 1 -1 -1", "/n_go 11 1 1001 -1 1 -1 -1", "/n_go 12 1 10 1000 1 -1 -1",
        "/n_go 13 1 1001 11 1 -1 -1"},
       "0[1[10[] 12[] 1000 1001 13[] 11[]] 2[3[1002]]]"},
      {"p_new is g_new",
       {M("/p_new", 10, 1, 2)},
       0,
       {},
       {"/n_go 10 2 3 -1 1 -1 -1"},
       "0[1[1000 1001] 2[3[1002] 10[]]]"},
      {"g_new -1 makes a hidden group, announced to nobody",
       {M("/g_new", -1, 0, 0)},
       0,
       {},
       {},
       "0[-16[] 1[1000 1001] 2[3[1002]]]"},
      {"g_new of an existing group where it stands: accepted, announced again",
       {M("/g_new", 3, 0, 2)},
       0,
       {},
       {"/n_go 3 2 -1 -1 1 1002 1002"},
       kStartTree},
      {"g_new of an existing group elsewhere",
       {M("/g_new", 3, 0, 1)},
       16,
       {Fail("/g_new", "duplicate node ID")},
       {},
       kStartTree},
      {"g_new 0 is never accepted", {M("/g_new", 0, 0, 0)}, 16, {Fail("/g_new", "duplicate node ID")}, {}, kStartTree},
      {"g_new of a synth's ID", {M("/g_new", 1000, 0, 1)}, 16, {Fail("/g_new", "duplicate node ID")}, {}, kStartTree},
      {"g_new replacing a synth by a group of its ID",
       {M("/g_new", 1000, 4, 1000)},
       0,
       {},
       {"/n_end 1000 1 -1 1001 0", "/n_go 1000 1 -1 1001 1 -1 -1"},
       "0[1[1000[] 1001] 2[3[1002]]]"},
      {"g_new replacing group 0",
       {M("/g_new", 20, 4, 0)},
       18,
       {Fail("/g_new", "can't replace group 0")},
       {},
       kStartTree},
      {"g_new before group 0 is refused before anything is made",
       {M("/g_new", 20, 2, 0)},
       1,
       {Fail("/g_new", "failed")},
       {},
       kStartTree},
      {"g_new add action 5", {M("/g_new", 20, 5, 0)}, 1, {Fail("/g_new", "failed")}, {}, kStartTree},
      {"g_new head of a synth",
       {M("/g_new", 20, 0, 1000)},
       4,
       {Fail("/g_new", "Group 1000 not found")},
       {},
       kStartTree},
      {"g_new after a missing node",
       {M("/g_new", 20, 3, 77)},
       3,
       {Fail("/g_new", "target Node 77 not found")},
       {},
       kStartTree},
      {"g_new negative ID",
       {M("/g_new", 20, 0, 0, -5, 0, 0)},
       17,
       {Fail("/g_new", "negative node IDs are reserved")},
       {"/n_go 20 0 -1 1 1 -1 -1"},
       "0[20[] 1[1000 1001] 2[3[1002]]]"},
      {"g_head of the first child still moves",
       {M("/g_head", 1, 1000)},
       0,
       {},
       {"/n_move 1000 1 -1 1001 0"},
       kStartTree},
      {"g_tail and g_head pairs",
       {M("/g_tail", 3, 1000), M("/g_head", 2, 1001)},
       0,
       {},
       {"/n_move 1000 3 1002 -1 0", "/n_move 1001 2 -1 3 0"},
       "0[1[] 2[1001 3[1002 1000]]]"},
      {"g_head of group 0 moves nothing but is announced",
       {M("/g_head", 1, 0)},
       0,
       {},
       {"/n_move 0 -1 -1 -1 1 1 2"},
       kStartTree},
      {"g_head of a group into its own subtree stays", {M("/g_head", 3, 2)}, 0, {}, {}, kStartTree},
      {"g_head into a synth", {M("/g_head", 1000, 1001)}, 4, {Fail("/g_head", "Group 1000 not found")}, {}, kStartTree},
      {"g_tail of a missing node", {M("/g_tail", 1, 55)}, 2, {Fail("/g_tail", "Node 55 not found")}, {}, kStartTree},
      {"g_freeAll keeps the group",
       {M("/g_freeAll", 1)},
       0,
       {},
       {"/n_end 1000 -1 -1 -1 0", "/n_end 1001 -1 -1 -1 0"},
       "0[1[] 2[3[1002]]]"},
      {"g_freeAll of group 0 keeps group 0",
       {M("/g_freeAll", 0)},
       0,
       {},
       {"/n_end 1000 -1 -1 -1 0", "/n_end 1001 -1 -1 -1 0", "/n_end 1 -1 -1 -1 1 -1 -1", "/n_end 1002 -1 -1 -1 0",
        "/n_end 3 -1 -1 -1 1 -1 -1", "/n_end 2 -1 -1 -1 1 -1 -1"},
       "0[]"},
      {"g_deepFree keeps every group",
       {M("/g_deepFree", 0)},
       0,
       {},
       {"/n_end 1000 -1 -1 -1 0", "/n_end 1001 -1 -1 -1 0", "/n_end 1002 -1 -1 -1 0"},
       "0[1[] 2[3[]]]"},
      {"g_deepFree of a synth",
       {M("/g_deepFree", 2, 1002)},
       4,
       {Fail("/g_deepFree", "Group 1002 not found")},
       {"/n_end 1002 -1 -1 -1 0"},
       "0[1[1000 1001] 2[3[]]]"},
  };
  // Cases change the tree, so each starts from a rebuilt one and none depends on its place in the
  // table.
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.what);
    BuildTree();
    ExpectTreeCase(c);
  }
}

TEST_F(GroupCommandsTest, QueryTreeRepliesForANestedTree) {
  BuildTree();
  // "pair" covers controls 2 and 3, so one is mapped through the name and the other through its
  // index.
  ASSERT_EQ(Send(M("/n_set", 1002, "amp", 0.25f, "pair", "c7", 3, "a4")), 0);
  // The arguments are pairs of group ID and flag, and each pair gets a reply of its own.
  ASSERT_EQ(Send(M("/g_queryTree", 0, 0, 2, 1)), 0);
  // A group gives its ID and its number of children; a synth has -1 in place of the number and
  // then its definition name. With flag 1 the control count follows, then a label and a value for
  // each control. The second control of "pair" has no name of its own, so its label is the index
  // 3, and a mapped control gives its bus as text.
  const std::vector<std::string> expected = {
      M("/g_queryTree.reply", 0,                                  // flag
        0, 2,                                                     // group 0, two children
        1, 2, 1000, -1, "ctl", 1001, -1, "ctl",                   // group 1 and its synths
        2, 1, 3, 1, 1002, -1, "ctl"),                             // group 2 > group 3 > synth
      M("/g_queryTree.reply", 1, 2, 1, 3, 1, 1002, -1, "ctl", 5,  // with controls
        "freq", 440.f, "amp", 0.25f, "pair", "c7", 3, "a4", "last", 7.f),
  };
  ExpectReplies(expected);

  // No arguments: no reply. A synth named as the group fails after the
  // replies before it went out.
  EXPECT_EQ(Send(M("/g_queryTree")), 0);
  ExpectReplies({});
  EXPECT_EQ(Send(M("/g_queryTree", 3, 0, 1000, 0)), 4);
  ExpectReplies({M("/g_queryTree.reply", 0, 3, 1, 1002, -1, "ctl"), Fail("/g_queryTree", "Group 1000 not found")});
  // Hidden nodes appear with their IDs.
  ASSERT_EQ(Send(M("/g_new", -1, 1, 3)), 0);
  Replies();
  EXPECT_EQ(Send(M("/g_queryTree", 3)), 0);
  ExpectReplies({M("/g_queryTree.reply", 0, 3, 2, 1002, -1, "ctl", -16, 0)});
}

TEST_F(GroupCommandsTest, QueryTreeTooLargeForOneReplyFails) {
  // Five synths of 400 long-named controls: about 76 KB with controls, a few
  // bytes without.
  SynthDefBuilder def("wide");
  // "control_with_a_long_name_399" has 28 characters and takes 32 bytes with its terminator and
  // padding, plus 4 for the value.
  for (int i = 0; i < 400; ++i) def.addControl("control_with_a_long_name_" + std::to_string(i), 0.f);
  def.addUnit("NodesProbe", Rate::Control, {}, 0);
  ASSERT_NE(InstallDef(world, def.bytes(2), "wide"), nullptr);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Send(M("/s_new", "wide", 100 + i, 1, 0)), 0);
  Replies();
  TakeLog();
  // The same tree without controls fits, so the failure below comes from the size alone. The
  // failing query sends its failure reply and no part of the tree.
  EXPECT_EQ(Send(M("/g_queryTree", 0, 0)), 0);
  EXPECT_EQ(Replies().size(), 1u);
  EXPECT_EQ(Send(M("/g_queryTree", 0, 1)), 1);
  ExpectReplies({Fail("/g_queryTree", "buffer overflow")});
}

TEST_F(GroupCommandsTest, DumpTreePrintsAtTheGroupsNextRun) {
  BuildTree();
  ASSERT_EQ(Send(M("/g_dumpTree", 3, 0)), 0);
  // The command prints nothing itself; the text comes when the group runs in the next block.
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
  RunBlock();
  const std::vector<std::string> log = TakeLog();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.front().find("NODE TREE Group 3"), std::string::npos) << log.front();
  EXPECT_NE(log.back().find("END NODE TREE Group 3"), std::string::npos) << log.back();
  // One run uses up the request, so a second block prints nothing.
  RunBlock();
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
  EXPECT_EQ(Send(M("/g_dumpTree", 1002, 0)), 4);
  ExpectReplies({Fail("/g_dumpTree", "Group 1002 not found")});
}

}  // namespace
}  // namespace orvane::test
