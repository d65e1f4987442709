// The newcomer's road to a reply: tools/osc-client against the real program,
// and the table of control commands (engine/host/control/COMMANDS.md) held
// against the command tables the prefixes register and against the server's
// answers: each command table's row says what its COMMANDS.md row says
// (arguments, reply layouts, example), the replies the server is asked for
// are the ones the row names, and every reply layout the table gives is
// asked of the real server here (a private JACK server for the audio device
// and the MIDI ports), or named below as not run, with the reason. A layout
// the test neither runs nor names fails it, so the table and the test cannot
// drift apart.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clock/clock_commands.h"
#include "engine/host/control/engine_control.h"
#include "fixtures/command_reference_probes.h"
#include "fixtures/command_reference_table.h"
#include "fixtures/jack_dummy_server.h"
#include "fixtures/jack_midi_device.h"
#include "fixtures/running_server_test.h"
#include "fixtures/shell_command.h"
#include "fixtures/temp_folder.h"
#include "gamepad/src/schema/command_schema.h"
#include "midi/src/midi_commands.h"
#include "platform/udp_socket.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"
#include "transport/osc_control.h"

namespace orvane::test::command_reference {
namespace {

const std::string kSource = ORVANE_SOURCE_DIR;

struct ClientRun {
  int status = -1;
  std::string out;
};

// tools/osc-client with these arguments, to the end, its output collected.
ClientRun runClient(uint16_t port, const std::string& arguments) {
  const std::string command =
      kSource + "/tools/osc-client -p " + std::to_string(port) + " -w 10 -n 1 " + arguments + " 2>&1";
  const ShellRun shell = runShellCommand(command);
  return ClientRun{shell.status, shell.out};
}

using Layout = ReplyLayout;

// One row of the table.
struct Row {
  std::string address;
  std::string arguments;
  std::string replies;
  std::string example;
  bool sentOnly = false;  // a message the server sends, never asked for
  std::vector<Layout> layouts;
};

// "| address | arguments | replies | example |".
std::vector<Row> tableRows() {
  std::vector<Row> rows;
  for (const ReferenceRow& r : referenceRows(kSource + "/engine/host/control/COMMANDS.md", 3, 1))
    rows.push_back({r.address, r.cells[0], r.cells[1], r.cells[2], r.sentOnly, r.layouts});
  return rows;
}

// The rows of every command table a prefix registers.
std::vector<ControlCommandFacts> commandTables() {
  std::vector<ControlCommandFacts> rows;
  for (const auto& table : {EngineControl::orvaneCommands(), clockOwnCommands(), EngineControl::clockCommands(),
                            OscControl::commands(), gamepad::gamepad_commands(), midi::midi_commands()})
    rows.insert(rows.end(), table.begin(), table.end());
  return rows;
}

// The replies a command table's row names, in its order.
std::vector<std::string> repliesOf(const std::string& address) {
  std::vector<std::string> replies;
  for (const ControlCommandFacts& row : commandTables()) {
    if (row.address != address) continue;
    const std::string text(row.replies);
    const std::regex quoted(R"re("(/[^"]+)")re");
    for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it) replies.push_back((*it)[1]);
  }
  EXPECT_FALSE(replies.empty()) << address << " has no row naming a reply in any command table";
  return replies;
}

// The argument tags a COMMANDS.md arguments cell gives, in the tables'
// notation: "[count:i = 0 ...] name:s quantum: any number [on:T]" is
// "[i]sn[T]".
std::string argumentTagsOf(const std::string& cell) {
  std::string tags;
  const std::regex named(R"re((\[?)[a-z-]+:(?:([ifdhsbT])\b| any number))re");
  for (std::sregex_iterator it(cell.begin(), cell.end(), named), end; it != end; ++it) {
    const std::string tag = (*it)[2].matched ? (*it)[2].str() : "n";
    tags += (*it)[1].length() > 0 ? "[" + tag + "]" : tag;
  }
  return tags;
}

// The addresses the dispatchers not yet in a command table compare a
// message's address with: table rows ({"/midi/out/note_on", ...}) and
// comparisons (address == "/midi/refresh"), the subscription pair every control
// bridge answers under its prefix; and every command table's rows.
std::set<std::string> dispatchedAddresses() {
  const char* files[] = {
      "midi/midi_control.cpp",
      "gamepad/gamepad_control.cpp",
  };
  const std::regex named(R"re((?:\{|[!=]= )"(/(?:orvane|clock|midi|gamepad|osc)/[^"]+)")re");
  const std::regex bridge(R"re(ControlBridge\(\{"(/[a-z]+/)")re");
  std::set<std::string> found;
  for (const char* file : files) {
    const std::string text = readTextFile(kSource + "/" + file);
    EXPECT_FALSE(text.empty()) << file << " moved: name its new place here";
    for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it) found.insert((*it)[1]);
    for (std::sregex_iterator it(text.begin(), text.end(), bridge), end; it != end; ++it) {
      found.insert((*it)[1].str() + "notify/subscribe");
      found.insert((*it)[1].str() + "notify/unsubscribe");
    }
  }
  // A message the gamepad bridge sends and compares for its own log line.
  found.erase("/gamepad/devices");
  found.erase("/midi/ports");
  for (const ControlCommandFacts& row : commandTables()) found.insert(std::string(row.address));
  return found;
}

TEST(ControlCommandTable, EveryCommandTheDispatchersKnowHasARowAndEveryRowIsKnown) {
  const std::vector<Row> rows = tableRows();
  ASSERT_GT(rows.size(), 50u) << "the table did not parse";
  std::set<std::string> documented;
  for (const Row& row : rows)
    if (!row.sentOnly) documented.insert(row.address);

  const std::set<std::string> dispatched = dispatchedAddresses();
  ASSERT_GT(dispatched.size(), 50u);
  for (const std::string& address : dispatched)
    EXPECT_TRUE(documented.count(address)) << address << " is served but has no row in COMMANDS.md";
  for (const std::string& address : documented)
    EXPECT_TRUE(dispatched.count(address)) << address << " has a row in COMMANDS.md but nothing serves it";
}

TEST(ControlCommandTable, EachCommandTableRowSaysWhatItsReferenceRowSays) {
  const std::vector<Row> rows = tableRows();
  const std::vector<ControlCommandFacts> commands = commandTables();
  ASSERT_GT(commands.size(), 30u);
  std::set<std::string> seen;
  for (const ControlCommandFacts& command : commands) {
    const std::string address(command.address);
    SCOPED_TRACE(address);
    EXPECT_TRUE(seen.insert(address).second) << "two rows for one address";
    const Row* row = nullptr;
    for (const Row& r : rows)
      if (r.address == address && !r.sentOnly) row = &r;
    ASSERT_NE(row, nullptr) << "no row in COMMANDS.md";
    EXPECT_EQ(argumentTagsOf(row->arguments), command.arguments.tags) << row->arguments;
    EXPECT_EQ(row->example, command.example);
    // The same layouts, each once (a row may write one layout twice: for
    // its success and its failure).
    const auto distinct = [](const std::vector<Layout>& layouts) {
      std::set<std::pair<std::string, std::string>> found;
      for (const Layout& layout : layouts) found.insert({layout.address, layout.tags});
      return found;
    };
    const std::vector<Layout> layouts = replyLayoutsOf(std::string(command.replies), "");
    EXPECT_EQ(distinct(layouts), distinct(row->layouts)) << command.replies << "\n against " << row->replies;
    // A row that answers builds its reply in a buffer; one that never
    // answers has none.
    if (layouts.empty()) {
      EXPECT_EQ(command.answerBytes, 0u);
    }
  }
}

class CommandReferenceProgram : public RunningServerTest {
 protected:
  void SetUp() override { startServer({}, {"ORVANE_MIDI_API=none"}); }
};

TEST_F(CommandReferenceProgram, TheClientPrintsTheServersReplies) {
  struct Case {
    std::string arguments;
    std::string printed;
  };
  const Case cases[] = {
      {"/status", "/status.reply 1 "},
      {"/b_alloc iii 3 1024 1", "/done '/b_alloc' 3"},
      {"/b_query i 3", "/b_info 3 1024 1 "},
      {"/clock/tempo/get i 77", "/clock/tempo.reply 120.0 77"},
  };
  for (const Case& c : cases) {
    const ClientRun run = runClient(server->port(), c.arguments);
    EXPECT_EQ(run.status, 0) << c.arguments << ": " << run.out;
    EXPECT_EQ(run.out.rfind(c.printed, 0), 0u) << c.arguments << " printed: " << run.out;
  }
}

TEST_F(CommandReferenceProgram, EveryExampleInTheTableIsAnsweredWithTheReplyItNames) {
  int examples = 0;
  for (const Row& row : tableRows()) {
    if (row.example.empty()) continue;
    ++examples;
    const std::smatch reply = [&] {
      std::smatch m;
      EXPECT_TRUE(std::regex_search(row.replies, m, std::regex(R"re("(/[^"]+)")re"))) << row.address;
      return m;
    }();
    if (reply.empty()) continue;
    const ClientRun run = runClient(server->port(), row.example);
    EXPECT_EQ(run.status, 0) << row.example << ": " << run.out;
    EXPECT_EQ(run.out.rfind(reply[1].str() + " ", 0) == 0 || run.out == reply[1].str() + "\n", true)
        << row.example << " should answer " << reply[1] << "; printed: " << run.out;
  }
  EXPECT_GE(examples, 8);
}

// What the test asks of the server for a row: the request, what it then does
// from outside (a MIDI device playing, a cue sent), and the replies it waits
// for, each checked against its layout in the row (or in the row of a
// message the server sends on its own).
struct Probe {
  std::string row;
  std::string address;  // empty: nothing is sent
  std::vector<OscArg> args;
  std::vector<std::string> replies;
  bool ordered = true;  // the replies come in this order
  std::function<void()> act = {};
};

const NotRun kNotRun[] = {
    {"/gamepad/notify/subscribe", "/gamepad/in/button",
     "needs a game controller: SDL's virtual ones exist only in the process that makes them "
     "(tests/gamepad/ run the bridge with them)"},
    {"/gamepad/notify/subscribe", "/gamepad/in/axis", "needs a game controller, as above"},
};

// Against the server on a private JACK server: its audio device, and MIDI
// ports that a test client plays.
class CommandReferenceOnJack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(jack.ready()) << jack.error();
    ASSERT_TRUE(midi.ok());
    ASSERT_TRUE(midi.addSource("Keys"));
    ASSERT_TRUE(midi.addSink("Synth"));
    server = std::make_unique<RunningServer>(std::vector<std::string>{"--audio-driver", "JACK", "-z", "128"},
                                             std::vector<std::string>{"ORVANE_MIDI_API=jack"}, false);
    ASSERT_TRUE(server->up()) << server->process().stderrText();
  }
  void TearDown() override {
    if (server && server->up() && server->process().running()) stopCleanly(*server);
  }

  std::vector<Probe> probes(OscClient& client) {
    const auto s = [](const char* text) { return OscArg::string(text); };
    const auto i = [](int32_t v) { return OscArg::int32(v); };
    const auto f = [](float v) { return OscArg::float32(v); };
    const int64_t nowMicros = static_cast<int64_t>(ntpIn(std::chrono::microseconds(0)) >> 32) * 1000000;
    const auto playEveryKind = [this] {
      ASSERT_TRUE(server->process().waitForStderr("in=[t_keys]", kReplyLimit)) << server->process().stderrText();
      const std::vector<std::vector<uint8_t>> events = {{0x90, 60, 100},
                                                        {0x80, 60, 0},
                                                        {0xA0, 60, 10},
                                                        {0xB0, 7, 100},
                                                        {0xC0, 5},
                                                        {0xD0, 20},
                                                        {0xE0, 0, 64},
                                                        {0xF1, 0x10},
                                                        {0xF2, 16, 0},
                                                        {0xF3, 3},
                                                        {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7},
                                                        {0xF6},
                                                        {0xFA},
                                                        {0xFB},
                                                        {0xFC},
                                                        {0xFE},
                                                        {0xFF}};
      for (const auto& event : events) midi.send("Keys", event);
    };
    const uint16_t cuePort = pickUdpPort();
    const auto sendCue = [&client, cuePort] {
      // The cue server is heard once it runs; a cue sent before is lost.
      const platform::UdpSocket sender = platform::UdpSocket::bind(platform::ipv4Loopback(0), false);
      for (int attempt = 0; attempt < 100; ++attempt) {
        (void)sender.sendTo(platform::ipv4Loopback(cuePort), message("/cue", {OscArg::int32(1), OscArg::float32(2)}));
        if (client.waitUntil(
                [](const std::vector<DecodedOscMessage>& got) {
                  for (const auto& m : got)
                    if (m.address == "/external-osc-cue") return true;
                  return false;
                },
                std::chrono::milliseconds(100)))
          return;
      }
    };
    const std::string take = folder.file("take.wav");
    return {
        {"/orvane/notify", "/orvane/notify", {}, repliesOf("/orvane/notify")},
        // The subscriptions first: a client not yet subscribed gets the list
        // before the acknowledgement.
        {"/midi/notify/subscribe",
         "/midi/notify/subscribe",
         {i(7)},
         {"/midi/ports.reply", "/midi/notify/subscribe.reply"}},
        {"/gamepad/notify/subscribe",
         "/gamepad/notify/subscribe",
         {i(8)},
         {"/gamepad/devices.reply", "/gamepad/notify/subscribe.reply"}},
        {"/clock/notify/subscribe", "/clock/notify/subscribe", {i(9)}, repliesOf("/clock/notify/subscribe")},
        {"/osc/notify/subscribe", "/osc/notify/subscribe", {i(10)}, {repliesOf("/osc/notify/subscribe")[0]}},
        {"/osc/notify/subscribe",
         "/osc/cue-server/config",
         {i(cuePort), i(1), i(1)},
         {"/external-osc-cue"},
         true,
         sendCue},
        {"/midi/ports/list", "/midi/ports/list", {}, repliesOf("/midi/ports/list")},
        {"/midi/ports/get", "/midi/ports/get", {}, repliesOf("/midi/ports/get")},
        {"/midi/refresh", "/midi/refresh", {}, repliesOf("/midi/refresh")},
        {"/midi/out/enable", "/midi/out/enable", {s("t_synth"), i(1)}, {"/midi/ports"}},
        {"/midi/in/enable", "/midi/in/enable", {s("t_keys"), i(1)}, {"/midi/ports"}},
        // An id that names no port: JACK's own form of it, and a typo.
        {"/midi/out/enable", "/midi/out/enable", {s("t:Synth"), i(1)}, {"/fail"}},
        {"/midi/in/enable", "/midi/in/enable", {s("t_kyes"), i(1)}, {"/fail"}},
        {"/midi/notify/subscribe",
         "",
         {},
         {"/midi/in/note_on", "/midi/in/note_off", "/midi/in/poly_pressure", "/midi/in/control_change",
          "/midi/in/program_change", "/midi/in/channel_pressure", "/midi/in/pitch_bend", "/midi/in/time_code",
          "/midi/in/song_position", "/midi/in/song_select", "/midi/in/sysex", "/midi/in/tune_request", "/midi/in/start",
          "/midi/in/continue", "/midi/in/stop", "/midi/in/active_sensing", "/midi/in/reset"},
         true,
         playEveryKind},
        {"/gamepad/devices/list", "/gamepad/devices/list", {}, repliesOf("/gamepad/devices/list")},
        {"/gamepad/devices/get", "/gamepad/devices/get", {}, repliesOf("/gamepad/devices/get")},
        {"/gamepad/refresh", "/gamepad/refresh", {}, repliesOf("/gamepad/refresh")},
        {"/orvane/devices/list", "/orvane/devices/list", {}, repliesOf("/orvane/devices/list")},
        {"/orvane/devices/current", "/orvane/devices/current", {}, repliesOf("/orvane/devices/current")},
        {"/orvane/drivers/list", "/orvane/drivers/list", {}, repliesOf("/orvane/drivers/list")},
        {"/orvane/devices/report", "/orvane/devices/report", {}, repliesOf("/orvane/devices/report")},
        {"/orvane/devices/mode", "/orvane/devices/mode", {s("No Such Device")}, repliesOf("/orvane/devices/mode")},
        {"/orvane/drivers/switch", "/orvane/drivers/switch", {s("JACK")}, repliesOf("/orvane/drivers/switch")},
        {"/orvane/inputs/enable", "/orvane/inputs/enable", {i(1)}, repliesOf("/orvane/inputs/enable")},
        {"/orvane/devices/switch",
         "/orvane/devices/switch",
         {s(""), f(48000.0f), i(512)},
         repliesOf("/orvane/devices/switch")},
        // The reopen is a cold switch: a new World comes up.
        {"/orvane/devices/reopen", "/orvane/devices/reopen", {}, repliesOf("/orvane/devices/reopen"), false},
        {"/orvane/record/start",
         "/orvane/record/start",
         {s(take.c_str()), s("wav"), i(16)},
         repliesOf("/orvane/record/start")},
        {"/orvane/record/stop", "/orvane/record/stop", {}, repliesOf("/orvane/record/stop")},
        {"/clock/tempo/get", "/clock/tempo/get", {i(41)}, repliesOf("/clock/tempo/get")},
        {"/clock/transport/get", "/clock/transport/get", {i(42)}, repliesOf("/clock/transport/get")},
        {"/clock/transport/time/get", "/clock/transport/time/get", {i(43)}, repliesOf("/clock/transport/time/get")},
        {"/clock/rpc/beat_at_time",
         "/clock/rpc/beat_at_time",
         {OscArg::int64(nowMicros), f(4), i(44)},
         repliesOf("/clock/rpc/beat_at_time")},
        {"/clock/rpc/phase_at_time",
         "/clock/rpc/phase_at_time",
         {OscArg::int64(nowMicros), f(4), i(45)},
         repliesOf("/clock/rpc/phase_at_time")},
        {"/clock/rpc/beat_phase_at_time",
         "/clock/rpc/beat_phase_at_time",
         {OscArg::int64(nowMicros), f(4), i(46)},
         repliesOf("/clock/rpc/beat_phase_at_time")},
        {"/clock/rpc/time_at_beat",
         "/clock/rpc/time_at_beat",
         {f(8), f(4), i(47)},
         repliesOf("/clock/rpc/time_at_beat")},
        {"/clock/rpc/beat_phase_now",
         "/clock/rpc/beat_phase_now",
         {f(4), i(48)},
         repliesOf("/clock/rpc/beat_phase_now")},
        {"/clock/timelines/get", "/clock/timelines/get", {i(49)}, repliesOf("/clock/timelines/get")},
        {"/clock/start_stop_sync/get", "/clock/start_stop_sync/get", {i(50)}, repliesOf("/clock/start_stop_sync/get")},
        {"/clock/enabled/get", "/clock/enabled/get", {i(51)}, repliesOf("/clock/enabled/get")},
        {"/clock/time/now/get", "/clock/time/now/get", {i(52)}, repliesOf("/clock/time/now/get")},
        {"/clock/peers/count/get", "/clock/peers/count/get", {i(53)}, repliesOf("/clock/peers/count/get")},
        {"/clock/capabilities/get", "/clock/capabilities/get", {i(54)}, repliesOf("/clock/capabilities/get")},
        {"/clock/visibility/get", "/clock/visibility/get", {i(55)}, repliesOf("/clock/visibility/get")},
        {"/clock/audio/publish/get", "/clock/audio/publish/get", {i(56)}, repliesOf("/clock/audio/publish/get")},
        {"/clock/peer_name/get", "/clock/peer_name/get", {i(57)}, repliesOf("/clock/peer_name/get")},
        {"/clock/audio/channels/get", "/clock/audio/channels/get", {}, repliesOf("/clock/audio/channels/get")},
        {"/clock/audio/input/add",
         "/clock/audio/input/add",
         {s("0123456789abcdef"), s("0123456789abcdef"), i(8)},
         repliesOf("/clock/audio/input/add")},
        {"/clock/audio/input/latency/set",
         "/clock/audio/input/latency/set",
         {s("0123456789abcdef"), s("0123456789abcdef"), f(0.1f)},
         repliesOf("/clock/audio/input/latency/set")},
        {"/clock/audio/sink/add", "/clock/audio/sink/add", {s("out"), i(0), i(2)}, repliesOf("/clock/audio/sink/add")},
        {"/clock/audio/sinks/get", "/clock/audio/sinks/get", {}, repliesOf("/clock/audio/sinks/get")},
        {"/clock/audio/inputs/get", "/clock/audio/inputs/get", {}, repliesOf("/clock/audio/inputs/get")},
        {"/clock/peers/get", "/clock/peers/get", {}, repliesOf("/clock/peers/get")},
        {"/clock/unsupported", "/clock/no/such/verb", {i(58)}, {"/clock/unsupported"}},
        // A value the clock refuses is answered too, though the row says none.
        {"/clock/unsupported", "/clock/tempo/set", {s("fast"), i(59)}, {"/clock/unsupported"}},
    };
  }

  JackDummyServer jack{"ovcmdref"};
  JackMidiDevices midi{"t"};
  TempFolder folder{"cmdref"};
  std::unique_ptr<RunningServer> server;
};

TEST_F(CommandReferenceOnJack, EveryReplyLayoutInTheTableIsWhatTheServerSends) {
  const std::vector<Row> rows = tableRows();
  OscClient client(server->port());
  const std::vector<Probe> asked = probes(client);

  // Each layout is asked for or named as not run; each awaited reply has a
  // layout in the table.
  EXPECT_GT(expectEveryLayoutAskedOrNamed(rows, asked, kNotRun, "table"), 60u) << "the layouts did not parse";
  // Each command table's row that gives a reply layout is asked itself.
  for (const ControlCommandFacts& command : commandTables()) {
    if (replyLayoutsOf(std::string(command.replies), "").empty()) continue;
    bool probed = false;
    for (const Probe& probe : asked) probed = probed || (probe.row == command.address && probe.address == probe.row);
    EXPECT_TRUE(probed) << command.address << " names replies but the server is never asked for them";
  }

  for (const Probe& probe : asked) {
    SCOPED_TRACE(probe.row + " asked with " + (probe.address.empty() ? "nothing" : probe.address) +
                 argsText(probe.args));
    const size_t from = client.received().size();
    if (!probe.address.empty()) {
      ASSERT_TRUE(client.send(message(probe.address, probe.args)));
    }
    if (probe.act) probe.act();
    size_t after = from;
    for (const std::string& reply : probe.replies) {
      std::optional<DecodedOscMessage> got;
      ASSERT_NO_FATAL_FAILURE(awaitReplyInItsLayout(client, server->process(), rows, probe.row, reply,
                                                    probe.ordered ? after : from, probe.ordered, got, after));
      bool tagged = false;
      for (const Layout& layout : layoutsFor(rows, probe.row, reply)) tagged = tagged || layout.tags.ends_with("[i]");
      // A request's tag comes back last where the layout gives it.
      if (tagged && !probe.args.empty() && probe.args.back().kind() == osc_codec::OscKind::Int32) {
        ASSERT_FALSE(got->args.empty()) << reply;
        EXPECT_EQ(got->args.back(), probe.args.back()) << reply << " dropped the tag" << argsText(got->args);
      }
    }
  }
}

// What rows say that a client sees beside the layouts, on a headless server.
class CommandReferenceHeadless : public RunningServerTest {
 protected:
  void SetUp() override { startServer({}, {"ORVANE_MIDI_API=none"}); }
};

// "/sync" fences the synthesis core's commands only; a later control command
// that answers fences the control commands before it, which the table tells
// a client to use.
TEST_F(CommandReferenceHeadless, AControlCommandThatAnswersComesAfterTheControlCommandsBeforeIt) {
  OscClient client(server->port());
  for (int round = 0; round < 20; ++round) {
    const float bpm = 100.0f + static_cast<float>(round);
    client.send(message("/clock/tempo/set", {OscArg::float32(bpm)}));
    client.send(message("/clock/tempo/get", {OscArg::int32(round)}));
    const auto reply = client.waitFor("/clock/tempo.reply");
    ASSERT_TRUE(reply) << server->process().stderrText();
    ASSERT_EQ(reply->args.size(), 2u);
    EXPECT_EQ(reply->args[0].asFloat64(), static_cast<double>(bpm)) << "round " << round;
    EXPECT_EQ(reply->args[1].asInt32(), round);
  }
  const uint16_t cuePort = pickUdpPort();
  client.send(message("/osc/cue-server/config", {OscArg::int32(cuePort), OscArg::int32(1), OscArg::int32(1)}));
  client.send(message("/clock/tempo/get", {OscArg::int32(99)}));
  ASSERT_TRUE(client.waitFor("/clock/tempo.reply")) << server->process().stderrText();
  EXPECT_TRUE(udpPortBound(cuePort)) << "the cue server was not up when a later control command answered";
}

TEST_F(CommandReferenceHeadless, TheRowsMendedAgainstTheProgramHold) {
  OscClient client(server->port());
  // Any number other than 0 starts the transport and turns the sync on: a
  // 0.5 is not cut to 0.
  client.send(message("/clock/transport/set", {OscArg::float32(0.5f)}));
  client.send(message("/clock/start_stop_sync/set", {OscArg::float64(0.5)}));
  client.send(message("/clock/transport/get", {OscArg::int32(1)}));
  client.send(message("/clock/start_stop_sync/get", {OscArg::int32(2)}));
  const auto transport = client.waitFor("/clock/transport.reply");
  ASSERT_TRUE(transport) << server->process().stderrText();
  EXPECT_EQ(transport->args.at(0).asInt32(), 1) << argsText(transport->args);
  const auto sync = client.waitFor("/clock/start_stop_sync.reply");
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->args.at(0).asInt32(), 1) << argsText(sync->args);

  // A mode that names a device nobody lists is refused, and the mode before
  // stays; following the system default is taken.
  client.send(message("/orvane/devices/mode", {OscArg::string("No Such Device")}));
  const auto refused = client.waitFor("/orvane/devices/mode.reply");
  ASSERT_TRUE(refused) << server->process().stderrText();
  ASSERT_EQ(typeTagsOf(refused->args), "sis") << argsText(refused->args);
  EXPECT_EQ(refused->args[0].asText(), "");
  EXPECT_EQ(refused->args[1].asInt32(), 0);
  client.send(message("/orvane/devices/mode", {OscArg::string("")}));
  const auto followed = client.waitFor("/orvane/devices/mode.reply");
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->args, (std::vector<OscArg>{OscArg::string(""), OscArg::int32(1)}));

  // A command that reads no argument answers whatever follows its address,
  // a text that is not UTF-8 too, under every prefix.
  for (const char* address : {"/midi/ports/list", "/gamepad/devices/list", "/orvane/drivers/list"}) {
    client.send(message(address, {OscArg::string("\xff\xfe")}));
    const std::string replyAddress = repliesOf(address).at(0);
    EXPECT_TRUE(client.waitFor(replyAddress)) << address << "\n" << server->process().stderrText();
  }
  // A subscription is acknowledged with its id beside such a text.
  int32_t id = 60;
  for (const std::string prefix : {"/osc/", "/midi/", "/gamepad/"}) {
    client.send(message(prefix + "notify/subscribe", {OscArg::int32(++id), OscArg::string("\xff")}));
    const auto acknowledged = client.waitFor(prefix + "notify/subscribe.reply");
    ASSERT_TRUE(acknowledged) << prefix << "\n" << server->process().stderrText();
    EXPECT_EQ(acknowledged->args, std::vector<OscArg>{OscArg::int32(id)}) << prefix;
  }

  // The summary reaches the log as one line without a control byte.
  client.send(message("/orvane/summary"));
  ASSERT_TRUE(server->process().waitForStderr("[synth] v0.71 Ready...\n", kReplyLimit))
      << server->process().stderrText();
  const std::string err = server->process().stderrText();
  EXPECT_NE(err.find("\n[synth] v0.71 Ready...\n"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x01'), std::string::npos) << err;
}

}  // namespace
}  // namespace orvane::test::command_reference
