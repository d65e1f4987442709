// "notify", "status", "rtMemoryStatus", "quit", "sync", "version",
// "superclock_get", "dumpOSC", "error", "cmd".
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clock/super_clock.h"
#include "command_test_support.h"
#include "engine/services/published_super_clock.h"
#include "server/command_library.h"
#include "server/unit_registry.h"

namespace orvane::test {
namespace {

using ServerCommandsTest = CommandsTest;

// The rows run as one session: every answer depends on the numbers earlier rows took or gave back.
// Free numbers wait in a queue, 0 to 7 at first. Taking one by request removes it from the middle,
// and a returned number joins the end, so after client 10 leaves, 0 comes up only after 3, 4, 6
// and 7.
TEST_F(ServerCommandsTest, NotifyGivesNumbersAndReusesThemInOrderFreed) {
  // SmallConfig: 8 clients.
  struct Row {
    uint32_t client;
    std::string message;
    std::string reply;
  };
  // Adding or moving a row shifts the numbers expected further down. Client 15 asks for 0 and gets
  // it although it stands last in the queue, while 99 and -7 are outside 0 to 7 and fall back to
  // the first free number, 4 and then 6.
  const std::vector<Row> rows = {
      {10, M("/notify", 1), M("/done", "/notify", 0, 8)},
      {10, M("/notify", 1, 3), M("/done", "/notify", 0, 8)},  // registered: keeps its number
      {11, M("/notify", 1, 5), M("/done", "/notify", 5, 8)},  // a free number asked for
      {12, M("notify", 1, 5), M("/done", "/notify", 1, 8)},   // taken: the first free one
      {13, M("/notify", 1.f, "x"), M("/done", "/notify", 2, 8)},
      {10, M("/notify", 0), M("/done", "/notify")},
      {10, M("/notify"), M("/fail", "/notify", "not registered")},
      {99, Numbered(1, 0), M("/fail", "/notify", "not registered")},
      // Free now: 3 4 6 7, then 0 (given back last).
      {14, M("/notify", 1), M("/done", "/notify", 3, 8)},
      {15, M("/notify", 1, 0), M("/done", "/notify", 0, 8)},
      {16, M("/notify", 1, 99), M("/done", "/notify", 4, 8)},
      {17, M("/notify", 1, -7), M("/done", "/notify", 6, 8)},
      {18, M("/notify", 1), M("/done", "/notify", 7, 8)},
      {19, M("/notify", 1), M("/fail", "/notify", "too many users")},
      {13, M("/notify", 0.f), M("/done", "/notify")},
      {19, M("/notify", 1), M("/done", "/notify", 2, 8)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("client " + std::to_string(row.client) + " " + Describe(row.message));
    // The code is 0 even for "not registered" and "too many users": those refusals show up only in
    // the reply and the log.
    EXPECT_EQ(Send(row.message, row.client), 0);
    std::vector<uint64_t> clients;
    const std::vector<std::string> got = Replies(&clients);
    // Compared as readable text first, so that a mismatch prints something legible; the next check
    // compares the exact bytes.
    EXPECT_EQ(Describe(got), Describe(std::vector<std::string>{row.reply}));
    EXPECT_EQ(got, std::vector<std::string>{row.reply});
    EXPECT_EQ(clients, std::vector<uint64_t>{row.client});
  }
  const std::vector<std::string> log = TakeLog();
  // Two, from client 10 after it had left and from client 99, which never joined.
  EXPECT_EQ(std::count(log.begin(), log.end(), "not registered\n"), 2);
  EXPECT_EQ(std::count(log.begin(), log.end(), "too many users\n"), 1);

  // Notifications reach exactly the registered clients, in client order.
  ASSERT_NE(AddGroup(world, 100, kAddToHead, world->mTopGroup), nullptr);
  // The new group is announced when a block runs, not when it is added.
  RunBlock();
  std::vector<uint64_t> clients;
  EXPECT_EQ(Replies(&clients).size(), 8u);
  // Clients 10 and 13 have left. The order follows the client, not the number given to it: client
  // 19 holds number 2 and still comes last.
  EXPECT_EQ(clients, (std::vector<uint64_t>{11, 12, 14, 15, 16, 17, 18, 19}));
}

TEST_F(ServerCommandsTest, StatusCountsThenQuitSilencesIt) {
  InstallProbeDef(world);
  const SynthDefBuilder ctl = ControlDef();
  InstallDef(world, ctl.bytes(2), "ctl");
  ASSERT_NE(AddGroup(world, 10, kAddToHead, world->mTopGroup), nullptr);
  ASSERT_NE(AddGroup(world, 11, kAddToTail, world->mTopGroup), nullptr);
  ASSERT_EQ(Send(M("/s_new", "probe", 1000, 0, 10)), 0);
  ASSERT_EQ(Send(M("/s_new", "probe", 1001, 0, 11)), 0);
  ASSERT_EQ(Send(M("/s_new", "ctl", 1002)), 0);

  // Three synths, three groups (the top group counts along with 10 and 11) and two definitions
  // give the 3, 3 and 2 before the floats.
  const std::string status = M("/status.reply", 1, 3, 3, 3, 2, 0.f, 0.f, 48000.0, 48000.0);
  EXPECT_EQ(Send(M("/status")), 0);
  EXPECT_EQ(Send(Numbered(2, "ignored")), 0);
  ExpectReplies({status, status});

  // rtMemoryStatus: what the pool has free while the command holds its own block.
  EXPECT_EQ(Send(M("rtMemoryStatus")), 0);
  const std::vector<std::string> mem = Replies();
  ASSERT_EQ(mem.size(), 1u);
  // Unpacked by hand because the values depend on the state of the pool, so no fixed reply can be
  // compared.
  osc::ReceivedMessage m(
      osc::ReceivedPacket(mem[0].data(), static_cast<osc::osc_bundle_element_size_t>(mem[0].size())));
  EXPECT_STREQ(m.AddressPattern(), "/rtMemoryStatus.reply");
  EXPECT_STREQ(m.TypeTags(), "ii");
  auto arg = m.ArgumentsBegin();
  const int64_t freeBytes = (arg++)->AsInt32();
  const int64_t largest = arg->AsInt32();
  const int64_t freeNow = static_cast<int64_t>(World_FreeRtMemory(world));
  EXPECT_LT(freeBytes, freeNow);
  // The command's own block accounts for the difference; the test only bounds it below 4096 bytes,
  // so its exact size may change.
  EXPECT_GT(freeBytes, freeNow - 4096);
  EXPECT_LE(largest, freeBytes);
  EXPECT_GT(largest, 0);

  EXPECT_EQ(Send(M("/quit")), 0);
  ExpectReplies({M("/done", "/quit")});
  EXPECT_TRUE(world->mPrivate->mQuitting);
  // Still code 0: after "/quit" these two commands succeed without sending a reply.
  EXPECT_EQ(Send(M("/status")), 0);
  EXPECT_EQ(Send(M("/rtMemoryStatus")), 0);
  ExpectReplies({});
  // The server runs on.
  EXPECT_EQ(Send(M("/s_get", 1002, "amp")), 0);
  ExpectReplies({M("/n_set", 1002, "amp", 0.5f)});
}

TEST_F(ServerCommandsTest, SyncAnswersAfterEarlierStagedCommands) {
  const SynthDefBuilder def = ControlDef("late");
  // The synth 1000 is created by the completion message inside "/d_recv". "/s_get" at the end of
  // the same bundle can only answer 440 if that staged command finished first, and the five
  // replies must keep the order of the messages.
  SendBundle({M("/d_recv", BlobOf(def.bytes(2)), BlobOf(M("/s_new", "late", 1000))), M("/notify", 1), M("/version"),
              M("/sync", 42), M("/s_get", 1000, "freq")});
  std::vector<std::string> replies = Replies();
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0], M("/done", "/d_recv"));
  EXPECT_EQ(replies[1], M("/done", "/notify", 0, 8));
  EXPECT_EQ(Describe(replies[2]).rfind("/version.reply", 0), 0u);
  EXPECT_EQ(replies[3], M("/synced", 42));
  EXPECT_EQ(replies[4], M("/n_set", 1000, "freq", 440.f));

