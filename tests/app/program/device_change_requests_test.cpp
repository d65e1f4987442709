// What clients send while the device changes under the real program,
// headless or on a JACK dummy server of the test's own: reopens asked back
// to back while other clients keep the World busy, a recording started
// while a switch runs, and switch requests that change only the inputs or
// the system default. Every command is performed or answered "/fail"
// exactly once, a take holds frames at its header's rate, and every switch
// request that is answered 1 gets exactly one "switch.done".
#include <signal.h>
#include <sndfile.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fixtures/busy_world_clients.h"
#include "fixtures/client_answers.h"
#include "fixtures/jack_dummy_server.h"
#include "fixtures/temp_folder.h"
#include "fixtures/test_sound_file.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

// Reopens asked twice back to back, over and over, while one client sends
// bundles of "/s_new", "/n_free" and "/sync" one at a time, another loads
// and allocates buffers, and a recording runs: each bundle's "/sync" is
// answered exactly once ("/synced", or "/fail" when a rebuild discarded it).
TEST(DeviceChangeRequests, EveryBundleSentAcrossReopensAskedBackToBackIsAnsweredOnce) {
  JackDummyServer jack("orvane_reopens");
  ASSERT_TRUE(jack.ready()) << jack.error();
  TempFolder folder("reopens");
  const std::string wav = folder.file("tone.wav");
  WriteTestSoundFile(wav, 4800, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
  RunningServer server({"--audio-driver", "JACK", "-z", "128", "-i", "2"}, {}, false);
  ASSERT_TRUE(server.up()) << server.process().stderrText();

  OscClient control(server.port());
  ASSERT_TRUE(control.ok());
  ASSERT_TRUE(control.send(message("/orvane/notify")));
  ASSERT_TRUE(control.waitFor("/orvane/notify.reply", kReplyLimit)) << server.process().stderrText();
  const std::string take = folder.file("take.wav");
  ASSERT_TRUE(
      control.send(message("/orvane/record/start", {OscArg::string(take), OscArg::string("wav"), OscArg::int32(24)})));
  const auto recording = control.waitFor("/orvane/record/start.reply", kReplyLimit);
  ASSERT_TRUE(recording && recording->args.at(0).asInt32() == 1) << server.process().stderrText();
  BusyWorldClients busy(server.port(), wav, BusyWorldClients::Sync::OneBundle);
  ASSERT_TRUE(busy.start()) << server.process().stderrText();

  constexpr int kRounds = 6;
  int reopened = 0;
  for (int round = 0; round < kRounds; ++round) {
    busy.awaitTraffic(10);
    // Past the cooldown of the reopen before: the first of the two is taken.
    std::optional<DecodedOscMessage> first;
    for (const auto giveUp = std::chrono::steady_clock::now() + kStartLimit;
         std::chrono::steady_clock::now() < giveUp;) {
      ASSERT_TRUE(control.send(message("/orvane/devices/reopen")));
      ASSERT_TRUE(control.send(message("/orvane/devices/reopen")));
      first = control.waitFor("/orvane/devices/reopen.reply", kStartLimit);
      const auto second = control.waitFor("/orvane/devices/reopen.reply", kStartLimit);
      ASSERT_TRUE(first && second) << server.process().stderrText();
      if (first->args.at(0).asInt32() == 1 || second->args.at(0).asInt32() == 1) break;
      first.reset();
      std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(first) << "no reopen was taken\n" << server.process().stderrText();
    const auto done = control.waitFor("/orvane/devices/reopen.done", kStartLimit);
    ASSERT_TRUE(done) << server.process().stderrText();
    ++reopened;
  }
  busy.awaitTraffic(10);
  busy.stop();
  ASSERT_TRUE(busy.syncing.sync(-1)) << server.process().stderrText();

  const AnsweredOnce once = answeredOnce(syncAnswers(busy.syncing.received()), busy.syncsSent.load());
  EXPECT_EQ(once.lost, 0) << "of " << busy.syncsSent.load() << " syncs\n" << server.process().stderrText();
  EXPECT_EQ(once.repeated, 0) << "of " << busy.syncsSent.load() << " syncs";
  std::printf("[ reopens  ] %d rounds; %d syncs, %d buffer requests\n", reopened, busy.syncsSent.load(),
              busy.loadsSent.load());

  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitForExit(kStartLimit), 0) << server.process().stderrText();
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

  int round = 0;
  for (const int rate : {44100, 48000, 96000, 44100}) {
    SCOPED_TRACE(rate);
    const std::string path = folder.file("take" + std::to_string(round++) + ".wav");
    const size_t sent = client.received().size();
    ASSERT_TRUE(client.send(
        message("/orvane/devices/switch", {OscArg::string(""), OscArg::float32(static_cast<float>(rate))})));
    ASSERT_TRUE(awaitStateChange(client, "restarting", sent, kReplyLimit)) << server.process().stderrText();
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
    const SF_INFO header = ReadSoundFileInfo(path, &opened);
    ASSERT_TRUE(opened);
    EXPECT_EQ(header.samplerate, rate) << "the rate the new World renders";
    EXPECT_GT(header.frames, 0) << "frames at that rate";
  }
  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitForExit(kStartLimit), 0) << server.process().stderrText();
}

