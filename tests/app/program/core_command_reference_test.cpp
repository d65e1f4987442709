// The reference of the synthesis core's commands (server/commands/COMMANDS.md)
// held against the command library the program registers and against the
// real server: every command of the table has a row under its number and no
// row names a command the table does not have, and every reply layout a row
// gives is asked of a headless server here (or named below as not run, with
// the reason). A layout the test neither runs nor names fails it, so the
// reference and the test cannot drift apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fixtures/command_reference_probes.h"
#include "fixtures/command_reference_table.h"
#include "fixtures/running_server_test.h"
#include "fixtures/temp_folder.h"
#include "server/command_library.h"
#include "server/commands/command_table.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"
#include "test-tools/synthdef_writer.h"
#include "test-tools/world_harness.h"

namespace orvane::test::core_command_reference {
namespace {

const std::string kSource = ORVANE_SOURCE_DIR;

// "| command | number | arguments | replies |".
std::vector<ReferenceRow> tableRows() { return referenceRows(kSource + "/server/commands/COMMANDS.md", 3, 2); }

// The commands of the command table by address and number, as the program's
// own command library holds them once a World is up: every number whose
// command a row of the table registered.
std::map<std::string, int> commandTable() {
  const WorldHarness harness;  // brings the World up, which registers the commands
  EXPECT_NE(harness.world(), nullptr) << harness.error();
  std::map<std::string, int> commands;
  for (int32_t number = 0; number < kNumCommandNumbers; ++number) {
    const HX_LibCmd* command = CommandLibrary_FindByNumber(number);
    if (command && CommandTable_FactsOf(command)) commands[command->name()] = number;
  }
  return commands;
}

TEST(CoreCommandReference, EveryCommandOfTheTableHasARowUnderItsNumberAndEveryRowIsACommand) {
  const std::vector<ReferenceRow> rows = tableRows();
  ASSERT_GT(rows.size(), 60u) << "the reference did not parse";
  const std::map<std::string, int> table = commandTable();
  ASSERT_GT(table.size(), 60u) << "the command table did not parse";

  std::map<std::string, std::string> documented;
  for (const ReferenceRow& row : rows) {
    if (row.sentOnly) continue;
    EXPECT_TRUE(documented.emplace(row.address, row.cells[0]).second) << row.address << " has two rows";
  }
  for (const auto& [name, number] : table) {
    const auto found = documented.find(name);
    EXPECT_TRUE(found != documented.end()) << name << " is in the command table but has no row in COMMANDS.md";
    if (found != documented.end()) {
      EXPECT_EQ(found->second, std::to_string(number)) << name << "'s number";
    }
  }
  for (const auto& [name, number] : documented)
    EXPECT_TRUE(table.count(name)) << name << " has a row in COMMANDS.md but the command table has no such command";
}

// What the test asks of the server for a row, and the replies it waits for,
// in order, each checked against its layout in the row (or in the row of a
// message the server sends on its own).
struct Probe {
  std::string row;
  std::string address;
  std::vector<OscArg> args;
  std::vector<std::string> replies;
  bool ordered = true;     // the replies come in this order
  const char* error = "";  // the error text of the list its "/fail" carries, if it is asked for one
};

// The error texts the reference lists ("- The error texts: ..."), each as
// written there ("Node N not found").
std::vector<std::string> errorTexts() {
  const std::string text = readTextFile(kSource + "/server/commands/COMMANDS.md");
  const size_t from = text.find("- The error texts:");
  const size_t to = text.find("\n- ", from + 1);
  EXPECT_NE(from, std::string::npos) << "the error list moved";
  if (from == std::string::npos) return {};
  // A newline inside a quoted text is the document's line wrap.
  std::string list = text.substr(from, to - from);
  std::replace(list.begin(), list.end(), '\n', ' ');
  list = std::regex_replace(list, std::regex(" +"), " ");
  const std::regex quoted("\"([^\"]+)\"");
  std::vector<std::string> texts;
  // A quoted command ("/c_getn") or option ("-n") in an explanation is no
  // error text.
  for (std::sregex_iterator it(list.begin(), list.end(), quoted), end; it != end; ++it)
    if ((*it)[1].str().front() != '/' && (*it)[1].str().front() != '-') texts.push_back((*it)[1]);
  return texts;
}

// An error text of the list as a pattern of the text the server sends: N is
// a node ID.
std::regex errorPattern(const std::string& listed) {
  std::string pattern;
  for (size_t k = 0; k < listed.size(); ++k) {
    const char c = listed[k];
    const bool word = (k == 0 || listed[k - 1] == ' ') && (k + 1 == listed.size() || listed[k + 1] == ' ');
    if (c == 'N' && word)
      pattern += "-?[0-9]+";
    else if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ')
      pattern += c;
    else
      pattern += std::string("\\") + c;
  }
  return std::regex(pattern);
}

// Error texts of the list no probe here provokes, and why.
const std::pair<const char*, const char*> kErrorsNotRun[] = {
    {"out of real time memory",
     "needs the real-time pool used up, which takes a definition built for it; "
     "tests/server/synth_commands_test.cpp provokes it on a World with a small pool"},
};

const NotRun kNotRun[] = {
    {"/b_allocPtr", "/done",
     "needs sample memory the engine host issued for the buffer (buffer_block_issue), which no client can ask "
     "for; tests/server/buffer_commands_test.cpp installs such blocks on a World"},
    {"/b_allocPtr", "/orvane/buffer/allocated", "needs an issued block, as above"},
    {"/superclock_get", "/fail",
     "the program publishes its clock before it serves a command; a World without the engine has none "
     "(tests/server runs it so)"},
};

class CoreCommandReferenceHeadless : public RunningServerTest {
 protected:
  // Few nodes, so that a probe can ask for more than there is room for.
  static constexpr int32_t kMaxNodes = 40;
  void SetUp() override { startServer({"-n", std::to_string(kMaxNodes)}, {"ORVANE_MIDI_API=none"}); }

