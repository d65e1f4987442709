// The MIDI bridge of the real program when JACK changes under it without
// the program seeing each step: a device's port that leaves and comes back
// under its name while the program is stopped, the bridge's own JACK
// client dropped by the server while the server goes on, and a server that
// starts after the program.
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/jack_dummy_server.h"
#include "fixtures/jack_midi_device.h"
#include "fixtures/running_server_test.h"
#include "platform/midi_ports.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using platform::MidiDirection;

// The program stopped as a debugger or a starved core stops it, and let go
// on every way out; the constructor returns once every thread has stopped.
class StoppedProgram {
 public:
  explicit StoppedProgram(ServerProcess& program) : mProgram(program) {
    mProgram.sendSignal(SIGSTOP);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(mStopped = everyThreadStopped(mProgram.pid())) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  }
  ~StoppedProgram() { mProgram.sendSignal(SIGCONT); }
  StoppedProgram(const StoppedProgram&) = delete;
  StoppedProgram& operator=(const StoppedProgram&) = delete;
  [[nodiscard]] bool stopped() const { return mStopped; }

 private:
  ServerProcess& mProgram;
  bool mStopped = false;
};

std::vector<std::unique_ptr<JackMidiDevices>>& keptDevices() {
  static auto* const kept = new std::vector<std::unique_ptr<JackMidiDevices>>;
  return *kept;
}

// One direction of the bridge as a device of the test's client plays it.
struct PortReturnDirection {
  const char* name;
  MidiDirection direction;
};

void PrintTo(const PortReturnDirection& d, std::ostream* out) { *out << d.name; }