// The messages after the first `from` with the address.
std::vector<DecodedOscMessage> heardSince(const std::vector<DecodedOscMessage>& all, size_t from,
                                          const std::string& address) {
  std::vector<DecodedOscMessage> out;
  for (size_t i = from; i < all.size(); ++i)
    if (all[i].address == address) out.push_back(all[i]);
  return out;
}

// Waits (bounded) until a message with the address came after the first
// `from`.
bool awaitHeardSince(OscClient& client, size_t from, const std::string& address, std::chrono::milliseconds limit) {
  return client.waitUntil(
      [&](const std::vector<DecodedOscMessage>& all) { return !heardSince(all, from, address).empty(); }, limit);
}

// A recording started after a rate switch was accepted (answered 1) and
// before it begins, in the half second the request rests, or as it begins:
// the switch counts as under way from its acceptance, so the take waits for
// it and opens at the rate the new World renders, and keeps recording. (A
// start in the last moments before the switch began once opened at the old
// rate and ended at the new World's first block, with nothing in it.) The
// starts come at times around the end of the request's rest, but what each
// must do is the same at any time after the acceptance.
TEST(DeviceChangeRequests, ARecordingStartedBeforeAnAcceptedSwitchBeginsRecordsAtTheNewRate) {
  RunningServer server({"-o", "2", "-i", "0", "-S", "48000"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  TempFolder folder("accepted-switch-take");
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send(message("/orvane/notify")));
  ASSERT_TRUE(client.waitFor("/orvane/notify.reply", kReplyLimit)) << server.process().stderrText();

  int round = 0;
  for (const auto after : {0ms, 300ms, 450ms, 480ms, 490ms, 496ms, 500ms, 504ms, 510ms, 550ms}) {
    const int rate = round % 2 == 0 ? 44100 : 48000;
    SCOPED_TRACE(std::to_string(after.count()) + " ms after the request, to " + std::to_string(rate) + " Hz");
    const std::string path = folder.file("take" + std::to_string(round++) + ".wav");
    const size_t sent = client.received().size();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send(
        message("/orvane/devices/switch", {OscArg::string(""), OscArg::float32(static_cast<float>(rate))})));
    ASSERT_TRUE(awaitHeardSince(client, sent, "/orvane/devices/switch.reply", kReplyLimit))
        << server.process().stderrText();
    ASSERT_EQ(heardSince(client.received(), sent, "/orvane/devices/switch.reply").at(0).args.at(0).asInt32(), 1);
    std::this_thread::sleep_until(asked + after);
    ASSERT_TRUE(
        client.send(message("/orvane/record/start", {OscArg::string(path), OscArg::string("wav"), OscArg::int32(24)})));
    ASSERT_TRUE(awaitHeardSince(client, sent, "/orvane/record/start.reply", kReplyLimit))
        << server.process().stderrText();
    const DecodedOscMessage started = heardSince(client.received(), sent, "/orvane/record/start.reply").at(0);
    ASSERT_EQ(argsText(started.args), argsText({OscArg::int32(1), OscArg::string(path)}));
    ASSERT_TRUE(awaitHeardSince(client, sent, "/orvane/devices/switch.done", kReplyLimit))
        << server.process().stderrText();
    const DecodedOscMessage done = heardSince(client.received(), sent, "/orvane/devices/switch.done").at(0);
    ASSERT_EQ(done.args.size(), 10u);
    EXPECT_EQ(done.args[0].asInt32(), 1) << done.args[5].asText();

    // More than a second of the take on disk before the stop (two channels
    // of 24 bits; the header is smaller than the margin), waited for: a
    // take that ended at the switch never gets there.
    const std::uintmax_t secondAndMore = static_cast<std::uintmax_t>(rate) * 2u * 3u + 4096u;
    const auto bytesOnDisk = [&] {
      std::error_code error;
      const std::uintmax_t size = std::filesystem::file_size(path, error);
      return error ? std::uintmax_t{0} : size;
    };
    const auto until = std::chrono::steady_clock::now() + kStartLimit;
    while (bytesOnDisk() <= secondAndMore && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(client.send(message("/orvane/record/stop")));
    ASSERT_TRUE(awaitHeardSince(client, sent, "/orvane/record/stop.reply", kReplyLimit))
        << server.process().stderrText();
    const DecodedOscMessage stopped = heardSince(client.received(), sent, "/orvane/record/stop.reply").at(0);
    EXPECT_EQ(argsText(stopped.args), argsText({OscArg::int32(1), OscArg::string(path)}));
    bool opened = false;
    const SF_INFO header = ReadSoundFileInfo(path, &opened);
    ASSERT_TRUE(opened);
    EXPECT_EQ(header.samplerate, rate) << "the rate the new World renders";
    EXPECT_GT(header.frames, header.samplerate) << "more than a second of frames at that rate";
  }
  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitForExit(kStartLimit), 0) << server.process().stderrText();
}

