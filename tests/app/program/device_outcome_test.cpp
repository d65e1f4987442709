// What a client is told about a device change it asked for, on the real
// program over UDP with JUCE's JACK device on a dummy server of the test's
// own (48000 Hz, 256-frame periods, two capture and two playback ports):
// a rate or buffer size the device cannot take, a driver that has no device
// or does not exist, an input count, and the watchdog's reopen after the
// JACK server died and came back. Each answer says what is in force, and a
// request that changes nothing on the device leaves the World as it was.
#include <signal.h>

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/host/engine_config.h"
#include "fixtures/jack_dummy_server.h"
#include "fixtures/temp_folder.h"
#include "fixtures/transport_client.h"
#include "platform/device_server_call.h"
#include "test-tools/loopback_port.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"
#include "test-tools/synthdef_writer.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

// The program on the test's JACK server, subscribed to notifications.
class JackProgram {
 public:
  explicit JackProgram(const std::vector<std::string>& args)
      : server(
            [&] {
              std::vector<std::string> all{"--audio-driver", "JACK", "-z", "128"};
              all.insert(all.end(), args.begin(), args.end());
              return all;
            }(),
            {}, false) {}

  // Subscribes to notifications; false when the server does not answer.
  bool subscribe() {
    if (!server.up() || !client.ok()) return false;
    client.send(message("/orvane/notify"));
    return client.waitFor("/orvane/notify.reply", kReplyLimit).has_value();
  }

  // The reply at the address to the request, and everything that arrived
  // before it since the request was sent.
  std::optional<DecodedOscMessage> ask(const Bytes& request, std::string_view address,
                                       std::vector<DecodedOscMessage>* before = nullptr,
                                       std::chrono::milliseconds limit = kStartLimit) {
    const size_t from = client.received().size();
    client.send(request);
    std::optional<DecodedOscMessage> found;
    client.waitUntil(
        [&](const std::vector<DecodedOscMessage>& all) {
          for (size_t i = from; i < all.size(); ++i) {
            if (all[i].address != address) continue;
            found = all[i];
            if (before) before->assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + i);
            return true;
          }
          return false;
        },
        limit);
    return found;
  }

  // "/orvane/devices/current.reply": name, driver, rate, buffer, outputs, inputs.
  std::vector<OscArg> current() {
    const auto reply = ask(message("/orvane/devices/current"), "/orvane/devices/current.reply");
    return reply ? reply->args : std::vector<OscArg>{};
  }

  // Whether the World was torn down and rebuilt among the messages.
  static bool rebuilt(const std::vector<DecodedOscMessage>& messages) {
    for (const DecodedOscMessage& m : messages)
      if (m.address == "/orvane/statechange" && !m.args.empty() && m.args[0].asText() == "restarting") return true;
    return false;
  }

  std::string log() { return server.process().stderrText(); }

  RunningServer server;
  OscClient client{server.port()};
};

std::vector<OscArg> deviceNow(const std::string& driver, float rate, int32_t buffer, int32_t outputs, int32_t inputs) {
  return {OscArg::string("system"), OscArg::string(driver), OscArg::float32(rate),
          OscArg::int32(buffer),    OscArg::int32(outputs), OscArg::int32(inputs)};
}

