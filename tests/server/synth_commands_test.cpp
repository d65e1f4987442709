// "s_new", "s_newargs", "s_get", "s_getn", "s_noid".
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_support.h"
#include "server/command_library.h"

namespace orvane::test {
namespace {

// Gives each test a world with two definitions: "probe", whose synths record their node IDs as
// they run, and "ctl", whose controls can be set and read back. Tests create synths through
// commands and then run a block to collect notifications, since those arrive with a block and not
// with the command's reply.
class SynthCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    // The base class goes first, because both definitions are installed into its world.
    CommandsTest::SetUp();
    mProbe = InstallProbeDef(world);
    ASSERT_NE(mProbe, nullptr);
    const SynthDefBuilder ctl = ControlDef();
    ASSERT_NE(InstallDef(world, ctl.bytes(2), "ctl"), nullptr);
  }

  // Runs a block; the notifications per client as readable texts.
  std::vector<std::string> BlockTexts(std::vector<uint64_t>* clients) {
    RunBlock();
    std::vector<std::string> texts;
    for (const std::string& r : Replies(clients)) texts.push_back(Describe(r));
    return texts;
  }

  // Lets a test add a synth directly, without going through the command it is checking.
  GraphDef* mProbe = nullptr;
};

TEST_F(SynthCommandsTest, EveryAddActionPlacesAndNotifiesOnlyRegisteredClients) {
  ASSERT_EQ(Send(M("/notify", 1), 1), 0);
  Replies();
  ASSERT_NE(AddGroup(world, 1000, kAddToHead, world->mTopGroup), nullptr);
  // Delivers the announcement of group 1000 so that it does not mix with those of the synths.
  RunBlock();
  Replies();

  // Sent by client 2, which never registered: it hears nothing.
  EXPECT_EQ(Send(M("/s_new", "probe", 2000, 0, 1000), 2), 0);
  EXPECT_EQ(Send(M("/s_new", "probe", 2001, 1, 1000), 2), 0);
  EXPECT_EQ(Send(M("/s_new", "probe", 2002, 2, 2001), 2), 0);
  EXPECT_EQ(Send(M("/s_new", "probe", 2003, 3, 2000), 2), 0);
  EXPECT_EQ(Send(M("/s_new", "probe", 2004, 4, 2002), 2), 0);
  EXPECT_EQ(TreeText(world->mTopGroup), "0[1000[2000 2003 2004 2001]]");
  // Constructed before the command returned: the first block runs them all.
  EXPECT_TRUE(Replies().empty());

  std::vector<uint64_t> clients;
  const std::vector<std::string> texts = BlockTexts(&clients);
  // After the node ID come its group, its previous and next neighbours (-1 for none) and 0 for a
  // synth. Neighbours are those at the time of the change: 2002 reports 2000 before it although
  // 2003 later moves in between. The replaced 2002 is already out of the tree when its end is
  // noted, hence three times -1.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "/n_go i:2000 i:1000 i:-1 i:-1 i:0",
                       "/n_go i:2001 i:1000 i:2000 i:-1 i:0",
                       "/n_go i:2002 i:1000 i:2000 i:2001 i:0",
                       "/n_go i:2003 i:1000 i:2000 i:2002 i:0",
                       // the replaced synth ends first, then its successor
                       // arrives with its old neighbours
                       "/n_end i:2002 i:-1 i:-1 i:-1 i:0",
                       "/n_go i:2004 i:1000 i:2003 i:2001 i:0",
                   }));
  EXPECT_EQ(clients, std::vector<uint64_t>(texts.size(), 1));
  // Run order is tree order, not creation order. 2002 is absent because it was replaced before any
  // block ran.
  EXPECT_EQ(ProbeLog(), (std::vector<int32_t>{2000, 2003, 2004, 2001}));
  ExpectMirrorMatchesTree(world);
}