  // The ID: an "i" or "f" argument, else 0.
  EXPECT_EQ(Send(M("sync", 7.9f)), 0);
  EXPECT_EQ(Send(M("/sync", "nine")), 0);
  EXPECT_EQ(Send(Numbered(52)), 0);
  EXPECT_EQ(Send(M("/sync", -5)), 0);
  ExpectReplies({M("/synced", 7), M("/synced", 0), M("/synced", 0), M("/synced", -5)});
}

TEST_F(ServerCommandsTest, VersionReply) {
  EXPECT_EQ(Send(M("/version", 1, "arguments are ignored")), 0);
  // The patch part is text that brings its own dot: 3, 14 and ".1" together read 3.14.1.
  ExpectReplies({M("/version.reply", "brellan", 3, 14, ".1", "Version-3.14.1", "5f0c2ad")});
}

TEST_F(ServerCommandsTest, SuperclockBeforeAndAfterPublishing) {
  // The published clock is process-wide, so a test that leaves one behind would break this
  // starting condition.
  ASSERT_EQ(gPublishedSuperClock.load(), nullptr);
  EXPECT_EQ(Send(M("/superclock_get")), kErr_Failed);
  // The handler's own answer, then the library's.
  ExpectReplies(
      {M("/fail", "/superclock_get", "active SuperClock not published yet"), M("/fail", "/superclock_get", "failed")});

  SuperClock clock;
  // Stopped before the fields are written by hand, so that the worker does not run alongside these
  // stores.
  clock.stopSessionWorker();
  ClockState* state = clock.sharedState();
  ASSERT_NE(state, nullptr);
  storeField(state->tempo, 133.5);
  storeField(state->beatZeroNtp, 3908988800.25);
  storeField(state->transportNtp, 3908988801.5);
  // Any nonzero value means playing: the 7 stored here is reported as 1.
  storeField(state->playing, 7u);
  storeField(state->flags, kClockStartStopSync | kClockAudioPublished);
  ASSERT_TRUE(SuperClock_Publish(&clock));
  EXPECT_FALSE(SuperClock_Publish(reinterpret_cast<SuperClock*>(&state)));  // the first stays

  EXPECT_EQ(Send(M("/superclock_get", "ignored")), 0);
  EXPECT_EQ(Send(Numbered(67)), 0);
  const std::string reply = M("/superclock_get.reply", 133.5, 1, 3908988800.25, 3908988801.5, 6, 0);
  ExpectReplies({reply, reply});

  // The clock is a local object, so it has to be withdrawn before it is destroyed, or the global
  // pointer would outlive it.
  SuperClock_Unpublish(&clock);
  EXPECT_EQ(gPublishedSuperClock.load(), nullptr);
}

TEST_F(ServerCommandsTest, ErrorModesSilenceFailures) {
  const std::string bad = M("/s_get", 4242);
  const std::string fail = M("/fail", "/s_get", "Node 4242 not found");

  EXPECT_EQ(Send(M("/error", 0)), 0);
  // Silencing affects only the "/fail" reply; the error code is returned in each mode.
  EXPECT_EQ(Send(bad), kErr_NodeNotFound);
  ExpectReplies({});
  EXPECT_EQ(Send(M("/error", 1)), 0);
  EXPECT_EQ(Send(bad), kErr_NodeNotFound);
  ExpectReplies({fail});
  EXPECT_EQ(Send(M("/error")), 0);  // missing: off
  EXPECT_EQ(Send(bad), kErr_NodeNotFound);
  EXPECT_EQ(Send(M("/error", 1.f)), 0);
  EXPECT_EQ(Send(M("/error", "1")), 0);  // not a number: off
  EXPECT_EQ(Send(bad), kErr_NodeNotFound);
  ExpectReplies({});
  // Turns replies back on, which makes the next line meaningful: if 5 switched them off, the
  // following failure would go unanswered.
  EXPECT_EQ(Send(Numbered(58, 1)), 0);
  EXPECT_EQ(Send(M("/error", 5)), 0);  // other numbers change nothing
  EXPECT_EQ(Send(bad), kErr_NodeNotFound);
  ExpectReplies({fail});

  // -1 inside a bundle: silent for the rest of that bundle only.
  SendBundle({bad, M("/error", -1), bad, bad});
  ExpectReplies({fail});
  EXPECT_EQ(Send(bad), kErr_NodeNotFound);
  ExpectReplies({fail});
  // -1 twice and -2 once: still silent until the bundle ends.
  SendBundle({M("/error", -1), M("/error", -1), M("/error", -2), bad});
  ExpectReplies({});
  // The -1 left over from the bundle does not reach the next message.
  EXPECT_EQ(Send(bad), kErr_NodeNotFound);
  ExpectReplies({fail});
  TakeLog();
}

TEST_F(ServerCommandsTest, DumpOscPrintsIncomingMessages) {
  EXPECT_EQ(Send(M("/dumpOSC", 1)), 0);
  EXPECT_EQ(world->mDumpMode, 1);
  EXPECT_EQ(Send(M("/sync", 3)), 0);
  const std::vector<std::string> log = TakeLog();
  // One line only: the "/dumpOSC" that switched printing on is not printed itself.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "dumpOSC: [ \"/sync\", 3 ]\n");
  // Text counts as 0, as does a missing argument below, while a float such as 2.f is taken as its
  // integer.
  EXPECT_EQ(Send(M("/dumpOSC", "loud")), 0);
  EXPECT_EQ(world->mDumpMode, 0);
  EXPECT_EQ(Send(M("/dumpOSC", 2.f)), 0);
  EXPECT_EQ(world->mDumpMode, 2);
  EXPECT_EQ(Send(M("/dumpOSC")), 0);
  EXPECT_EQ(world->mDumpMode, 0);
  Replies();
  TakeLog();
}

// The user data is the name to put in the "/done" reply, which shows that the pointer given at
// registration reaches the handler. A missing argument is echoed as -1.
void PlugIn_echo(World*, void* userData, OscArgReader* args, const ReplyRoute* route) {
  Reply_SendDoneInt(route, static_cast<const char*>(userData), args->nextInt(-1));
}

TEST_F(ServerCommandsTest, CmdRunsPlugInCommands) {
  // Static, so the registered pointer stays valid after the test body returns.
  static char name[] = "/sv_echo";
  ASSERT_TRUE(PlugInCmd_Register("sv_echo", PlugIn_echo, name));
  EXPECT_EQ(Send(M("/cmd", "sv_echo", 12)), 0);
  EXPECT_EQ(Send(M("/cmd", "sv_missing", 12)), kErr_Failed);
  EXPECT_EQ(Send(M("/cmd", 5)), kErr_Failed);
  // An unknown name is quoted in the failure text; an argument that is no name at all gets the
  // general "failed".
  ExpectReplies({M("/done", "/sv_echo", 12), M("/fail", "/cmd", "sv_missing not found"), M("/fail", "/cmd", "failed")});
  TakeLog();
}

}  // namespace
}  // namespace orvane::test