// A rate or buffer size the JACK server does not run at cannot be had: the
// switch's done message says so (0, why, and the rate and buffer size in
// force), and a synth started before it still runs, since the World was not
// rebuilt. Asking for what runs is a success.
TEST(DeviceOutcomeOnJack, ARateOrBufferTheDeviceDoesNotRunAtIsNoSuccessAndKeepsTheWorld) {
  JackDummyServer jack("orvane_outcome_rate");
  ASSERT_TRUE(jack.ready()) << jack.error();
  JackProgram program({});
  ASSERT_TRUE(program.subscribe()) << program.log();

  SynthDefBuilder def("kept");
  def.addControl("freq", 440.f);
  def.controlUnit();
  const int osc = def.addUnit("SinOsc", Rate::Audio, {def.control(0), def.constant(0.f)}, 1);
  def.addUnit("Out", Rate::Audio, {def.constant(0.f), SynthDefBuilder::output(osc)}, 0);
  ASSERT_TRUE(program.ask(message("/d_recv", {OscArg::blob(def.bytes(2))}), "/done")) << program.log();
  program.client.send(
      message("/s_new", {OscArg::string("kept"), OscArg::int32(1000), OscArg::int32(0), OscArg::int32(0)}));
  const auto started = program.ask(message("/status"), "/status.reply", nullptr, kReplyLimit);
  ASSERT_TRUE(started && started->args.size() >= 3) << program.log();
  ASSERT_EQ(started->args[2].asInt32(), 1) << "one synth";

  struct Row {
    const char* what;
    std::vector<OscArg> request;
    int32_t success;
    std::string reason;  // what the error text holds
  };
  const Row rows[] = {
      {"44100 Hz", {OscArg::string(""), OscArg::float32(44100.f)}, 0, "44100 Hz"},
      {"44100 Hz again", {OscArg::string(""), OscArg::float32(44100.f)}, 0, "44100 Hz"},
      {"a buffer of 512", {OscArg::string(""), OscArg::float32(0.f), OscArg::int32(512)}, 0, "512"},
      {"the rate and buffer in force", {OscArg::string(""), OscArg::float32(48000.f), OscArg::int32(256)}, 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<DecodedOscMessage> before;
    const auto done =
        program.ask(message("/orvane/devices/switch", row.request), "/orvane/devices/switch.done", &before);
    ASSERT_TRUE(done) << program.log();
    ASSERT_EQ(done->args.size(), 10u);
    EXPECT_EQ(done->args[0].asInt32(), row.success);
    const std::string error = done->args[5].asText();
    if (row.reason.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(row.reason), std::string::npos) << error;
    }
    EXPECT_EQ(done->args[8].asFloat32(), 48000.f) << "the rate in force";
    EXPECT_EQ(done->args[9].asInt32(), 256) << "the buffer size in force";
    EXPECT_FALSE(JackProgram::rebuilt(before)) << "the World was rebuilt";

    const auto status = program.ask(message("/status"), "/status.reply", nullptr, kReplyLimit);
    ASSERT_TRUE(status && status->args.size() >= 3) << program.log();
    EXPECT_EQ(status->args[2].asInt32(), 1) << "the synth still runs";
    EXPECT_EQ(argsText(program.current()), argsText(deviceNow("JACK", 48000.f, 256, 2, 2)));
  }
}

// A driver this machine has no device for, or no driver of that name at
// all, is refused with the reason; the driver stays JACK and the driver
// asked for before (none) stays in the device reports.
TEST(DeviceOutcomeOnJack, ADriverWithoutADeviceOrUnknownIsRefusedAndTheRequestedDriverStays) {
  JackDummyServer jack("orvane_outcome_driver");
  ASSERT_TRUE(jack.ready()) << jack.error();
  JackProgram program({});
  ASSERT_TRUE(program.subscribe()) << program.log();

  // ALSA is a driver here; it has no device unless the machine has a card.
  bool alsaDevice = false;
  program.client.send(message("/orvane/devices/list"));
  ASSERT_TRUE(program.client.waitUntil(
      [&](const std::vector<DecodedOscMessage>& all) {
        alsaDevice = false;
        for (const DecodedOscMessage& m : all)
          if (m.address == "/orvane/devices/list.reply" && m.args.size() >= 2 && m.args[1].asText() == "ALSA")
            alsaDevice = true;
        return !all.empty() && all.back().address == "/orvane/devices/list.done";
      },
      kReplyLimit));

  struct Row {
    const char* driver;
    const char* reason;
  };
  for (const Row& row :
       {Row{"ALSA", "no device for driver 'ALSA'"}, Row{"NoSuchDriver", "unknown driver: 'NoSuchDriver'"}}) {
    SCOPED_TRACE(row.driver);
    if (alsaDevice && std::string(row.driver) == "ALSA") continue;  // this machine has a sound card
    const auto reply =
        program.ask(message("/orvane/drivers/switch", {OscArg::string(row.driver)}), "/orvane/drivers/switch.reply");
    ASSERT_TRUE(reply) << program.log();
    EXPECT_EQ(argsText(reply->args), argsText({OscArg::int32(0), OscArg::string(row.reason)}));

    // The report ends with "/orvane/info"; every notice since the refusal
    // names the driver in use and no requested one.
    std::vector<DecodedOscMessage> notices;
    const auto info = program.ask(message("/orvane/devices/report"), "/orvane/info", &notices, kReplyLimit);
    ASSERT_TRUE(info && !info->args.empty()) << program.log();
    EXPECT_EQ(info->args.back().asText(), "") << "the requested driver";
    int tables = 0;
    for (const DecodedOscMessage& m : notices) {
      if (m.address == "/orvane/info") {
        EXPECT_EQ(m.args.back().asText(), "") << "the requested driver";
      }
      if (m.address != "/orvane/device-table") continue;
      ++tables;
      ASSERT_GE(m.args.size(), 2u);
      EXPECT_EQ(m.args[0].asText(), "JACK") << "the driver in use";
      EXPECT_EQ(m.args[1].asText(), "") << "the requested driver";
    }
    EXPECT_GE(tables, 1);
    EXPECT_EQ(argsText(program.current()), argsText(deviceNow("JACK", 48000.f, 256, 2, 2)));
  }
}

