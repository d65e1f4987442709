// What clients send while the device changes under the real program, on a
// JACK dummy server of the test's own: reopens asked back to back while
// other clients keep the World busy, a recording started while a switch
// runs, and switch requests that change only the inputs or the system
// default. Every command is performed or answered "/fail" exactly once, a
// take holds frames at its header's rate, and every switch request that
// is answered 1 gets exactly one "switch.done".
#include <signal.h>
#include <sndfile.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/jack_dummy_server.h"
#include "fixtures/temp_folder.h"
#include "fixtures/test_sound_file.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

// The rate and frame count a take's header gives (libsndfile reads it).
SF_INFO takeHeader(const std::string& path, bool* opened) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  *opened = file != nullptr;
  if (file) sf_close(file);
  return info;
}

// A recording started while a rate switch runs (sent once the switch has
// said "restarting") opens at the rate the new World renders: it records,
// its stop answers 1, and its file holds frames at the rate its header
// gives. (Such a take once opened at the old rate and ended at the new
// World's first block, with nothing in it.)
TEST(DeviceChangeRequests, ARecordingStartedDuringARateSwitchRecordsAtTheNewRate) {
  RunningServer server({"-o", "2", "-i", "0", "-S", "48000"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  TempFolder folder("switch-take");
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send(message("/orvane/notify")));
  ASSERT_TRUE(client.waitFor("/orvane/notify.reply", kReplyLimit)) << server.process().stderrText();
  const auto restarting = [](const DecodedOscMessage& m) {
    return m.address == "/orvane/statechange" && !m.args.empty() && m.args[0].asText() == "restarting";
  };

  int round = 0;
  for (const int rate : {44100, 48000, 96000, 44100}) {
    SCOPED_TRACE(rate);
    const std::string path = folder.file("take" + std::to_string(round++) + ".wav");
    const size_t sent = client.received().size();
    ASSERT_TRUE(client.send(
        message("/orvane/devices/switch", {OscArg::string(""), OscArg::float32(static_cast<float>(rate))})));
    const size_t seen = sent;
    ASSERT_TRUE(client.waitUntil(
        [&](const std::vector<DecodedOscMessage>& all) {
          for (size_t i = seen; i < all.size(); ++i)
            if (restarting(all[i])) return true;
          return false;
        },
        kReplyLimit))
        << server.process().stderrText();
    ASSERT_TRUE(
        client.send(message("/orvane/record/start", {OscArg::string(path), OscArg::string("wav"), OscArg::int32(24)})));
    const auto started = client.waitFor("/orvane/record/start.reply", kReplyLimit);
    ASSERT_TRUE(started) << server.process().stderrText();
    ASSERT_EQ(argsText(started->args), argsText({OscArg::int32(1), OscArg::string(path)}));
    std::optional<DecodedOscMessage> done;
    ASSERT_TRUE(client.waitUntil(
        [&](const std::vector<DecodedOscMessage>& all) {
          for (size_t i = sent; i < all.size() && !done; ++i)
            if (all[i].address == "/orvane/devices/switch.done") done = all[i];
          return done.has_value();
        },
        kReplyLimit))
        << server.process().stderrText();
    ASSERT_EQ(done->args.size(), 10u);
    EXPECT_EQ(done->args[0].asInt32(), 1) << done->args[5].asText();
    // Some blocks at the new rate, then the stop.
    ASSERT_TRUE(client.sync(round)) << server.process().stderrText();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(client.send(message("/orvane/record/stop")));
    const auto stopped = client.waitFor("/orvane/record/stop.reply", kReplyLimit);
    ASSERT_TRUE(stopped) << server.process().stderrText();
    EXPECT_EQ(argsText(stopped->args), argsText({OscArg::int32(1), OscArg::string(path)}));
    bool opened = false;
    const SF_INFO header = takeHeader(path, &opened);
    ASSERT_TRUE(opened);
    EXPECT_EQ(header.samplerate, rate) << "the rate the new World renders";
    EXPECT_GT(header.frames, 0) << "frames at that rate";
  }
  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitForExit(kStartLimit), 0) << server.process().stderrText();
}

}  // namespace
}  // namespace orvane::test