  std::vector<Probe> probes() {
    const auto s = [](const std::string& text) { return OscArg::string(text); };
    const auto i = [](int32_t v) { return OscArg::int32(v); };
    const auto f = [](float v) { return OscArg::float32(v); };
    const auto b = [](const std::vector<uint8_t>& bytes) { return OscArg::blob(bytes); };
    const std::string sine = kSource + "/synthdefs/sine.hxsyndef";
    const std::string take = folder.file("take.wav");
    const std::string missing = folder.file("no-such-file.wav");
    // A synth with the unit that has commands of its own.
    SynthDefBuilder demo("cmddemo");
    demo.addUnit("UnitCmdDemo", Rate::Control, {}, 1);
    const std::vector<uint8_t> demoBytes = demo.bytes(2);
    // "/sync" in a completion message: performed when the command's work is done.
    const std::vector<uint8_t> syncMessage = message("/sync", {i(77)});
    // More groups than the server's "-n" leaves room for.
    std::vector<OscArg> manyGroups;
    for (int32_t k = 0; k < kMaxNodes; ++k) manyGroups.insert(manyGroups.end(), {i(3000 + k), i(1), i(0)});
    return {
        {"/notify", "/notify", {i(1)}, {"/done"}},
        {"/notify", "/notify", {i(0)}, {"/done"}},
        {"/notify", "/notify", {i(0)}, {"/fail"}},
        {"/notify", "/notify", {i(1)}, {"/done"}},
        {"/status", "/status", {}, {"/status.reply"}},
        {"/version", "/version", {}, {"/version.reply"}},
        {"/rtMemoryStatus", "/rtMemoryStatus", {}, {"/rtMemoryStatus.reply"}},
        {"/superclock_get", "/superclock_get", {}, {"/superclock_get.reply"}},
        {"/d_load", "/d_load", {s(sine)}, {"/done"}},
        {"/d_load", "/d_load", {s(missing)}, {"/fail"}},
        {"/d_loadDir", "/d_loadDir", {s(kSource + "/synthdefs")}, {"/done"}},
        {"/d_loadDir", "/d_loadDir", {s(missing)}, {"/fail"}},
        {"/d_recv", "/d_recv", {b(demoBytes), b(syncMessage)}, {"/synced", "/done"}, false},
        {"/d_recv", "/d_recv", {b({'H', 'X', 'g', 'f', 0, 0, 0, 9})}, {"/fail"}},
        {"/s_new", "/s_new", {s("sine"), i(1000), i(0), i(0), s("amp"), f(0)}, {"/n_go"}},
        {"/s_new", "/s_new", {s("no-such-def"), i(1001)}, {"/fail"}},
        {"/s_newargs", "/s_newargs", {s("sine"), i(1001), i(1), i(0), s("amp"), i(1), f(0)}, {"/n_go"}},
        {"/s_newargs", "/s_newargs", {s("no-such-def"), i(1002)}, {"/fail"}},
        {"/g_new", "/g_new", {i(2000), i(1), i(0)}, {"/n_go"}},
        {"/g_new", "/g_new", {i(2000), i(0), i(1000)}, {"/fail"}},
        {"/p_new", "/p_new", {i(2001), i(1), i(0)}, {"/n_go"}},
        {"/n_run", "/n_run", {i(1000), i(0)}, {"/n_off"}},
        {"/n_run", "/n_run", {i(1000), i(1)}, {"/n_on"}},
        {"/n_run", "/n_run", {i(999), i(1)}, {"/fail"}},
        {"/n_before", "/n_before", {i(1001), i(1000)}, {"/n_move"}},
        {"/n_after", "/n_after", {i(1001), i(1000)}, {"/n_move"}},
        {"/g_head", "/g_head", {i(2000), i(1001)}, {"/n_move"}},
        {"/g_head", "/g_head", {i(999), i(1001)}, {"/fail"}},
        {"/g_tail", "/g_tail", {i(0), i(1001)}, {"/n_move"}},
        {"/n_order", "/n_order", {i(0), i(2000), i(1001)}, {"/n_move"}},
        {"/n_order", "/n_order", {i(0), i(999), i(1001)}, {"/fail"}},
        {"/n_query", "/n_query", {i(2000)}, {"/n_info"}},
        {"/n_query", "/n_query", {i(999)}, {"/fail"}},
        {"/n_set", "/n_set", {i(999), s("freq"), f(1)}, {"/fail"}},
        {"/n_setn", "/n_setn", {i(999), s("freq"), i(1), f(1)}, {"/fail"}},
        {"/n_fill", "/n_fill", {i(999), s("freq"), i(1), f(1)}, {"/fail"}},
        {"/n_map", "/n_map", {i(999), s("freq"), i(0)}, {"/fail"}},
        {"/n_mapn", "/n_mapn", {i(999), s("freq"), i(0), i(1)}, {"/fail"}},
        {"/n_mapa", "/n_mapa", {i(999), s("freq"), i(0)}, {"/fail"}},
        {"/n_mapan", "/n_mapan", {i(999), s("freq"), i(0), i(1)}, {"/fail"}},
        {"/s_get", "/s_get", {i(1000), s("freq"), i(0)}, {"/n_set"}},
        {"/s_get", "/s_get", {i(999), s("freq")}, {"/fail"}},
        {"/s_getn", "/s_getn", {i(1000), s("freq"), i(2), i(1), i(1)}, {"/n_setn"}},
        {"/s_getn", "/s_getn", {i(999), s("freq"), i(1)}, {"/fail"}},
        {"/g_queryTree", "/g_queryTree", {i(0), i(0)}, {"/g_queryTree.reply"}},
        {"/g_queryTree", "/g_queryTree", {i(0), i(1)}, {"/g_queryTree.reply"}},
        {"/g_queryTree", "/g_queryTree", {i(999), i(0)}, {"/fail"}},
        {"/g_dumpTree", "/g_dumpTree", {i(999), i(0)}, {"/fail"}},
        {"/s_new", "/s_new", {s("cmddemo"), i(1002), i(1), i(0)}, {"/n_go"}},
        {"/u_cmd", "/u_cmd", {i(1002), i(0), s("testCommand"), i(4), f(1)}, {"/done"}},
        {"/u_cmd", "/u_cmd", {i(999), i(0), s("setValue")}, {"/fail"}},
        {"/cmd", "/cmd", {s("pluginCmdDemo"), f(1), f(2), s("x")}, {"/done"}},
        {"/cmd", "/cmd", {s("noSuchCommand")}, {"/fail"}},
        {"/n_free", "/n_free", {i(1002)}, {"/n_end"}},
        {"/n_free", "/n_free", {i(1002)}, {"/fail"}, true, "Node N not found"},
        {"/d_free", "/d_free", {s("cmddemo")}, {"/d_removed"}},
        {"/s_noid", "/s_noid", {i(1001)}, {"/n_end"}},
        {"/s_new", "/s_new", {s("sine"), i(1003), i(0), i(2000), s("amp"), f(0)}, {"/n_go"}},
        {"/g_freeAll", "/g_freeAll", {i(2000)}, {"/n_end"}},
        {"/g_freeAll", "/g_freeAll", {i(999)}, {"/fail"}},
        {"/g_deepFree", "/g_deepFree", {i(999)}, {"/fail"}},
        {"/d_free", "/d_free", {i(5)}, {"/fail"}},
        {"/c_set", "/c_set", {i(-1), f(1)}, {"/fail"}},
        {"/c_setn", "/c_setn", {i(-1), i(1), f(1)}, {"/fail"}},
        {"/c_get", "/c_get", {i(0), i(1)}, {"/c_set"}},
        {"/c_get", "/c_get", {i(-1)}, {"/fail"}},
        {"/c_getn", "/c_getn", {i(0), i(3), i(5), i(1)}, {"/c_setn"}},
        {"/c_getn", "/c_getn", {i(-1), i(1)}, {"/fail"}},
        {"/b_alloc", "/b_alloc", {i(1), i(1024), i(2), b(syncMessage)}, {"/synced", "/done"}, false},
        {"/b_alloc", "/b_alloc", {i(1), i(0), i(1)}, {"/fail"}},
        {"/b_gen", "/b_gen", {i(1), s("normalize"), f(0.5f)}, {"/done"}},
        // Buffer 1 has two channels: a sum of sines fills one.
        {"/b_gen", "/b_gen", {i(1), s("sine1"), i(7), f(1), f(0.5f)}, {"/fail"}},
        {"/b_gen", "/b_gen", {i(1), s("noSuchGenerator")}, {"/fail"}},
        {"/b_zero", "/b_zero", {i(1)}, {"/done"}},
        {"/b_set", "/b_set", {i(1), i(1 << 20), f(1)}, {"/fail"}},
        {"/b_get", "/b_get", {i(1), i(0), i(1)}, {"/b_set"}},
        {"/b_get", "/b_get", {i(1), i(1 << 20)}, {"/fail"}},
        {"/b_getn", "/b_getn", {i(1), i(0), i(4), i(8), i(2)}, {"/b_setn"}},
        {"/b_getn", "/b_getn", {i(1), i(0), i(1 << 20)}, {"/fail"}},
        {"/b_query", "/b_query", {i(1), i(2)}, {"/b_info"}},
        {"/b_write", "/b_write", {i(1), s(take), s("wav"), s("float")}, {"/done"}},
        {"/b_write", "/b_write", {i(1), s(folder.file("x")), s("no-such-header")}, {"/fail"}},
        {"/b_write", "/b_write", {i(1), s(folder.file("none/x.wav")), s("wav")}, {"/fail"}},
        {"/b_read", "/b_read", {i(1), s(take)}, {"/done"}},
        {"/b_read", "/b_read", {i(1), s(missing)}, {"/fail"}},
        {"/b_readChannel", "/b_readChannel", {i(1), s(take), i(0), i(-1), i(0), i(0), i(1)}, {"/done"}},
        {"/b_readChannel", "/b_readChannel", {i(1), s(missing)}, {"/fail"}},
        {"/b_allocRead", "/b_allocRead", {i(2), s(take)}, {"/done"}},
        {"/b_allocRead", "/b_allocRead", {i(2), s(missing)}, {"/fail"}},
        {"/b_allocReadChannel", "/b_allocReadChannel", {i(3), s(take), i(0), i(0), i(1)}, {"/done"}},
        {"/b_allocReadChannel", "/b_allocReadChannel", {i(3), s(missing)}, {"/fail"}},
        {"/b_close", "/b_close", {i(1)}, {"/done"}},
        {"/b_free", "/b_free", {i(1)}, {"/done"}},
        {"/b_allocPtr", "/b_allocPtr", {i(4), i(4096), i(16), i(1), f(48000)}, {"/fail"}},
        // The error list, each text provoked where its row stands no probe
        // above asks for it.
        {"/s_new", "/s_new", {s("sine"), i(1010), i(5), i(0)}, {"/fail"}, true, "failed"},
        {"/g_new", "/g_new", {i(2010), i(2), i(999)}, {"/fail"}, true, "target Node N not found"},
        {"/g_head", "/g_head", {i(999), i(1000)}, {"/fail"}, true, "Group N not found"},
        {"/s_new", "/s_new", {s("no-such-def"), i(1010)}, {"/fail"}, true, "SynthDef not found"},
        {"/s_new", "/s_new", {i(5)}, {"/fail"}, true, "wrong argument type"},
        {"/c_get", "/c_get", {i(-1)}, {"/fail"}, true, "index out of range"},
        {"/s_new", "/s_new", {s("sine"), i(1000), i(0), i(0)}, {"/fail"}, true, "duplicate node ID"},
        {"/s_new", "/s_new", {s("sine"), i(-5), i(0), i(0)}, {"/fail"}, true, "negative node IDs are reserved"},
        {"/g_new", "/g_new", {i(2010), i(4), i(0)}, {"/fail"}, true, "can't replace group 0"},
        {"/b_gen", "/b_gen", {i(1), s("noSuchGenerator")}, {"/fail"}, true, "buf gen routine not found"},
        {"/c_getn", "/c_getn", {i(0), i(14000)}, {"/fail"}, true, "buffer overflow"},
        {"/g_new", "/g_new", manyGroups, {"/fail"}, true, "too many nodes"},
        {"/sync", "/sync", {i(5)}, {"/synced"}},
        {"/quit", "/quit", {}, {"/done"}},
    };
  }