TEST_F(SynthCommandsTest, RefusalsCreateNothing) {
  // The one existing synth serves several rows: its ID is taken, it is no group to add into, and
  // it is the head of group 0.
  ASSERT_NE(AddSynth(world, mProbe, 500, kAddToHead, world->mTopGroup), nullptr);
  RunBlock();
  TakeLog();
  Replies();
  const std::string longName(40, 'c');
  struct Row {
    std::string message;
    int32_t code;
    std::string text;
  };
  // Some rows also fix the order of the checks: "nothing" comes with the invalid action 7, yet the
  // missing definition is what gets reported. In the "hh" row the path starts at group 0 and steps
  // to its head, synth 500, which has no head of its own, so the lookup fails.
  const std::vector<Row> rows = {
      {M("/s_new"), kErr_WrongArgType, "wrong argument type"},
      {M("/s_new", 5, 1000), kErr_WrongArgType, "wrong argument type"},
      {M("/s_new", BlobOf(std::string("ctl"))), kErr_WrongArgType, "wrong argument type"},
      {M("/s_new", "nothing", 1000, 7), kErr_GraphDefNotFound, "SynthDef not found"},
      {M("/s_new", longName.c_str(), 1000), kErr_GraphDefNotFound, "SynthDef not found"},
      {M("/s_new", "ctl", 1000, 7, 0), kErr_Failed, "failed"},
      {M("/s_new", "ctl", 1000, -1, 0), kErr_Failed, "failed"},
      {M("/s_new", "ctl", 0), kErr_DuplicateNodeID, "duplicate node ID"},
      {M("/s_new", "ctl", 500), kErr_DuplicateNodeID, "duplicate node ID"},
      {M("/s_new", "ctl", -2), kErr_ReservedNodeID, "negative node IDs are reserved"},
      {M("/s_new", "ctl", 1000, 0, 500), kErr_GroupNotFound, "Group 500 not found"},
      {M("/s_new", "ctl", 1000, 1, 999), kErr_GroupNotFound, "Group 999 not found"},
      {M("/s_new", "ctl", 1000, 2, 999), kErr_NodeNotFound, "Node 999 not found"},
      {M("/s_new", "ctl", 1000, 4, "hh", 0), kErr_NodeNotFound, "Node 0 not found"},
      // Group 0 has no place of its own to give.
      {M("/s_new", "ctl", 1000, 4, 0), kErr_ReplaceRootGroup, "can't replace group 0"},
      {M("/s_new", "ctl", 1000, 2, 0), kErr_Failed, "failed"},
      {M("/s_new", "ctl", 1000, 3, 0), kErr_Failed, "failed"},
      {M("/s_newargs", "ctl", 1000, 3, 999, "freq", 1, 5.f), kErr_NodeNotFound, "Node 999 not found"},
  };
  // Compared after each refusal, so units left behind by a half-built synth would show.
  const uint32_t units = world->mNumUnits;
  for (const Row& row : rows) {
    SCOPED_TRACE(Describe(row.message));
    EXPECT_EQ(Send(row.message), row.code);
    // The failure must name the command that was sent, "/s_new" or "/s_newargs". For a message
    // without arguments find() gives npos, and substr() then keeps the whole text.
    const std::string address = Describe(row.message).substr(0, Describe(row.message).find(' '));
    ExpectReplies({M("/fail", address.c_str(), row.text.c_str())});
    EXPECT_EQ(TreeText(world->mTopGroup), "0[500]");
    EXPECT_EQ(world->mNumGraphs, 1u);
    EXPECT_EQ(world->mNumUnits, units);
    EXPECT_EQ(World_FindNode(world, 1000), nullptr);
  }
  // -1 stands for the synth created last; the refused commands must not have moved it away from
  // 500.
  EXPECT_EQ(World_FindNode(world, -1), World_FindNode(world, 500));
  RunBlock();
  EXPECT_TRUE(Replies().empty());
  // The unknown name is logged, the long one as it was sent.
  const std::vector<std::string> log = TakeLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "*** ERROR: SynthDef nothing not found\n"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "*** ERROR: SynthDef " + longName + " not found\n"), log.end());
}

