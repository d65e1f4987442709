// The numbered command table and the node-argument convention.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_support.h"
#include "server/command_library.h"
#include "server/commands/command_args.h"
#include "server/commands/command_table.h"
#include "server/hash_table.h"

namespace orvane::test {
namespace {

// Every number with its name; 13 has none.
const char* const kNames[kNumCommandNumbers] = {
    "none",           "notify",     "status",         "quit",      "cmd",
    "d_recv",         "d_load",     "d_loadDir",      "d_freeAll", "s_new",
    "n_trace",        "n_free",     "n_run",          nullptr,     "n_map",
    "n_set",          "n_setn",     "n_fill",         "n_before",  "n_after",
    "u_cmd",          "g_new",      "g_head",         "g_tail",    "g_freeAll",
    "c_set",          "c_setn",     "c_fill",         "b_alloc",   "b_allocRead",
    "b_read",         "b_write",    "b_free",         "b_close",   "b_zero",
    "b_set",          "b_setn",     "b_fill",         "b_gen",     "dumpOSC",
    "c_get",          "c_getn",     "b_get",          "b_getn",    "s_get",
    "s_getn",         "n_query",    "b_query",        "n_mapn",    "s_noid",
    "g_deepFree",     "clearSched", "sync",           "d_free",    "b_allocReadChannel",
    "b_readChannel",  "g_dumpTree", "g_queryTree",    "error",     "s_newargs",
    "n_mapa",         "n_mapan",    "n_order",        "p_new",     "version",
    "rtMemoryStatus", "b_allocPtr", "superclock_get",
};

HX_LibCmd* FindByName(const std::string& name) {
  // As it stands in a message: terminated and zero-padded.
  std::string padded = name;
  padded.resize((name.size() + 4) & ~size_t{3}, '\0');
  return CommandLibrary_FindByName(padded.data(), static_cast<int32_t>(padded.size()));
}

using CommandTableTest = CommandsTest;

TEST_F(CommandTableTest, EveryCommandAnswersToBothNamesAndItsNumber) {
  // The table above lists all 68 numbers: a name left out would read as "no
  // command" and pass unnoticed.
  static_assert(kNumCommandNumbers == 68);
  EXPECT_EQ(std::count(std::begin(kNames), std::end(kNames), nullptr), 1);
  for (int32_t n = 0; n < kNumCommandNumbers; ++n) {
    SCOPED_TRACE("number " + std::to_string(n));
    HX_LibCmd* byNumber = CommandLibrary_FindByNumber(n);
    if (!kNames[n]) {
      EXPECT_EQ(byNumber, nullptr);
      continue;
    }
    // Every number but 13 must have its command: a missing one is a command
    // clients cannot reach.
    ASSERT_NE(byNumber, nullptr) << kNames[n];
    const std::string name = kNames[n];
    EXPECT_STREQ(byNumber->name(), ("/" + name).c_str());
    HX_LibCmd* slash = FindByName("/" + name);
    HX_LibCmd* bare = FindByName(name);
    ASSERT_NE(slash, nullptr);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(slash, byNumber);
    EXPECT_EQ(bare->mFunc, slash->mFunc);
    EXPECT_NE(CommandTable_FactsOf(byNumber), nullptr) << "its answer bound and its buffers come with its row";
  }
}

// What the table promises of a command with a short answer holds of what its
// handler really sends: whatever its arguments, its replies (a "/fail" above
// all) fit kShortAnswerBytes and what they echo of the request. A larger one
// could find no room in the OUT ring and be lost.
TEST_F(CommandTableTest, ShortAnswersFitTheirBound) {
  InstallProbeDef(world);
  ASSERT_EQ(Send(M("/s_new", "probe", 1000)), 0);
  ASSERT_EQ(Send(M("/b_alloc", 1, 8, 1)), 0);
  Replies();
  const std::string longName(200, 'x');
  for (int32_t n = 0; n < kNumCommandNumbers; ++n) {
    HX_LibCmd* command = CommandLibrary_FindByNumber(n);
    const CommandFacts* facts = CommandTable_FactsOf(command);
    // "/quit" would end the World for the commands after it.
    if (!facts || facts->answer.form != AnswerForm::Short || std::strcmp(command->name(), "/quit") == 0) continue;
    const char* address = command->name();
    const std::string requests[] = {
        M(address),
        M(address, 99999),
        M(address, 1000, "freq", 1.f),
        M(address, longName.c_str(), 99999, 0, 0),
        M(address, 1, 0, 2, -5, 1.5f),
        M(address, -1, longName.c_str()),
    };
    for (const std::string& request : requests) {
      SCOPED_TRACE(Describe(request));
      Send(request);
      uint64_t bytes = 0;
      for (const std::string& reply : Replies()) bytes += reply.size();
      EXPECT_LE(bytes, kShortAnswerBytes + request.size());
      // Whatever the command switched, failures are answered again and
      // nothing more is printed.
      Send(M("/error", 1));
      Send(M("/dumpOSC", 0));
      Replies();
      TakeLog();
    }
  }
}

TEST_F(CommandTableTest, SlashNameBareNameAndNumberRunTheSameHandler) {
  InstallProbeDef(world);
  EXPECT_EQ(Send(M("/s_new", "probe", 1000)), 0);
  EXPECT_EQ(Send(M("s_new", "probe", 1001)), 0);
  EXPECT_EQ(Send(Numbered(9, "probe", 1002)), 0);
  EXPECT_EQ(TreeText(world->mTopGroup), "0[1002 1001 1000]");
  // A failure names the entry that was found.
  EXPECT_EQ(Send(M("s_new", "nothing")), kErr_GraphDefNotFound);
  EXPECT_EQ(Send(Numbered(9, "nothing")), kErr_GraphDefNotFound);
  ExpectReplies({M("/fail", "s_new", "SynthDef not found"), M("/fail", "/s_new", "SynthDef not found")});
}

TEST_F(CommandTableTest, NoneAndClearSchedDoNothingAndThirteenIsNoCommand) {
  EXPECT_EQ(Send(M("/none", 1, "x")), 0);
  EXPECT_EQ(Send(M("clearSched")), 0);
  EXPECT_EQ(Send(Numbered(51)), 0);
  ExpectReplies({});
  EXPECT_EQ(Send(Numbered(13, 5)), kErr_NoSuchCommand);
  ExpectReplies({});
  const std::vector<std::string> log = TakeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("Command not found: [ 13", 0), 0u) << log[0];
}

// The one lookup every look at a message uses: each form of a name finds the
// entry and row the performer runs, its arguments start after the name, and
// what the row says is read from the row (a load, the memory to prepare
// ahead), whatever the form. A name the performer would not read finds
// nothing, so no look sees a command the performer does not run.
TEST_F(CommandTableTest, EveryFormOfANameFindsTheRowThePerformerRuns) {
  constexpr size_t kAllocBytes = size_t{4096} * 2 * sizeof(float);
  struct Row {
    const char* name;
    std::string message;
    const char* command;  // the entry's name; none for no command
    uint32_t nameBytes;
    BufferNames buffers;
    size_t memoryAhead;
  };
  const Row rows[] = {
      {"slash name", M("/b_alloc", 3, 4096, 2), "/b_alloc", 12, BufferNames::First, kAllocBytes},
      {"bare name", M("b_alloc", 3, 4096, 2), "b_alloc", 8, BufferNames::First, kAllocBytes},
      {"number", Numbered(28, 3, 4096, 2), "/b_alloc", 4, BufferNames::First, kAllocBytes},
      {"a refused shape", M("/b_alloc", 3, -1, 2), "/b_alloc", 12, BufferNames::First, 0},
      {"a load by its bare name", M("b_allocRead", 3, "x.wav"), "b_allocRead", 12, BufferNames::Load, 0},
      {"a load by number", Numbered(29, 3, "x.wav"), "/b_allocRead", 4, BufferNames::Load, 0},
      {"no such name", M("/b_nothing", 3), nullptr, 12, BufferNames::None, 0},
      {"number 13", Numbered(13, 3), nullptr, 4, BufferNames::None, 0},
      {"unterminated address", std::string("/abcdefg"), nullptr, 0, BufferNames::None, 0},
      {"number cut short", std::string("\0\0\x1c", 3), nullptr, 0, BufferNames::None, 0},
      // A zero ends the C string, but the performer reads the address to the
      // first word whose last byte is 0, and so does every look.
      {"zero inside a word", std::string("/b_a\0\0\0xlloc\0\0\0\0", 16), nullptr, 16, BufferNames::None, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MessageCommand named = CommandLibrary_FindForMessage(reinterpret_cast<const uint8_t*>(row.message.data()),
                                                               static_cast<uint32_t>(row.message.size()));
    EXPECT_EQ(named.nameBytes, row.nameBytes);
    if (!row.command) {
      EXPECT_EQ(named.command, nullptr);
      EXPECT_EQ(named.facts, nullptr);
      continue;
    }
    ASSERT_NE(named.command, nullptr);
    EXPECT_STREQ(named.command->name(), row.command);
    ASSERT_NE(named.facts, nullptr);
    EXPECT_EQ(named.facts, CommandTable_FactsOf(named.command));
    EXPECT_EQ(named.facts->buffers, row.buffers);
    OscArgReader args = named.arguments();
    EXPECT_EQ(args.nextInt(-1), 3) << "the arguments start after the name";
    args = named.arguments();
    EXPECT_EQ(named.facts->memoryAhead ? named.facts->memoryAhead(args) : 0, row.memoryAhead);
  }
}

// Takes blocks from the World's pool until at most about `leave` bytes are
// free; the blocks are returned by the caller.
std::vector<void*> FillPool(World* world, size_t leave) {
  std::vector<void*> held;
  for (;;) {
    const size_t free = World_FreeRtMemory(world);
    if (free <= leave) break;
    // A whole chunk's worth (header included), never past what is to stay.
    const size_t chunk = std::min(RtPool_LargestFree(world), free - leave) & ~size_t{63};
    if (chunk < 128) break;
    void* block = World_Alloc(world, chunk - 32);
    if (!block) break;
    held.push_back(block);
  }
  return held;
}

// A reply built by a handler takes from the real-time pool only what it
// needs: with the pool filled to within a few KB, small replies still go out
// and keep nothing; one larger than what is left fails with 19, sends
// nothing and keeps nothing.
TEST_F(CommandTableTest, HandlerRepliesFitANearlyFullPool) {
  ASSERT_NE(InstallDef(world, ControlDef().bytes(2), "ctl"), nullptr);
  ASSERT_EQ(Send(M("/s_new", "ctl", 1000, 0, 0)), 0);
  ASSERT_EQ(Send(M("/b_alloc", 2, 8, 1)), 0);
  ASSERT_EQ(Send(M("/b_set", 2, 3, 0.25f)), 0);
  ASSERT_EQ(Send(M("/b_alloc", 3, 4096, 2)), 0);
  ASSERT_EQ(Send(M("/c_set", 5, 1.5f)), 0);
  Replies();
  TakeLog();

  std::vector<void*> held = FillPool(world, 4096);
  const size_t left = World_FreeRtMemory(world);
  ASSERT_LE(left, 4096u);
  ASSERT_GE(left, 2048u);

  std::vector<float> buses(64, 0.f);
  buses[5] = 1.5f;
  struct Row {
    std::string message;
    std::string reply;
  };
  const Row rows[] = {
      {M("/c_get", 5), M("/c_set", 5, 1.5f)},
      {M("/s_get", 1000, "amp"), M("/n_set", 1000, "amp", 0.5f)},
      {M("/b_get", 2, 3), M("/b_set", 2, 3, 0.25f)},
      {M("/s_getn", 1000, "pair", 2), M("/n_setn", 1000, "pair", 2, 1.f, 2.f)},
      {M("/b_query", 2), M("/b_info", 2, 8, 1, 48000.f)},
      // 64 values: the builder grows several times within what is left.
      {M("/c_getn", 0, 64), Osc([&](osc::OutboundPacketStream& p) {
         p << osc::BeginMessage("/c_setn") << 0 << 64;
         for (float v : buses) p << v;
         p << osc::EndMessage;
       })},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Describe(row.message));
    EXPECT_EQ(Send(row.message), 0);
    ExpectReplies({row.reply});
    EXPECT_EQ(World_FreeRtMemory(world), left);
  }

  // 8,192 values (32 KB) do not fit what is left.
  EXPECT_EQ(Send(M("/b_getn", 3, 0, 8192)), kErr_OutOfRealTimeMemory);
  ExpectReplies({Fail("/b_getn", "out of real time memory")});
  EXPECT_EQ(World_FreeRtMemory(world), left);
  TakeLog();

  // Counts from the client as large as 2^31 - 1 once the pool has run out:
  // the builder goes on measuring, so the loop ends at the size limit
  // ("buffer overflow") instead of running its count doing nothing (found by
  // the fuzzer as a hang of "s_getn" on a small pool).
  const std::string huge[] = {M("/s_getn", 1000, "pair", 0x7FFFFFFF), M("/c_getn", 0, 0x7FFFFFFF),
                              M("/b_getn", 3, 0, 0x7FFFFFFF)};
  for (const std::string& message : huge) {
    SCOPED_TRACE(Describe(message));
    Send(message);
    const std::vector<std::string> replies = Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].rfind("/fail", 0), 0u);
    EXPECT_EQ(World_FreeRtMemory(world), left);
    TakeLog();
  }

  for (void* block : held) World_Free(world, block);
}