// "/orvane/inputs/enable" answers with the count in force; a count that
// changes nothing (more than the device's two inputs, the two in force, the
// boot count) rebuilds nothing, and turning them off and on again does.
TEST(DeviceOutcomeOnJack, InputEnablingAnswersTheCountInForceAndRebuildsOnlyForAChange) {
  JackDummyServer jack("orvane_outcome_inputs");
  ASSERT_TRUE(jack.ready()) << jack.error();
  JackProgram program({"-i", "2"});
  ASSERT_TRUE(program.subscribe()) << program.log();
  ASSERT_EQ(argsText(program.current()), argsText(deviceNow("JACK", 48000.f, 256, 2, 2)));

  struct Row {
    int32_t asked;
    int32_t inForce;
    bool rebuilds;
  };
  const Row rows[] = {
      {5000, 2, false}, {2, 2, false}, {-1, 2, false}, {0, 0, true}, {0, 0, false}, {5000, 2, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.asked);
    std::vector<DecodedOscMessage> before;
    const auto reply = program.ask(message("/orvane/inputs/enable", {OscArg::int32(row.asked)}),
                                   "/orvane/inputs/enable.reply", &before);
    ASSERT_TRUE(reply) << program.log();
    EXPECT_EQ(reply->args, (std::vector<OscArg>{OscArg::int32(1), OscArg::int32(row.inForce)}))
        << argsText(reply->args) << "\n"
        << program.log();
    EXPECT_EQ(JackProgram::rebuilt(before), row.rebuilds);
    EXPECT_EQ(argsText(program.current()), argsText(deviceNow("JACK", 48000.f, 256, 2, row.inForce)));
  }
}

// How many ports of the program (those not "system:") whose names hold
// `part` the server lists, asked again until there are `expected` or
// kStartLimit passes: on a loaded machine one listing can time out empty.
int programPorts(JackDummyServer& jack, const std::string& part, int expected) {
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (jack.alive()) {
    int count = 0;
    for (const std::string& port : jack.ports())
      if (port.rfind("system:", 0) != 0 && port.find(part) != std::string::npos) ++count;
    if (count == expected || std::chrono::steady_clock::now() >= until) return count;
    std::this_thread::sleep_for(100ms);
  }
  return -1;  // the server is gone
}

// How long the watchdog may take, by its own bounds, to report one recovery
// of a device whose server died or came back: it notices within a stall and
// a tick, waits out the cooldown after its last recovery (3 s) and for the
// device lock (at most a second), and the recovery makes at most nine device
// calls (the manager's close and scan, two opens of the defaults and one of
// the setup, then the reopen's open, its retry without inputs and a
// rollback's two), each abandoned after its bound. On an idle machine it
// takes a second or two; on two loaded cores a client's open alone can take
// seconds.
std::chrono::milliseconds recoveryLimit() {
  const EngineConfig defaults;
  constexpr std::chrono::milliseconds kCooldown{3000};
  constexpr std::chrono::milliseconds kDeviceLock{1000};
  constexpr int kDeviceCalls = 9;
  return std::chrono::milliseconds(defaults.watchdogStallMs + defaults.watchdogTickMs) + kCooldown + kDeviceLock +
         kDeviceCalls * platform::kDeviceCallLimit.wait;
}