TEST_F(SynthCommandsTest, ControlSettingsAndReadingThemBack) {
  // Pairs: a name, an index, an array over "pair" longer than it, and a last
  // name without a value.
  ASSERT_EQ(Send(Osc([](osc::OutboundPacketStream& p) {
              p << osc::BeginMessage("/s_new") << "ctl" << 2000 << 0 << 0 << "freq" << 220.f << 4 << 9 << "pair"
                << osc::BeginArray << 5.f << 6 << 7.f << osc::EndArray << "amp" << osc::EndMessage;
            })),
            0);
  // Groups: control, count, values (an int, a float).
  ASSERT_EQ(Send(M("/s_newargs", "ctl", 2001, 1, 0, "pair", 2, 11, 12.5f, 0, 1, 330.f)), 0);

  struct Row {
    std::string request;
    std::string reply;
  };
  // Controls come back under the name or index used to ask, with 0 for unknown ones. A read by
  // name stops at that control's width, so three values of "pair" give 5, 6, 0, while a read by
  // index runs on across controls: two from 3 give 6 and 9. A count of -2 is echoed with no
  // values. Synth 2001 was created last and sits at the tail of the top group, so both -1 and "t"
  // find it.
  const std::vector<Row> rows = {
      {M("/s_get", 2000), M("/n_set", 2000)},
      {M("/s_get", 2000, "freq", "amp", 1, "nope", 99, 4),
       M("/n_set", 2000, "freq", 220.f, "amp", 0.5f, 1, 0.5f, "nope", 0.f, 99, 0.f, 4, 9.f)},
      {M("s_get", -1, "freq"), M("/n_set", 2001, "freq", 330.f)},
      {M("/s_get", "t", 0, "pair"), M("/n_set", 2001, "pair", 11.f)},
      {M("/s_getn", 2000, "pair", 3, 0, 2, "freq", -2, 3, 2),
       M("/n_setn", 2000, "pair", 3, 5.f, 6.f, 0.f, 0, 2, 220.f, 0.5f, "freq", -2, 3, 2, 6.f, 9.f)},
      {M("/s_getn", 2001, "pair", 2, 4, 1), M("/n_setn", 2001, "pair", 2, 11.f, 12.5f, 4, 1, 7.f)},
      // An index and count that overflow 32 bits read 0 rather than wrap.
      {M("/s_getn", 2001, 2147483647, 2), M("/n_setn", 2001, 2147483647, 2, 0.f, 0.f)},
      {M("/s_getn", 2001, -2, 3), M("/n_setn", 2001, -2, 3, 0.f, 0.f, 330.f)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Describe(row.request));
    // Client 3 never registered: answers to a request go to its sender regardless.
    EXPECT_EQ(Send(row.request, 3), 0);
    std::vector<uint64_t> clients;
    const std::vector<std::string> got = Replies(&clients);
    EXPECT_EQ(Describe(got), Describe(std::vector<std::string>{row.reply}));
    EXPECT_EQ(got, std::vector<std::string>{row.reply});
    EXPECT_EQ(clients, std::vector<uint64_t>{3});
  }

  // Not a synth, or missing.
  EXPECT_EQ(Send(M("/s_get", 0, "freq")), kErr_NodeNotFound);
  EXPECT_EQ(Send(M("/s_getn", 77)), kErr_NodeNotFound);
  ExpectReplies({M("/fail", "/s_get", "Node 0 not found"), M("/fail", "/s_getn", "Node 77 not found")});

  // A reply past 65,516 bytes: "buffer overflow", and the pool keeps nothing.
  const size_t freeBefore = World_FreeRtMemory(world);
  // 100000 floats of 4 bytes need 400000 bytes before type tags are counted, far beyond the limit.
  EXPECT_EQ(Send(M("/s_getn", 2000, 0, 100000)), kErr_Failed);
  ExpectReplies({M("/fail", "/s_getn", "buffer overflow")});
  EXPECT_EQ(World_FreeRtMemory(world), freeBefore);
  TakeLog();
}