// The builder moves to larger blocks as tags and data grow at their own
// pace (many short strings, then doubles): the message must come out as an
// independent encoder writes it, whatever the order of growth.
TEST_F(CommandTableTest, ReplyBuilderKeepsEveryArgumentAcrossGrowth) {
  for (int32_t count : {0, 1, 13, 14, 15, 200, 2000}) {
    SCOPED_TRACE("count " + std::to_string(count));
    ReplyBuilder reply(world, "/reply.test");
    ASSERT_TRUE(reply.ok());
    const std::string expected = Osc([&](osc::OutboundPacketStream& p) {
      p << osc::BeginMessage("/reply.test");
      for (int32_t i = 0; i < count; ++i) {
        const std::string text(static_cast<size_t>(i % 7), static_cast<char>('a' + i % 26));
        p << i << text.c_str();
        reply.addInt(i);
        reply.addString(text.c_str());
      }
      for (int32_t i = 0; i < count / 4; ++i) {
        p << i * 0.5 << static_cast<float>(i);
        reply.addDouble(i * 0.5);
        reply.addFloat(static_cast<float>(i));
      }
      p << osc::EndMessage;
    });
    int32_t size = 0;
    const char* msg = reply.finish(&size);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(std::string(msg, static_cast<size_t>(size)), expected);
  }
}