// The device port, its id in the program, and the "*" enable of its side.
class MidiPortReturn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!programFirst()) {
      ASSERT_NO_FATAL_FAILURE(startJackAndDevices());
    }
    std::vector<std::string> args{"-z", "64"};
    if (playsOnJack()) args.insert(args.end(), {"--audio-driver", "JACK", "-i", "0"});
    server = std::make_unique<RunningServer>(
        args,
        std::vector<std::string>{"ORVANE_MIDI_API=jack",
                                 "JACK_DEFAULT_SERVER=" + JackDummyServer::serverName(kJackPrefix),
                                 "JACK_NO_START_SERVER=1"},
        !playsOnJack());
    ASSERT_TRUE(server->up()) << server->process().stderrText();
    client = std::make_unique<OscClient>(server->port());
    client->send(message("/midi/notify/subscribe", {OscArg::int32(7)}));
    ASSERT_TRUE(client->waitFor("/midi/notify/subscribe.reply")) << log();
  }
  // The server goes first, then JACK: a client of the program that JACK
  // dropped is left to the server at the program's exit, and the server, in
  // the fixture's synchronous mode, waits out its client time-out on cycle
  // after cycle before it lets it go, which a close of the test's own client
  // would wait behind for minutes.
  void TearDown() override {
    client.reset();
    if (server && server->up() && server->process().running()) stopCleanly(*server);
    server.reset();
    if (jack) jack->stop(SIGKILL);
  }

  // Whether the program plays on an audio device of the test's JACK server
  // (a client of its own, JUCE's) rather than headless.
  virtual bool playsOnJack() const { return false; }
  // Whether the program starts before the JACK server (the test starts the
  // server and the device then).
  virtual bool programFirst() const { return false; }

  // The JACK server (again, after a stop) and the device's client with its
  // two ports.
  void startJackAndDevices() {
    jack = startJack();
    ASSERT_TRUE(jack->ready()) << jack->error();
    devices = openDevices();
    ASSERT_TRUE(devices->ok());
    ASSERT_TRUE(devices->addSource("Beat") && devices->addSink("Synth"));
  }

  std::string log() const { return server->process().stderrText(); }

  // "/midi/in/enable" or "/midi/out/enable" of every port.
  void enableAll(MidiDirection direction, bool on) {
    const size_t from = client->received().size();
    client->send(message(direction == MidiDirection::Input ? "/midi/in/enable" : "/midi/out/enable",
                         {OscArg::string("*"), OscArg::int32(on ? 1 : 0)}));
    ASSERT_TRUE(portsShow(from, direction, on)) << log();
  }

  // Whether a "/midi/ports" came after the first `from` messages showing the
  // device's port of the direction open (or closed).
  bool portsShow(size_t from, MidiDirection direction, bool open) {
    const std::string id = direction == MidiDirection::Input ? "t_beat" : "t_synth";
    return client->waitUntil([&](const std::vector<DecodedOscMessage>& all) {
      for (size_t i = from; i < all.size(); ++i) {
        const DecodedOscMessage& m = all[i];
        if (m.address != "/midi/ports" || m.args.empty()) continue;
        size_t at = direction == MidiDirection::Output ? 1 + 2 * static_cast<size_t>(m.args[0].asInt32()) : 0;
        if (at >= m.args.size()) continue;
        const auto ports = static_cast<size_t>(m.args[at++].asInt32());
        for (size_t p = 0; p < ports && at + 1 < m.args.size(); ++p, at += 2)
          if (m.args[at].asText() == id && (m.args[at + 1].asInt32() != 0) == open) return true;
      }
      return false;
    });
  }

  // A "/midi/refresh", waited for: its "/midi/ports" comes once it is done.
  bool refreshed() {
    const size_t from = client->received().size();
    client->send(message("/midi/refresh"));
    return client->waitUntil([&](const std::vector<DecodedOscMessage>& all) {
      return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end(),
                         [](const DecodedOscMessage& m) { return m.address == "/midi/ports"; });
    });
  }

  // A note every 0.1 s through the bridge in the direction until one comes
  // through, for at most ten seconds: a connection reaches JACK's graph a
  // cycle or more after it is made.
  bool noteComesThrough(MidiDirection direction) {
    for (int i = 0; i < 100; ++i) {
      if (direction == MidiDirection::Output) {
        const size_t had = devices->received("Synth").size();
        client->send(message("/midi/out/note_on",
                             {OscArg::string("*"), OscArg::int32(1), OscArg::int32(60), OscArg::int32(90)}));
        const auto until = std::chrono::steady_clock::now() + 100ms;
        while (std::chrono::steady_clock::now() < until) {
          if (devices->received("Synth").size() > had) return true;
          std::this_thread::sleep_for(5ms);
        }
      } else {
        const size_t from = client->received().size();
        devices->send("Beat", {0x90, 60, 90});
        if (client->waitUntil(
                [&](const std::vector<DecodedOscMessage>& all) {
                  for (size_t m = from; m < all.size(); ++m)
                    if (all[m].address == "/midi/in/note_on" && !all[m].args.empty() &&
                        all[m].args[0] == OscArg::string("t_beat"))
                      return true;
                  return false;
                },
                100ms))
          return true;
      }
    }
    return false;
  }

  // Asynchronous: a client of the program that is stopped, or that JACK
  // threw out without taking it out of the graph, holds no cycle of the
  // test's own client. The notes are sent until one comes through.
  static constexpr const char* kJackPrefix = "ovmidireturn";
  static std::unique_ptr<JackDummyServer> startJack() {
    return std::make_unique<JackDummyServer>(kJackPrefix, 48000, 256, JackDummyServer::Cycles::Asynchronous);
  }
  static JackMidiDevices* openDevices() {
    return keptDevices().emplace_back(std::make_unique<JackMidiDevices>("t")).get();
  }

  // The device's port of the direction leaves and comes back under its name.
  bool portLeavesAndComesBack(MidiDirection direction) {
    const std::string port = direction == MidiDirection::Input ? "Beat" : "Synth";
    devices->remove(port);
    const std::vector<std::string> between = jack->ports();
    if (std::find(between.begin(), between.end(), devices->fullName(port)) != between.end()) return false;
    return direction == MidiDirection::Input ? devices->addSource(port) : devices->addSink(port);
  }

  std::unique_ptr<JackDummyServer> jack;
  // Kept: libjack crashes on a client of an ended server when it is closed.
  JackMidiDevices* devices = nullptr;
  std::unique_ptr<RunningServer> server;
  std::unique_ptr<OscClient> client;
};

class MidiPortReturnWhileStopped : public MidiPortReturn, public ::testing::WithParamInterface<PortReturnDirection> {};

// The port leaves and comes back while the program cannot look (stopped):
// it finds its port open, unconnected, and connects it again, at the next
// look of its own (the hot-plug rescan the port's return caused) and at a
// "/midi/refresh" at the latest.
TEST_P(MidiPortReturnWhileStopped, TheReturnedPortIsConnectedAgain) {
  const MidiDirection direction = GetParam().direction;
  enableAll(direction, true);
  ASSERT_TRUE(noteComesThrough(direction)) << log();
  {
    const StoppedProgram stopped(server->process());
    ASSERT_TRUE(stopped.stopped()) << "the program did not stop";
    ASSERT_TRUE(portLeavesAndComesBack(direction));
  }
  ASSERT_TRUE(refreshed()) << log();
  EXPECT_TRUE(noteComesThrough(direction)) << log();
  stopCleanly(*server);
}