// The JACK server dies under the program, with the program's ports still
// patched, and comes back under the same name, again and again: the program
// lives through every end (a stop, which unpatches the ports first, and a
// crash), and the watchdog's reopen opens the device with the two inputs it
// had and says nothing is missing. A dying server's unpatching leaves JUCE's
// JACK device a recount of its ports queued on the message thread; a device
// rescan there before it runs made libjack abort the process on it.
TEST(DeviceOutcomeOnJack, TheWatchdogReopensADeviceWhoseServerCameBackWithItsInputs) {
  auto jack = std::make_unique<JackDummyServer>("orvane_outcome_reopen");
  ASSERT_TRUE(jack->ready()) << jack->error();
  JackProgram program({"-i", "2"});
  ASSERT_TRUE(program.subscribe()) << program.log();
  ASSERT_EQ(argsText(program.current()), argsText(deviceNow("JACK", 48000.f, 256, 2, 2)));

  struct End {
    const char* what;
    int signal;
  };
  const End ends[] = {
      {"a stop", SIGTERM}, {"a crash", SIGKILL}, {"a stop", SIGTERM}, {"a stop", SIGTERM}, {"a stop", SIGTERM}};
  int round = 0;
  for (const End& end : ends) {
    SCOPED_TRACE(std::string(end.what) + ", round " + std::to_string(++round));
    // Device-change passes within a second of the last device change are
    // dropped; the one the server's end brings must run.
    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(programPorts(*jack, "", 4), 4) << "two inputs and two outputs; " << jack->error();
    const size_t from = program.client.received().size();
    jack->stop(end.signal);
    // The watchdog notices and cannot reopen while no server runs.
    ASSERT_TRUE(program.client.waitUntil(
        [&](const std::vector<DecodedOscMessage>& all) {
          for (size_t i = from; i < all.size(); ++i)
            if (all[i].address == "/orvane/devices/reopen.done" && all[i].args.at(0).asInt32() == 0) return true;
          return false;
        },
        recoveryLimit()))
        << program.log();

    // The same server name again: the next watchdog attempt reaches it (the
    // one under way as it comes back may still fail).
    const size_t back = program.client.received().size();
    jack = std::make_unique<JackDummyServer>("orvane_outcome_reopen");
    ASSERT_TRUE(jack->ready()) << jack->error();
    // A server that ends under the test (jackd can crash on a loaded
    // machine) would leave the wait to its limit: it ends the wait instead.
    std::optional<DecodedOscMessage> reopened;
    const bool answered = program.client.waitUntil(
        [&](const std::vector<DecodedOscMessage>& all) {
          for (size_t i = back; i < all.size(); ++i)
            if (all[i].address == "/orvane/devices/reopen.done" && all[i].args.at(0).asInt32() == 1) reopened = all[i];
          return reopened.has_value() || !jack->alive();
        },
        2 * recoveryLimit());
    ASSERT_TRUE(jack->alive()) << jack->error();
    ASSERT_TRUE(answered && reopened) << program.log();
    EXPECT_EQ(argsText(reopened->args), argsText({OscArg::int32(1), OscArg::string("system"), OscArg::float32(48000.f),
                                                  OscArg::int32(256), OscArg::string("")}));
    EXPECT_EQ(argsText(program.current()), argsText(deviceNow("JACK", 48000.f, 256, 2, 2))) << program.log();
    EXPECT_EQ(programPorts(*jack, ":in_", 2), 2) << "the program's input ports on the server; " << jack->error();
  }

  program.server.process().sendSignal(SIGTERM);
  EXPECT_EQ(program.server.process().waitForExit(kStartLimit), 0) << program.log();
}

}  // namespace
}  // namespace orvane::test

namespace orvane::test {
namespace {

// What the program promises a quit request whatever its devices do.
constexpr std::chrono::seconds kQuitLimit{5};

// The JACK server stops answering under the program: a quit request still
// ends it promptly, with status 0 and its shared segment removed, whether it
// comes before the watchdog noticed (the shutdown's own close waits on the
// server) or while the watchdog's recovery waits on the server to close the
// device, and whether or not the server answers again while the program
// ends (the close given up, for the quit or, on a slow machine, by its own
// bound before the quit is seen, then returns, and what it worked on is
// freed by the shutdown: under the sanitizers a leak fails the exit).
TEST(DeviceOutcomeOnJack, AQuitEndsTheProgramWhileItsJackServerDoesNotAnswer) {
  struct Row {
    const char* when;
    const char* waitFor;  // on the console before the quit; none when empty
    bool answersAgainAtTheQuit;
  };
  for (const Row row : {Row{"before the watchdog notices", "", false},
                        Row{"while the recovery waits on it", "[watchdog] audio device stalled", false},
                        Row{"while a close waits on it, which then returns", "[juce] audioDeviceStopped", true}}) {
    SCOPED_TRACE(row.when);
    JackDummyServer jack("orvane_outcome_stall");
    ASSERT_TRUE(jack.ready()) << jack.error();
    JackProgram program({});
    ASSERT_TRUE(program.subscribe()) << program.log();
    const uint16_t port = program.server.port();
    ASSERT_TRUE(sharedSegmentExists(port));

    HeldJackServer stopped(jack);
    if (*row.waitFor != '\0') {
      ASSERT_TRUE(program.server.process().waitForStderr(row.waitFor, kStartLimit)) << program.log();
    }
    program.server.process().sendSignal(SIGTERM);
    if (row.answersAgainAtTheQuit) {
      ASSERT_TRUE(program.server.process().waitForStderr(": it is left to finish on its own", kStartLimit))
          << program.log();
      stopped.release();
    }
    EXPECT_EQ(program.server.process().waitForExit(kQuitLimit), 0) << program.log();
    EXPECT_FALSE(sharedSegmentExists(port)) << "the segment is removed";
  }
}

// A HOME whose .asoundrc makes ALSA's default device the null PCM: a device
// on any machine, with no server behind it.
class NullAlsaHome {
 public:
  NullAlsaHome() { std::ofstream(mHome.file(".asoundrc")) << "pcm.!default { type null }\n"; }
  [[nodiscard]] std::string env() const { return "HOME=" + mHome.path(); }

