// The program on a device that does not pace its callbacks: ALSA's "null"
// PCM, the one ALSA device of a machine without a sound card, chosen by the
// user's own ~/.asoundrc (here in a HOME of the test's own), and a plug over
// it. Their callbacks come back as soon as they return, thousands of times
// faster than their rate. Started as a user would (no "--headless"), the
// server must not render at that speed for good: once the watchdog has
// found the device racing, the engine paces its blocks to real time itself,
// without a cold swap, a bundle timed ahead is performed at its time and not
// before, and the watchdog does not swap the device. The verdict outlives
// the opening: a switch back to the device is paced from its start. Listing
// the devices runs no engine on it at all.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/jack_dummy_server.h"
#include "fixtures/temp_folder.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

// The watchdog measures a device's rate over 5 s windows, after a warm-up.
// A bound against hanging, not a speed goal.
constexpr auto kVerdictLimit = 180s;

constexpr const char* kColdSwapLine = "[watchdog] rate skew: recovering with a cold swap";
constexpr const char* kPacedLine = "[watchdog] rate skew: the device delivers ";
// Said at the first callback of a device paced from its start.
constexpr const char* kPacedFromStartLine = "[juce] audio thread at normal priority: ";

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Waits (bounded) until the standard error holds the line `count` times.
bool waitForLines(ServerProcess& process, const std::string& line, size_t count) {
  const auto end = std::chrono::steady_clock::now() + kReplyLimit;
  while (occurrences(process.stderrText(), line) < count) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return occurrences(process.stderrText(), line) == count;
}

// NTP seconds of a 32.32 time tag.
double ntpSeconds(uint64_t tag) {
  return static_cast<double>(tag >> 32) + static_cast<double>(tag & 0xffffffffu) / 4294967296.0;
}

// A HOME whose .asoundrc makes ALSA's default device the null PCM, with a
// plug over the null PCM at 44,100 Hz beside it, and the environment a
// server started in it gets.
class NullPcmHome {
 public:
  NullPcmHome() {
    std::ofstream(mHome.file(".asoundrc"))
        << "pcm.!default { type null }\n"
        << "pcm.nullplug { type plug slave { pcm \"null\" rate 44100 } hint.description \"Plug over null\" }\n";
  }
  [[nodiscard]] std::vector<std::string> env() const {
    // JACK is left out of it: the test starts no JACK server, and no client
    // may start one.
    return {"HOME=" + mHome.path(), "JACK_NO_START_SERVER=1", "JACK_DEFAULT_SERVER=orvane-racing-none"};
  }

 private:
  TempFolder mHome{"racing"};
};

// Keeps the servers this process starts from raising their threads to a
// real-time class: until the engine paces it, the racing audio thread would
// hold a core for half a minute from every other test on the machine (as it
// held jackd's). Its request then fails as it does where the system forbids
// it, which changes nothing the test looks at. For root, the capability that
// overrides the limit is left out of what the server may have; either step
// may be refused to an ordinary user, whom the limit alone holds.
void KeepChildrenOffRealTime() {
  (void)::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_RTPRIO, &none);
}

TEST(RacingDevice, OnTheNullDeviceTheEnginePacesItselfWithoutAColdSwap) {
  KeepChildrenOffRealTime();
  const NullPcmHome home;
  RunningServer server({"-o", "2", "-i", "0"}, home.env(), /*headless=*/false);
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  ServerProcess& process = server.process();

  ASSERT_TRUE(process.waitForStderr(kPacedLine, kVerdictLimit)) << process.stderrText();
  {
    const std::string log = process.stderrText();
    EXPECT_EQ(occurrences(log, kColdSwapLine), 0u) << "no cold swap cures such a device\n" << log;
    EXPECT_NE(log.find("x real-time \u2014 it does not pace its callbacks: the engine paces its blocks to real time "
                       "on its own clock, now and whenever the device is opened again\n"),
              std::string::npos)
        << log;
  }

  // A bundle timed ahead is performed at its time, not at once: its
  // "/synced" cannot come before the time (the engine's clock follows the
  // wall clock to within milliseconds; a block may start a little before
  // the time it holds).
  OscClient client(server.port());
  const uint64_t due = ntpIn(1500ms);
  ASSERT_TRUE(client.send(bundle(due, {message("/sync", {OscArg::int32(7)})})));
  const auto synced = client.waitFor("/synced", kReplyLimit);
  const double answeredAt = ntpSeconds(ntpIn(0us));
  ASSERT_TRUE(synced.has_value()) << "the timed bundle is performed\n" << process.stderrText();
  EXPECT_EQ(synced->args.at(0).asInt32(), 7);
  EXPECT_GE(answeredAt, ntpSeconds(due) - 0.1) << "performed " << ntpSeconds(due) - answeredAt << " s early";

  // Two more measuring windows and some: the paced device is not swapped
  // (it was every 13 s or so).
  std::this_thread::sleep_for(12s);
  const std::string log = process.stderrText();
  EXPECT_EQ(occurrences(log, kColdSwapLine), 0u) << log;
  EXPECT_EQ(occurrences(log, kPacedLine), 1u) << log;
  EXPECT_TRUE(client.sync(8)) << "the server still answers";
}