INSTANTIATE_TEST_SUITE_P(MidiJackProgram, MidiPortReturnWhileStopped,
                         ::testing::Values(PortReturnDirection{"Output", MidiDirection::Output},
                                           PortReturnDirection{"Input", MidiDirection::Input}),
                         [](const ::testing::TestParamInfo<PortReturnDirection>& info) {
                           return std::string(info.param.name);
                         });

// The inode of each Unix socket of the system, with its path (empty for an
// unnamed one).
std::map<unsigned long, std::string> unixSocketPaths() {
  std::map<unsigned long, std::string> paths;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state;
    unsigned long inode = 0;
    std::string path;
    fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path;
    paths[inode] = path;
  }
  return paths;
}

struct UnixSocket {
  unsigned long inode;
  std::string path;
};

// The process's descriptors that are Unix sockets, by number.
std::map<int, UnixSocket> unixSocketsOf(pid_t pid) {
  const std::map<unsigned long, std::string> paths = unixSocketPaths();
  std::map<int, UnixSocket> sockets;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) != 0) continue;
    const unsigned long inode = std::stoul(target.substr(8));
    if (const auto it = paths.find(inode); it != paths.end())
      sockets[std::stoi(entry.path().filename().string())] = {inode, it->second};
  }
  return sockets;
}

// Has JACK throw the program's client of that name out while the server
// serves on, as it throws out a client that stopped answering: the client's
// request socket is shut down from a copy of it, the server reads its end,
// takes the client out of the graph and closes the channel it notifies the
// client on, and libjack tells the client it was shut down. libjack opens a
// client's request socket (unnamed) and then the one the server notifies it
// on (named after the client), so the request socket is the last unnamed
// one before it that is the program's own: the program may have inherited
// sockets of the test's own JACK client, which are left alone.
bool dropJackClient(pid_t pid, const std::string& clientName) {
  const std::map<int, UnixSocket> sockets = unixSocketsOf(pid);
  const std::string notifyPath = "/dev/shm/jack_" + clientName + "_";
  const auto notify = std::find_if(sockets.begin(), sockets.end(),
                                   [&](const auto& s) { return s.second.path.rfind(notifyPath, 0) == 0; });
  if (notify == sockets.end()) return false;
  std::vector<unsigned long> inherited;
  for (const auto& [fd, socket] : unixSocketsOf(::getpid())) inherited.push_back(socket.inode);
  std::optional<int> request;
  for (const auto& [fd, socket] : sockets)
    if (fd < notify->first && socket.path.empty() &&
        std::find(inherited.begin(), inherited.end(), socket.inode) == inherited.end())
      request = fd;
  if (!request) return false;
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return false;
  const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, process, *request, 0));
  ::close(process);
  if (copy < 0) return false;
  const bool ended = ::shutdown(copy, SHUT_RDWR) == 0;
  ::close(copy);
  return ended;
}

// The sockets the program's JACK clients of that name are notified on.
std::vector<unsigned long> notifySocketsOf(pid_t pid, const std::string& clientName) {
  std::vector<unsigned long> inodes;
  for (const auto& [fd, socket] : unixSocketsOf(pid))
    if (socket.path.rfind("/dev/shm/jack_" + clientName + "_", 0) == 0) inodes.push_back(socket.inode);
  return inodes;
}