 private:
  TempFolder mHome{"null_alsa"};
};

// How long a quit may take while a device call waits on a JACK server that
// does not answer: the program ends within seconds whatever the call does.
constexpr std::chrono::seconds kHeldQuitLimit{10};

// A JACK server that stopped answering before the program started holds
// neither its boot nor a quit: on JACK, on ALSA (whose boot asks JACK
// nothing), headless with MIDI through JACK, and the device listing, a quit
// 2 s in ends the program with status 0 while the server is still stopped.
TEST(DeviceOutcomeOnJack, AQuitEndsABootWhoseJackServerDoesNotAnswer) {
  const NullAlsaHome home;
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const Row rows[] = {
      {"on JACK", {"--audio-driver", "JACK", "-o", "2", "-i", "0"}, {}},
      {"on ALSA", {"--audio-driver", "ALSA", "-o", "2", "-i", "0"}, {home.env()}},
      {"headless, MIDI through JACK", {"--headless"}, {"ORVANE_MIDI_API=jack"}},
      {"listing the devices", {"--list-devices"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    JackDummyServer jack("orvane_outcome_boot");
    ASSERT_TRUE(jack.ready()) << jack.error();
    HeldJackServer stopped(jack);
    ASSERT_TRUE(stopped.held());
    std::vector<std::string> args{"-u", std::to_string(pickUdpPort())};
    args.insert(args.end(), row.args.begin(), row.args.end());
    ServerProcess program(args, row.env);
    std::this_thread::sleep_for(2s);
    program.sendSignal(SIGTERM);
    EXPECT_EQ(program.waitForExit(kHeldQuitLimit), 0) << program.stderrText();
  }
}

// On a running program (ALSA's null device, MIDI through JACK) whose JACK
// server stops answering, a listing is answered with what is known, a
// switch to JACK with why it cannot be had, and a quit then ends the
// program while the server is still stopped.
TEST(DeviceOutcomeOnJack, ADeviceRequestIsAnsweredWhileTheJackServerDoesNotAnswer) {
  const NullAlsaHome home;
  struct Row {
    const char* what;
    Bytes request;
    const char* answer;
    std::string reason;  // what the answer's last argument holds, if anything
  };
  const Row rows[] = {
      {"a listing", message("/orvane/devices/list"), "/orvane/devices/list.done", ""},
      {"a switch to JACK", message("/orvane/drivers/switch", {OscArg::string("JACK")}), "/orvane/drivers/switch.reply",
       "the JACK server does not answer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    JackDummyServer jack("orvane_outcome_unanswered");
    ASSERT_TRUE(jack.ready()) << jack.error();
    RunningServer server({"--audio-driver", "ALSA", "-o", "2", "-i", "0"}, {home.env(), "ORVANE_MIDI_API=jack"}, false);
    ASSERT_TRUE(server.up()) << server.process().stderrText();
    OscClient client(server.port());
    HeldJackServer stopped(jack);
    ASSERT_TRUE(stopped.held());
    client.send(row.request);
    const std::optional<DecodedOscMessage> answer =
        client.waitFor(row.answer, platform::kDeviceCallLimit.wait + kReplyLimit);
    ASSERT_TRUE(answer) << server.process().stderrText();
    if (!row.reason.empty()) {
      ASSERT_FALSE(answer->args.empty());
      EXPECT_EQ(answer->args[0].asInt32(), 0);
      EXPECT_NE(answer->args.back().asText().find(row.reason), std::string::npos) << argsText(answer->args);
    }
    server.process().sendSignal(SIGTERM);
    EXPECT_EQ(server.process().waitForExit(kHeldQuitLimit), 0) << server.process().stderrText();
  }
}

// A stream client with a timed bundle held for it (cut, far from due) when
// a quit comes is not given up while the program ends: the engine takes no
// packet once the quit began, which is the program stopping, not the client
// failing to be served. The stopped server holds the shutdown's device close
// at its bound, so the client's reader wakes many times within it.
TEST(DeviceOutcomeOnJack, AStreamClientHoldingATimedBundleIsNotGivenUpWhileTheProgramEnds) {
  JackDummyServer jack("orvane_outcome_held");
  ASSERT_TRUE(jack.ready()) << jack.error();
  const uint16_t tcpPort = pickLoopbackPort();
  ServerProcess server(
      {"-u", std::to_string(pickUdpPort()), "--audio-driver", "JACK", "-z", "128", "--tcp", std::to_string(tcpPort)});
  ASSERT_TRUE(server.waitForStderr("  TCP port " + std::to_string(tcpPort), kStartLimit)) << server.stderrText();
  TcpTransportClient client(tcpPort);
  // Before the engine's first block nothing counts as far ahead, and the
  // bundle would go to the scheduler instead of being held.
  ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(8)})));
  ASSERT_TRUE(client.waitFor("/synced").has_value()) << server.stderrText();
  // Forty reads may answer more than the reply ring holds, so the bundle is
  // cut, and a minute ahead it is held; the "/sync" goes ahead of it.
  const std::vector<Bytes> reads(40, message("/b_getn", {OscArg::int32(0), OscArg::int32(0), OscArg::int32(1024)}));
  ASSERT_TRUE(client.send(bundle(ntpIn(60s), reads)));
  ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(9)})));
  ASSERT_TRUE(client.waitFor("/synced").has_value()) << server.stderrText();

  HeldJackServer stopped(jack);
  server.sendSignal(SIGTERM);
  EXPECT_EQ(server.waitForExit(kQuitLimit), 0) << server.stderrText();
  EXPECT_EQ(server.stderrText().find(" dropped \u2014 "), std::string::npos) << server.stderrText();
}