// A headless switch asks no device for its rate or buffer: the rate given
// as an int is the rate, and the buffer size asked is the one in force, so
// each switch is done as asked.
TEST(DeviceChangeRequests, AHeadlessSwitchTakesAnIntRateAsTheRateAndItsBufferAsAsked) {
  RunningServer server({"-o", "2", "-i", "0", "-S", "48000"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send(message("/orvane/notify")));
  ASSERT_TRUE(client.waitFor("/orvane/notify.reply", kReplyLimit)) << server.process().stderrText();
  struct Row {
    const char* what;
    std::vector<OscArg> request;
    float rate;
    int32_t buffer;
  };
  const Row rows[] = {
      {"a float rate and a buffer", {OscArg::string(""), OscArg::float32(44100.f), OscArg::int32(256)}, 44100.f, 256},
      {"an int rate", {OscArg::string(""), OscArg::int32(48000)}, 48000.f, 256},
      {"an int rate and a buffer", {OscArg::string(""), OscArg::int32(96000), OscArg::int32(512)}, 96000.f, 512},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const size_t from = client.received().size();
    ASSERT_TRUE(client.send(message("/orvane/devices/switch", row.request)));
    ASSERT_TRUE(awaitHeardSince(client, from, "/orvane/devices/switch.done", kReplyLimit))
        << server.process().stderrText();
    const std::vector<DecodedOscMessage> replies = heardSince(client.received(), from, "/orvane/devices/switch.reply");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(argsText(replies[0].args), argsText({OscArg::int32(1)}));
    const DecodedOscMessage done = heardSince(client.received(), from, "/orvane/devices/switch.done").at(0);
    ASSERT_EQ(done.args.size(), 10u);
    EXPECT_EQ(done.args[0].asInt32(), 1) << done.args[5].asText();
    EXPECT_EQ(done.args[5].asText(), "");
    EXPECT_EQ(done.args[8].asFloat32(), row.rate);
    EXPECT_EQ(done.args[9].asInt32(), row.buffer);
  }
  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitForExit(kStartLimit), 0) << server.process().stderrText();
}

// On JACK with two inputs open: a switch to the system default output and a
// switch that turns the inputs off (also when they are off already) each
// answer 1 and are followed by exactly one "switch.done". The system
// default keeps the inputs its device has (the dummy server's two); they
// once dropped to none with no cold switch, the World still built for two.
TEST(DeviceChangeRequests, EverySwitchAnsweredOneOnJackIsFollowedByOneSwitchDone) {
  JackDummyServer jack("orvane_switchdone");
  ASSERT_TRUE(jack.ready()) << jack.error();
  RunningServer server({"--audio-driver", "JACK", "-z", "128", "-i", "2"}, {}, false);
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send(message("/orvane/notify")));
  ASSERT_TRUE(client.waitFor("/orvane/notify.reply", kReplyLimit)) << server.process().stderrText();
  const auto activeInputs = [&] {
    const size_t from = client.received().size();
    client.send(message("/orvane/devices/current"));
    (void)awaitHeardSince(client, from, "/orvane/devices/current.reply", kReplyLimit);
    const std::vector<DecodedOscMessage> current = heardSince(client.received(), from, "/orvane/devices/current.reply");
    return current.empty() || current[0].args.size() != 6 ? -1 : current[0].args[5].asInt32();
  };
  ASSERT_EQ(activeInputs(), 2) << server.process().stderrText();

  struct Row {
    const char* what;
    std::vector<OscArg> request;
    int32_t inputsAfter;
  };
  const Row rows[] = {
      {"the system default output", {OscArg::string("__system__")}, 2},
      {"the inputs off", {OscArg::string(""), OscArg::float32(0.f), OscArg::int32(0), OscArg::string("__none__")}, 0},
      {"the inputs off while they are off",
       {OscArg::string(""), OscArg::float32(0.f), OscArg::int32(0), OscArg::string("__none__")},
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const size_t from = client.received().size();
    ASSERT_TRUE(client.send(message("/orvane/devices/switch", row.request)));
    ASSERT_TRUE(awaitHeardSince(client, from, "/orvane/devices/switch.reply", kStartLimit))
        << server.process().stderrText();
    const DecodedOscMessage reply = heardSince(client.received(), from, "/orvane/devices/switch.reply").at(0);
    ASSERT_EQ(argsText(reply.args), argsText({OscArg::int32(1)})) << server.process().stderrText();
    ASSERT_TRUE(awaitHeardSince(client, from, "/orvane/devices/switch.done", kStartLimit))
        << "no switch.done\n"
        << server.process().stderrText();
    EXPECT_EQ(activeInputs(), row.inputsAfter) << server.process().stderrText();
    // Whatever came late is in by the answer to a later query.
    ASSERT_TRUE(client.sync(7)) << server.process().stderrText();
    const std::vector<DecodedOscMessage> done = heardSince(client.received(), from, "/orvane/devices/switch.done");
    ASSERT_EQ(done.size(), 1u);
    ASSERT_EQ(done[0].args.size(), 10u);
    EXPECT_EQ(done[0].args[0].asInt32(), 1) << done[0].args[5].asText();
  }
  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitForExit(kStartLimit), 0) << server.process().stderrText();
}

}  // namespace
}  // namespace orvane::test