// Whether every one of the sockets is closed in the program within the
// program's start limit: libjack closes a client's as it frees it, at the
// next open of a client of the program, which for the device's own client
// is the watchdog's reopen (seconds on a loaded machine).
bool closedInTime(pid_t pid, const std::string& clientName, const std::vector<unsigned long>& sockets) {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<unsigned long> now = notifySocketsOf(pid, clientName);
    if (std::none_of(sockets.begin(), sockets.end(),
                     [&](unsigned long s) { return std::find(now.begin(), now.end(), s) != now.end(); }))
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A client of the program that JACK throws out, and whether the program
// plays on the test's JACK server.
struct DroppedClient {
  const char* row;
  const char* client;
  bool playsOnJack;
};

void PrintTo(const DroppedClient& d, std::ostream* out) { *out << d.row; }

// JACK throws a client of the program out while the server goes on: the
// bridge's own, the hot-plug watcher's, or the audio device's, whose new
// client (the watcher's, or the device's reopened by the watchdog's
// recovery) then makes libjack free every other client of the process, the
// bridge's among them, without a word to it. The bridge opens a new client,
// as after a restart of the server, and its "*" outputs and inputs are
// connected on it again; then a disable, a refresh and SIGTERM, on whatever
// JACK left, end the program in order.
class MidiJackClientDropped : public MidiPortReturn, public ::testing::WithParamInterface<DroppedClient> {
 protected:
  bool playsOnJack() const override { return GetParam().playsOnJack; }
};

TEST_P(MidiJackClientDropped, TheBridgeOpensANewClientAndEndsInOrder) {
  const std::string dropped = GetParam().client;
  enableAll(MidiDirection::Output, true);
  enableAll(MidiDirection::Input, true);
  ASSERT_TRUE(noteComesThrough(MidiDirection::Output)) << log();
  ASSERT_TRUE(noteComesThrough(MidiDirection::Input)) << log();

  const pid_t pid = server->process().pid();
  const std::vector<unsigned long> bridge = notifySocketsOf(pid, "Orvane");
  ASSERT_FALSE(bridge.empty()) << "no JACK client 'Orvane' in the program";
  ASSERT_TRUE(dropJackClient(pid, dropped)) << "no JACK client '" << dropped << "' in the program";
  // The bridge's client is gone: freed by libjack at the next open of a
  // client of the program (the bridge's own, the watcher's or the device's
  // new one).
  ASSERT_TRUE(closedInTime(pid, "Orvane", bridge)) << "the bridge's client was never freed\n" << log();

  ASSERT_TRUE(refreshed()) << log();
  EXPECT_TRUE(noteComesThrough(MidiDirection::Output)) << log();
  EXPECT_TRUE(noteComesThrough(MidiDirection::Input)) << log();

  const size_t from = client->received().size();
  client->send(message("/midi/out/enable", {OscArg::string("*"), OscArg::int32(0)}));
  EXPECT_TRUE(portsShow(from, MidiDirection::Output, false)) << log();
  EXPECT_TRUE(refreshed()) << log();
  ASSERT_TRUE(client->sync(1)) << log();

  server->process().sendSignal(SIGTERM);
  EXPECT_EQ(server->process().waitForExit(kStartLimit), std::optional<int>(0)) << log();
}

INSTANTIATE_TEST_SUITE_P(MidiJackProgram, MidiJackClientDropped,
                         ::testing::Values(DroppedClient{"TheBridgesClient", "Orvane", false},
                                           DroppedClient{"TheWatchersClient", "orvane-midi-hotswap", false},
                                           // JUCE's JACK device names its client so.
                                           DroppedClient{"TheAudioDevicesClient", "JUCEJack", true}),
                         [](const ::testing::TestParamInfo<DroppedClient>& info) {
                           return std::string(info.param.row);
                         });

// What changes on the bridge's new client after the JACK server restarted.
enum class AfterRestart {
  OutputToggled,      // "/midi/out/enable * 0", then "* 1"
  InputToggled,       // "/midi/in/enable * 0", then "* 1"
  OutputPeerReturns,  // the device's sink leaves and comes back under its name
  InputPeerReturns,   // the device's source does
  PeerClientReturns,  // the device's whole client does, as a restarted synth
};

struct RestartRow {
  const char* row;
  AfterRestart change;
  bool playsOnJack;
};

void PrintTo(const RestartRow& r, std::ostream* out) { *out << r.row; }

// The JACK server is killed and started again, with the device's client;
// after a rescan the bridge's "*" outputs and inputs are back on its new
// client. Then one port of that client closes, as a disable or a lost peer
// closes it: every other port of the client goes on as it would without
// the restart, and the closed one opens again, so a note reaches the device
// both ways. The program then ends in order on SIGTERM.
class MidiJackServerRestarted : public MidiPortReturn, public ::testing::WithParamInterface<RestartRow> {
 protected:
  bool playsOnJack() const override { return GetParam().playsOnJack; }

  // Whether both directions come through, with a rescan asked first: a
  // rescan made before the audio device's own client was reopened may open
  // a client that the device's reopen then frees, and libjack may hand out
  // a client whose cycles never begin; a later rescan (the hot-plug
  // watcher's own, or this one) replaces either. A failure names the
  // direction that did not come through.
  ::testing::AssertionResult bothComeThrough() {
    const char* failed = "output";
    for (int tries = 0; tries < 3; ++tries) {
      if (!refreshed()) return ::testing::AssertionFailure() << "no \"/midi/ports\" after a \"/midi/refresh\"";
      if (!noteComesThrough(MidiDirection::Output))
        failed = "output";
      else if (!noteComesThrough(MidiDirection::Input))
        failed = "input";
      else
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no note came through the " << failed << " after three rescans";
  }
};

TEST_P(MidiJackServerRestarted, ClosingOnePortLeavesTheOthersAndItOpensAgain) {
  enableAll(MidiDirection::Output, true);
  enableAll(MidiDirection::Input, true);
  ASSERT_TRUE(noteComesThrough(MidiDirection::Output)) << log();
  ASSERT_TRUE(noteComesThrough(MidiDirection::Input)) << log();

  jack->stop(SIGKILL);
  ASSERT_NO_FATAL_FAILURE(startJackAndDevices());
  ASSERT_TRUE(bothComeThrough()) << log();

  switch (GetParam().change) {
    case AfterRestart::OutputToggled:
      enableAll(MidiDirection::Output, false);
      enableAll(MidiDirection::Output, true);
      break;
    case AfterRestart::InputToggled:
      enableAll(MidiDirection::Input, false);
      enableAll(MidiDirection::Input, true);
      break;
    case AfterRestart::OutputPeerReturns: ASSERT_TRUE(portLeavesAndComesBack(MidiDirection::Output)); break;
    case AfterRestart::InputPeerReturns: ASSERT_TRUE(portLeavesAndComesBack(MidiDirection::Input)); break;
    case AfterRestart::PeerClientReturns:
      keptDevices().back().reset();  // a client of a running server closes as usual
      devices = openDevices();
      ASSERT_TRUE(devices->ok());
      ASSERT_TRUE(devices->addSource("Beat") && devices->addSink("Synth"));
      break;
  }
  EXPECT_TRUE(bothComeThrough()) << log();

  server->process().sendSignal(SIGTERM);
  EXPECT_EQ(server->process().waitForExit(kStartLimit), std::optional<int>(0)) << log();
}

INSTANTIATE_TEST_SUITE_P(MidiJackProgram, MidiJackServerRestarted,
                         ::testing::Values(RestartRow{"OutputToggled", AfterRestart::OutputToggled, false},
                                           RestartRow{"InputToggled", AfterRestart::InputToggled, false},
                                           RestartRow{"OutputPeerReturns", AfterRestart::OutputPeerReturns, false},
                                           RestartRow{"InputPeerReturns", AfterRestart::InputPeerReturns, false},
                                           RestartRow{"PeerClientReturns", AfterRestart::PeerClientReturns, false},
                                           RestartRow{"OutputToggledPlayingOnJack", AfterRestart::OutputToggled, true},
                                           RestartRow{"PeerClientReturnsPlayingOnJack", AfterRestart::PeerClientReturns,
                                                      true}),
                         [](const ::testing::TestParamInfo<RestartRow>& info) { return std::string(info.param.row); });

// The program starts before the JACK server, as when a user starts JACK by
// hand after it: once the server and the device are there, a rescan finds
// them, the bridge's client opens, a "*" enable opens the device's port on
// it and a note goes through. After a restart of the server it goes through
// again.
class MidiJackServerStartedLater : public MidiPortReturn, public ::testing::WithParamInterface<PortReturnDirection> {
 protected:
  bool programFirst() const override { return true; }
};

TEST_P(MidiJackServerStartedLater, ARescanOpensTheBridgesClient) {
  const MidiDirection direction = GetParam().direction;
  ASSERT_TRUE(refreshed()) << log();
  ASSERT_NO_FATAL_FAILURE(startJackAndDevices());
  ASSERT_TRUE(refreshed()) << log();
  enableAll(direction, true);
  EXPECT_TRUE(noteComesThrough(direction)) << log();

  jack->stop(SIGKILL);
  ASSERT_NO_FATAL_FAILURE(startJackAndDevices());
  ASSERT_TRUE(refreshed()) << log();
  EXPECT_TRUE(noteComesThrough(direction)) << log();

  server->process().sendSignal(SIGTERM);
  EXPECT_EQ(server->process().waitForExit(kStartLimit), std::optional<int>(0)) << log();
}

INSTANTIATE_TEST_SUITE_P(MidiJackProgram, MidiJackServerStartedLater,
                         ::testing::Values(PortReturnDirection{"Output", MidiDirection::Output},
                                           PortReturnDirection{"Input", MidiDirection::Input}),
                         [](const ::testing::TestParamInfo<PortReturnDirection>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace orvane::test