// The JACK server stops answering for 12 s: the watchdog's recovery gives
// the device up within seconds and says so (the engine then waits without a
// device, as when one goes away), and once the server answers again the
// program is back on it, rendering, with its own four ports and no others.
TEST(DeviceOutcomeOnJack, TheProgramGoesBackToItsJackServerWhenItAnswersAgain) {
  JackDummyServer jack("orvane_outcome_resume");
  ASSERT_TRUE(jack.ready()) << jack.error();
  JackProgram program({"-i", "2"});
  ASSERT_TRUE(program.subscribe()) << program.log();
  ASSERT_EQ(argsText(program.current()), argsText(deviceNow("JACK", 48000.f, 256, 2, 2)));

  const size_t from = program.client.received().size();
  const auto stoppedAt = std::chrono::steady_clock::now();
  HeldJackServer stopped(jack);
  std::optional<DecodedOscMessage> givenUp;
  ASSERT_TRUE(program.client.waitUntil(
      [&](const std::vector<DecodedOscMessage>& all) {
        for (size_t i = from; i < all.size() && !givenUp; ++i)
          if (all[i].address == "/orvane/devices/reopen.done" && all[i].args.at(0).asInt32() == 0) givenUp = all[i];
        return givenUp.has_value();
      },
      kStartLimit))
      << "the recovery gives the device up while the server is stopped\n"
      << program.log();
  EXPECT_NE(givenUp->args.at(4).asText().find("did not answer"), std::string::npos) << argsText(givenUp->args);

  std::this_thread::sleep_until(stoppedAt + 12s);
  const size_t back = program.client.received().size();
  stopped.release();
  ASSERT_TRUE(program.client.waitUntil(
      [&](const std::vector<DecodedOscMessage>& all) {
        for (size_t i = back; i < all.size(); ++i)
          if (all[i].address == "/orvane/devices/reopen.done" && all[i].args.at(0).asInt32() == 1) return true;
        return false;
      },
      2 * kStartLimit))
      << program.log();
  EXPECT_EQ(argsText(program.current()), argsText(deviceNow("JACK", 48000.f, 256, 2, 2))) << program.log();
  // Answered by the device's blocks: an engine without a device answers none.
  EXPECT_TRUE(program.ask(message("/status"), "/status.reply", nullptr, kReplyLimit)) << program.log();
  EXPECT_EQ(programPorts(jack, "", 4), 4) << "two inputs and two outputs: the client left behind has closed";

  program.server.process().sendSignal(SIGTERM);
  EXPECT_EQ(program.server.process().waitForExit(kStartLimit), 0) << program.log();
}