// Cmd_GetNode over the tree 0[1000[1001 1002] 2000], with 2000 the last node made.
TEST_F(CommandTableTest, NodeArgumentsByIdAndByPath) {
  GraphDef* probe = InstallProbeDef(world);
  Group* g = AddGroup(world, 1000, kAddToHead, world->mTopGroup);
  ASSERT_NE(g, nullptr);
  ASSERT_NE(AddSynth(world, probe, 1001, kAddToTail, g), nullptr);
  ASSERT_NE(AddSynth(world, probe, 1002, kAddToTail, g), nullptr);
  ASSERT_NE(AddSynth(world, probe, 2000, kAddToTail, world->mTopGroup), nullptr);

  struct Row {
    std::string args;  // argument bytes
    int32_t node;      // expected node, -99 for none
    int32_t lastRead;  // gLastReadNodeId afterwards
  };
  const std::vector<Row> rows = {
      {ArgsOf(M("/x", 1001)), 1001, 1001},
      {ArgsOf(M("/x", 1000.7f)), 1000, 1000},
      {ArgsOf(M("/x", -1)), 2000, -1},
      {ArgsOf(M("/x", 77)), -99, 77},
      {ArgsOf(M("/x")), 0, 0},                              // missing: the root group
      {ArgsOf(M("/x", BlobOf(std::string("abc")))), 0, 0},  // a blob is stepped over as 0
      {ArgsOf(M("/x", 3.5)), -99, 3},                       // a double is the number it is
      {ArgsOf(M("/x", "hn", 1000)), 1002, 1000},
      {ArgsOf(M("/x", "t", 1000)), 1002, 1000},
      {ArgsOf(M("/x", "htp", 1000)), -99, 1000},  // "t" on a synth: none
      {ArgsOf(M("/x", "u", 0)), -99, 0},          // group 0 has no parent
      {ArgsOf(M("/x", "u", 2000)), 0, 2000},
      {ArgsOf(M("/x", "hnp", 1000)), 1001, 1000},
      {ArgsOf(M("/x", "hnn", 1000)), -99, 1000},
      {ArgsOf(M("/x", "", 1000)), 1000, 1000},
      {ArgsOf(M("/x", "xyz", 1002)), 1002, 1002},  // other letters stay
      {ArgsOf(M("/x", "h", 999)), -99, 999},
      {BigEndian32(1002), 1002, 1002},  // untyped word
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Describe(M("/x")) + " row with node " + std::to_string(row.node));
    const ExactBytes bytes(row.args);
    OscArgReader args(bytes.data(), bytes.size());
    gLastReadNodeId = 12345;
    Node* node = Cmd_GetNode(world, args);
    EXPECT_EQ(node ? node->mID : -99, row.node);
    EXPECT_EQ(gLastReadNodeId, row.lastRead);
    EXPECT_TRUE(args.atEnd());
  }
}

}  // namespace
}  // namespace orvane::test