  TempFolder folder{"corecmdref"};
};

// The header's other two ways of addressing a command, its bare name and its
// number, for a sample of rows: each answered as the "/" form is, a "/fail"
// naming the command as it was addressed (the numbered form by its "/"
// name), and a bare name or number no command has answered "/fail" too.
TEST_F(CoreCommandReferenceHeadless, ASampleOfRowsIsAnsweredAlikeByItsBareNameAndItsNumber) {
  const std::map<std::string, int> table = commandTable();
  const auto numbered = [](int number, const std::vector<OscArg>& args) {
    Bytes m = message("/x", args);  // "/x" and its padding take the four bytes
    m[0] = m[1] = m[2] = 0;
    m[3] = static_cast<uint8_t>(number);
    return m;
  };
  struct Row {
    std::string command;
    std::vector<OscArg> args;
    std::string reply;  // what the "/" form answers
  };
  const Row sample[] = {
      {"/status", {}, "/status.reply"},
      {"/version", {}, "/version.reply"},
      {"/sync", {OscArg::int32(3)}, "/synced"},
      {"/c_get", {OscArg::int32(0)}, "/c_set"},
      {"/b_query", {OscArg::int32(0)}, "/b_info"},
      {"/n_query", {OscArg::int32(999)}, "/fail"},
      {"/g_head", {OscArg::int32(999), OscArg::int32(1)}, "/fail"},
  };
  OscClient client(server->port());
  int32_t fence = 500;
  const auto answered = [&](const Bytes& packet) {
    const size_t from = client.received().size();
    EXPECT_TRUE(client.send(packet));
    EXPECT_TRUE(client.send(message("/sync", {OscArg::int32(++fence)})));
    EXPECT_TRUE(client.waitUntil([&](const std::vector<DecodedOscMessage>& all) {
      return !all.empty() && all.back().address == "/synced" && all.back().args.at(0) == OscArg::int32(fence);
    })) << server->process().stderrText();
    std::vector<DecodedOscMessage> all = client.received();
    return std::vector<DecodedOscMessage>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end() - 1);
  };
  for (const Row& row : sample) {
    SCOPED_TRACE(row.command);
    ASSERT_TRUE(table.count(row.command)) << "no such command in the table";
    const std::string bare = row.command.substr(1);
    const std::pair<Bytes, std::string> forms[] = {{message(row.command, row.args), row.command},
                                                   {message(bare, row.args), bare},
                                                   {numbered(table.at(row.command), row.args), row.command}};
    for (const auto& [packet, named] : forms) {
      SCOPED_TRACE("addressed as " + named);
      const std::vector<DecodedOscMessage> heard = answered(packet);
      ASSERT_EQ(heard.size(), 1u) << server->process().stderrText();
      EXPECT_EQ(heard[0].address, row.reply);
      if (row.reply == "/fail") {
        EXPECT_EQ(heard[0].args.at(0).asText(), named) << argsText(heard[0].args);
      }
    }
  }
  // Names and numbers no command has.
  int unused = 0;
  while (std::any_of(table.begin(), table.end(), [&](const auto& entry) { return entry.second == unused; })) ++unused;
  for (const Bytes& packet : {message("no_such_command"), numbered(unused, {})}) {
    const std::vector<DecodedOscMessage> heard = answered(packet);
    ASSERT_EQ(heard.size(), 1u) << server->process().stderrText();
    EXPECT_EQ(heard[0].address, "/fail") << argsText(heard[0].args);
  }
}

TEST_F(CoreCommandReferenceHeadless, EveryErrorTextOfTheListIsProvokedOrNamedAsNotRun) {
  const std::vector<std::string> texts = errorTexts();
  ASSERT_GT(texts.size(), 10u) << "the error list did not parse";
  const std::vector<Probe> asked = probes();
  for (const std::string& text : texts) {
    const bool provoked = std::any_of(asked.begin(), asked.end(), [&](const Probe& p) { return text == p.error; });
    const bool named = std::any_of(std::begin(kErrorsNotRun), std::end(kErrorsNotRun),
                                   [&](const auto& skipped) { return text == skipped.first; });
    EXPECT_TRUE(provoked || named) << "\"" << text << "\" is in the error list but no probe provokes it";
  }
  for (const Probe& probe : asked)
    if (*probe.error) {
      EXPECT_NE(std::find(texts.begin(), texts.end(), probe.error), texts.end())
          << probe.error << " is not in the error list";
    }
}

TEST_F(CoreCommandReferenceHeadless, EveryReplyLayoutInTheReferenceIsWhatTheServerSends) {
  const std::vector<ReferenceRow> rows = tableRows();
  const std::vector<Probe> asked = probes();

  // Each layout is asked for or named as not run; each awaited reply has a
  // layout in the reference.
  EXPECT_GT(expectEveryLayoutAskedOrNamed(rows, asked, kNotRun, "reference"), 80u) << "the layouts did not parse";

  OscClient client(server->port());
  for (const Probe& probe : asked) {
    SCOPED_TRACE(probe.row + " asked with " + probe.address + argsText(probe.args));
    const size_t from = client.received().size();
    ASSERT_TRUE(client.send(message(probe.address, probe.args)));
    size_t after = from;
    size_t last = from;
    for (const std::string& reply : probe.replies) {
      std::optional<DecodedOscMessage> got;
      ASSERT_NO_FATAL_FAILURE(awaitReplyInItsLayout(client, server->process(), rows, probe.row, reply,
                                                    probe.ordered ? after : from, probe.ordered, got, after));
      last = std::max(last, after);
      // A "/done" or "/fail" names the command it answers.
      if ((reply == "/done" || reply == "/fail") && !got->args.empty() &&
          got->args[0].kind() == osc_codec::OscKind::String && probe.row != "/cmd" && probe.row != "/u_cmd") {
        EXPECT_EQ(got->args[0].asText(), probe.address) << argsText(got->args);
      }
      if (reply == "/fail" && *probe.error) {
        ASSERT_GE(got->args.size(), 2u) << argsText(got->args);
        EXPECT_TRUE(std::regex_match(got->args[1].asText(), errorPattern(probe.error)))
            << "the list's \"" << probe.error << "\" came as" << argsText(got->args);
      }
    }
    // Whatever else this probe answers comes before the next one's answers.
    if (probe.address == "/quit") continue;
    const int32_t fence = 100000 + static_cast<int32_t>(&probe - asked.data());
    ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(fence)})));
    ASSERT_TRUE(client.waitUntil([&](const std::vector<DecodedOscMessage>& all) {
      for (size_t k = last; k < all.size(); ++k)
        if (all[k].address == "/synced" && !all[k].args.empty() && all[k].args[0] == OscArg::int32(fence)) return true;
      return false;
    })) << server->process().stderrText();
  }
}

}  // namespace
}  // namespace orvane::test::core_command_reference