TEST_F(SynthCommandsTest, HiddenIdsAndNoid) {
  ASSERT_EQ(Send(M("/notify", 1)), 0);
  ASSERT_NE(AddGroup(world, 10, kAddToHead, world->mTopGroup), nullptr);
  RunBlock();
  Replies();

  // -1 asks for a hidden ID: no "/n_go", but -1 names it next.
  ASSERT_EQ(Send(M("/s_new", "ctl", -1, 1, 10)), 0);
  Node* hidden = World_FindNode(world, -1);
  ASSERT_NE(hidden, nullptr);
  EXPECT_LT(hidden->mID, 0);
  EXPECT_EQ(Send(M("/s_get", -1, "amp")), 0);
  // The reply carries the synth's real negative ID, not the -1 used in the request.
  ExpectReplies({M("/n_set", hidden->mID, "amp", 0.5f)});
  RunBlock();
  EXPECT_TRUE(Replies().empty());

  ASSERT_EQ(Send(M("/s_new", "probe", 3000, 0, 10)), 0);
  RunBlock();
  Replies();
  // A group, a missing node, the synth: only the synth takes a hidden ID.
  EXPECT_EQ(Send(M("/s_noid", 10, 4444, 3000)), 0);
  EXPECT_TRUE(Replies().empty());
  EXPECT_EQ(World_FindNode(world, 3000), nullptr);
  Group* group = World_FindGroup(world, 10);
  ASSERT_NE(group, nullptr);
  ASSERT_NE(group->mHead, nullptr);
  // The synth can no longer be found under 3000, so it is reached through its place: it was added
  // at the head of group 10, in front of the hidden synth.
  const int32_t renamed = group->mHead->mID;
  EXPECT_LT(renamed, 0);
  EXPECT_NE(renamed, hidden->mID);
  // The old ID ends; the synth runs on under the new one.
  std::vector<uint64_t> clients;
  // Unlike a replaced synth, this one is still in the tree, so its "/n_end" names group 10 and the
  // hidden synth after it.
  EXPECT_EQ(BlockTexts(&clients),
            std::vector<std::string>{"/n_end i:3000 i:10 i:-1 i:" + std::to_string(hidden->mID) + " i:0"});
  // The log may also hold runs under the old ID, so it is searched rather than compared whole.
  EXPECT_NE(std::find(ProbeLog().begin(), ProbeLog().end(), renamed), ProbeLog().end());
  ExpectMirrorMatchesTree(world);
}

TEST_F(SynthCommandsTest, SynthThatEndsAtOnceIsFreedByItsFirstRun) {
  SynthDefBuilder def("once");
  def.addUnit("NodesEndAtOnce", Rate::Control, {}, 0);
  ASSERT_NE(InstallDef(world, def.bytes(2), "once"), nullptr);
  ASSERT_EQ(Send(M("/notify", 1)), 0);
  Replies();
  ASSERT_EQ(Send(M("/s_new", "once", 4000)), 0);
  // The command only creates the synth; it exists until the block below runs it.
  EXPECT_EQ(world->mNumGraphs, 1u);
  std::vector<uint64_t> clients;
  // Both notifications come out of the same block, start before end, and the end still names group
  // 0 as the parent.
  EXPECT_EQ(BlockTexts(&clients),
            (std::vector<std::string>{"/n_go i:4000 i:0 i:-1 i:-1 i:0", "/n_end i:4000 i:0 i:-1 i:-1 i:0"}));
  EXPECT_EQ(world->mNumGraphs, 0u);
}

}  // namespace
}  // namespace orvane::test