// A change a client asks for while the JACK server stops answering, before
// the watchdog's reopen begins, is not refused because of that reopen: it
// is carried out after it, on the device the reopen left, and answered
// with its outcome. (It was answered "swap already in progress" and lost.)
TEST(DeviceOutcomeOnJack, AnInputChangeAskedDuringAStallIsCarriedOutAfterTheWatchdogsReopen) {
  JackDummyServer jack("orvane_outcome_asked");
  ASSERT_TRUE(jack.ready()) << jack.error();
  JackProgram program({"-i", "2"});
  ASSERT_TRUE(program.subscribe()) << program.log();
  {
    const auto stoppedAt = std::chrono::steady_clock::now();
    HeldJackServer stopped(jack);
    std::this_thread::sleep_until(stoppedAt + 200ms);
    program.client.send(message("/orvane/inputs/enable", {OscArg::int32(0)}));
    ASSERT_TRUE(program.server.process().waitForStderr("[watchdog] audio device stalled", kStartLimit))
        << program.log();
    std::this_thread::sleep_until(stoppedAt + 4s);
  }
  const std::optional<DecodedOscMessage> enabled =
      program.client.waitFor("/orvane/inputs/enable.reply", 2 * kStartLimit);
  ASSERT_TRUE(enabled) << program.log();
  EXPECT_EQ(argsText(enabled->args), argsText({OscArg::int32(1), OscArg::int32(0)})) << program.log();
  EXPECT_EQ(argsText(program.current()), argsText(deviceNow("JACK", 48000.f, 256, 2, 0))) << program.log();

  program.server.process().sendSignal(SIGTERM);
  EXPECT_EQ(program.server.process().waitForExit(kStartLimit), 0) << program.log();
}

// A JACK client of the test's own that counts the connections made to the
// server's first playback port. A device client's activation connects its
// outputs, and its deactivation drops them: each connection is one
// activation of the program's device.
class PlaybackConnections {
 public:
  PlaybackConnections() {
    jack_status_t status{};
    mClient = jack_client_open("playback_watch", JackNoStartServer, &status);
    if (mClient == nullptr) return;
    jack_set_port_connect_callback(mClient, &PlaybackConnections::connected, this);
    jack_set_port_registration_callback(mClient, &PlaybackConnections::registered, this);
    if (jack_activate(mClient) != 0) {
      jack_client_close(mClient);
      mClient = nullptr;
    }
  }
  ~PlaybackConnections() {
    if (mClient == nullptr) return;
    jack_deactivate(mClient);
    jack_client_close(mClient);
  }
  PlaybackConnections(const PlaybackConnections&) = delete;
  PlaybackConnections& operator=(const PlaybackConnections&) = delete;

  [[nodiscard]] bool ok() const { return mClient != nullptr; }