// A JACK server that freewheels (as an export does) calls back as fast as
// its clients return: the watchdog finds the device racing and the engine
// paces it, without a cold swap, and the line says what is done for a JACK
// device: paced for this opening only, its next opening judged afresh (the
// server races only while it freewheels). (The line said "now and whenever
// the device is opened again", which holds for other devices alone.)
TEST(RacingDevice, AFreewheelingJackServerIsPacedForThisOpeningOnly) {
  JackDummyServer jack("ovfreewheel");
  ASSERT_TRUE(jack.ready()) << jack.error();
  RunningServer server({"--audio-driver", "JACK", "-o", "2", "-i", "0"}, {}, /*headless=*/false);
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  ServerProcess& process = server.process();
  OscClient client(server.port());
  ASSERT_TRUE(client.sync(1)) << process.stderrText();

  ASSERT_TRUE(jack.freewheel(true)) << jack.error();
  const bool paced = process.waitForStderr(kPacedLine, kVerdictLimit);
  EXPECT_TRUE(jack.freewheel(false)) << jack.error();
  const std::string log = process.stderrText();
  ASSERT_TRUE(paced) << log;
  const size_t at = log.find(kPacedLine);
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("x real-time \u2014 it does not pace its callbacks: the engine paces its blocks to real time on "
                      "its own clock, for as long as this opening lasts (a JACK server races only while it "
                      "freewheels: the device's next opening is judged afresh)"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find("whenever the device is opened again"), std::string::npos) << line;
  EXPECT_EQ(occurrences(log, kColdSwapLine), 0u) << log;
  EXPECT_TRUE(client.sync(2)) << "the server still answers\n" << process.stderrText();
}

// A client's switches once the null device was found racing: to the plug
// over it (not judged yet), back to the null device, and to the null device
// at another rate. Every opening of the device found racing is paced from
// its start, its audio thread at normal priority, so that a bundle timed
// ahead just after the switch is performed at its time, not at once. (Each
// switch had the device judged afresh: half a minute more on a real-time
// core, timed bundles played at once meanwhile, as often as a client asked.)
TEST(RacingDevice, ASwitchBackToTheRacingDeviceIsPacedFromItsStart) {
  KeepChildrenOffRealTime();
  const NullPcmHome home;
  RunningServer server({"-o", "2", "-i", "0"}, home.env(), /*headless=*/false);
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  ServerProcess& process = server.process();
  ASSERT_TRUE(process.waitForStderr(kPacedLine, kVerdictLimit)) << process.stderrText();
  EXPECT_EQ(occurrences(process.stderrText(), kPacedFromStartLine), 0u) << "judged, not known, at boot";

  OscClient client(server.port());
  ASSERT_TRUE(client.send(message("/orvane/notify")));
  ASSERT_TRUE(client.waitFor("/orvane/notify.reply", kReplyLimit)) << process.stderrText();
  struct Step {
    const char* what;
    std::vector<OscArg> request;
    size_t pacedStarts;  // openings paced from their start so far
  };
  const Step steps[] = {
      {"to the plug over null", {OscArg::string("Plug over null")}, 0},
      {"back to the null device", {OscArg::string("default")}, 1},
      {"the null device at 44,100 Hz", {OscArg::string("default"), OscArg::float32(44100.f)}, 2},
  };
  int32_t id = 100;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(client.send(message("/orvane/devices/switch", step.request)));
    const auto done = client.waitFor("/orvane/devices/switch.done", kStartLimit);
    ASSERT_TRUE(done && !done->args.empty()) << process.stderrText();
    ASSERT_EQ(done->args[0].asInt32(), 1) << process.stderrText();
    if (step.pacedStarts == 0) continue;

    const uint64_t due = ntpIn(1s);
    ASSERT_TRUE(client.send(bundle(due, {message("/sync", {OscArg::int32(++id)})})));
    const auto synced = client.waitFor("/synced", kReplyLimit);
    const double answeredAt = ntpSeconds(ntpIn(0us));
    ASSERT_TRUE(synced.has_value()) << process.stderrText();
    EXPECT_EQ(synced->args.at(0).asInt32(), id);
    EXPECT_GE(answeredAt, ntpSeconds(due) - 0.1) << "performed " << ntpSeconds(due) - answeredAt << " s early";
    EXPECT_TRUE(waitForLines(process, kPacedFromStartLine, step.pacedStarts)) << process.stderrText();
  }
  const std::string log = process.stderrText();
  EXPECT_EQ(occurrences(log, kColdSwapLine), 0u) << log;
}

// "--list-devices" lists the devices and ends: no engine boots, no device
// is opened (on the null device that would have a real-time core race
// before the list is printed).
TEST(RacingDevice, TheDeviceListOpensNoDeviceAndRunsNoEngine) {
  const NullPcmHome home;
  ServerProcess listing({"--list-devices"}, home.env());
  ASSERT_EQ(listing.waitForExit(kStartLimit), 0) << listing.stderrText();
  EXPECT_NE(listing.stdoutText().find("ALSA : default\n"), std::string::npos) << listing.stdoutText();
  const std::string err = listing.stderrText();
  EXPECT_EQ(err.find("booting"), std::string::npos) << err;
  EXPECT_EQ(err.find("attaching audio callback"), std::string::npos) << err;
  EXPECT_EQ(err.find("aboutToStart"), std::string::npos) << err;
}

}  // namespace
}  // namespace orvane::test