  // The connections made so far, once the server told this client of all it
  // did before the call: the server tells a client in order, so a port this
  // client registers now is told of after them. Empty when that never came.
  std::optional<int> madeSoFar() {
    const std::string name = "mark_" + std::to_string(++mMarks);
    {
      const std::lock_guard<std::mutex> lock(mMutex);
      mMark = std::string(jack_get_client_name(mClient)) + ":" + name;
      mMarkTold = false;
    }
    jack_port_t* port = jack_port_register(mClient, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (port == nullptr) return std::nullopt;
    std::unique_lock<std::mutex> lock(mMutex);
    const bool told = mTold.wait_for(lock, kReplyLimit, [&] { return mMarkTold; });
    const int made = mMade;
    lock.unlock();
    jack_port_unregister(mClient, port);
    return told ? std::optional<int>(made) : std::nullopt;
  }

 private:
  static void connected(jack_port_id_t a, jack_port_id_t b, int connect, void* self) {
    auto& watch = *static_cast<PlaybackConnections*>(self);
    if (connect == 0) return;
    for (const jack_port_id_t id : {a, b}) {
      const jack_port_t* port = jack_port_by_id(watch.mClient, id);
      if (port == nullptr || std::string(jack_port_name(port)) != "system:playback_1") continue;
      const std::lock_guard<std::mutex> lock(watch.mMutex);
      ++watch.mMade;
    }
  }

  static void registered(jack_port_id_t id, int registering, void* self) {
    auto& watch = *static_cast<PlaybackConnections*>(self);
    const jack_port_t* port = jack_port_by_id(watch.mClient, id);
    if (registering == 0 || port == nullptr) return;
    {
      const std::lock_guard<std::mutex> lock(watch.mMutex);
      if (watch.mMark != jack_port_name(port)) return;
      watch.mMarkTold = true;
    }
    watch.mTold.notify_all();
  }

  jack_client_t* mClient = nullptr;
  int mMarks = 0;
  std::mutex mMutex;
  std::condition_variable mTold;
  int mMade = 0;
  std::string mMark;  // the full name of the port registered last
  bool mMarkTold = false;
};

// The program's JACK device is activated once when the program comes to it,
// at the boot or by a switch of driver: the driver change opens no device of
// its own that the device asked for would close again at once.
TEST(DeviceOutcomeOnJack, TheProgramActivatesItsJackDeviceOnceWhenItComesToIt) {
  const NullAlsaHome home;
  struct Row {
    const char* what;
    const char* driver;  // booted on
    bool switchToJack;
  };
  for (const Row& row : {Row{"booted on JACK", "JACK", false}, Row{"switched to JACK from ALSA", "ALSA", true}}) {
    SCOPED_TRACE(row.what);
    JackDummyServer jack("orvane_outcome_once");
    ASSERT_TRUE(jack.ready()) << jack.error();
    PlaybackConnections watch;
    ASSERT_TRUE(watch.ok());
    RunningServer server({"--audio-driver", row.driver, "-o", "2", "-i", "0"}, {home.env()}, false);
    ASSERT_TRUE(server.up()) << server.process().stderrText();
    OscClient client(server.port());
    if (row.switchToJack) {
      client.send(message("/orvane/drivers/switch", {OscArg::string("JACK")}));
      const std::optional<DecodedOscMessage> reply = client.waitFor("/orvane/drivers/switch.reply", kStartLimit);
      ASSERT_TRUE(reply && !reply->args.empty()) << server.process().stderrText();
      ASSERT_EQ(reply->args[0].asInt32(), 1) << argsText(reply->args);
    }
    EXPECT_EQ(watch.madeSoFar(), std::optional<int>(1)) << server.process().stderrText();
    server.process().sendSignal(SIGTERM);
    EXPECT_EQ(server.process().waitForExit(kStartLimit), 0) << server.process().stderrText();
  }
}

// A JACK server killed as soon as a switch to JACK from ALSA's null device
// has connected its device's ports: the switch is answered, the program
// answers on and ends in order. (JUCE had port updates of the new device
// queued for the message thread, which read the ended client's ports; an
// open of any JACK client of the program before they ran, the switch's own
// listing's or the MIDI side's reopen, made libjack free them: libjack
// aborted the program when they ran.) Three rounds, since how far the
// switch has gone when the kill lands is the machine's.
TEST(DeviceOutcomeOnJack, AJackServerKilledAsASwitchToItOpensEndsNoProgram) {
  const NullAlsaHome home;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto jack = std::make_unique<JackDummyServer>("orvane_killed_switch");
    ASSERT_TRUE(jack->ready()) << jack->error();
    RunningServer server({"--audio-driver", "ALSA", "-o", "2", "-i", "0"}, {home.env()}, false);
    ASSERT_TRUE(server.up()) << server.process().stderrText();
    OscClient client(server.port());
    // A subscriber is told of the devices after the switch, as a device
    // panel is.
    client.send(message("/orvane/notify"));
    ASSERT_TRUE(client.waitFor("/orvane/notify.reply")) << server.process().stderrText();
    client.send(message("/orvane/drivers/switch", {OscArg::string("JACK")}));
    // JUCE's JACK device names its client so.
    const auto until = std::chrono::steady_clock::now() + kStartLimit;
    while (!jack->connectedTo("JUCEJack") && std::chrono::steady_clock::now() < until) {}
    jack->stop(SIGKILL);
    EXPECT_TRUE(client.waitFor("/orvane/drivers/switch.reply", kStartLimit)) << server.process().stderrText();
    EXPECT_TRUE(client.sync(1)) << server.process().stderrText();
    ASSERT_TRUE(server.process().running()) << server.process().stderrText();
    server.process().sendSignal(SIGTERM);
    EXPECT_EQ(server.process().waitForExit(kStartLimit), 0) << server.process().stderrText();
  }
}

}  // namespace
}  // namespace orvane::test
