// "ScopeOut" in the real program, as a client uses it: allocate a buffer,
// start a synth that scopes into it, read the buffer with "b_getn" or
// "b_get". The reads alone let the unit write; nothing else is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/services/shared_segment_layout.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"
#include "test-tools/shm_peer.h"
#include "test-tools/synthdef_writer.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kFrames = 512;
constexpr float kSampleRate = 48000.f;

// "Sweep" counting seconds since the synth started, scoped into buffer 0.
std::vector<uint8_t> ScopedClock() {
  SynthDefBuilder d("scoped_clock");
  const int sweep = d.addUnit("Sweep", Rate::Audio, {d.constant(0.f), d.constant(1.f)}, 1);
  d.addUnit("ScopeOut", Rate::Audio, {d.constant(0.f), d.output(sweep)}, 0);
  return d.bytes(2);
}

// The buffer's samples as one read answers them.
using Read = std::vector<float> (*)(OscClient&);

std::vector<float> ReadWithGetn(OscClient& client) {
  client.send(message("/b_getn", {OscArg::int32(0), OscArg::int32(0), OscArg::int32(kFrames)}));
  auto reply = client.waitFor("/b_setn");
  std::vector<float> samples;
  if (!reply || reply->args.size() != 3 + static_cast<size_t>(kFrames)) return samples;
  for (size_t i = 3; i < reply->args.size(); ++i) samples.push_back(reply->args[i].asFloat32());
  return samples;
}

std::vector<float> ReadWithGet(OscClient& client) {
  std::vector<OscArg> args = {OscArg::int32(0)};
  for (int32_t i = 0; i < kFrames; ++i) args.push_back(OscArg::int32(i));
  client.send(message("/b_get", args));
  auto reply = client.waitFor("/b_set");
  std::vector<float> samples;
  if (!reply || reply->args.size() != 1 + 2 * static_cast<size_t>(kFrames)) return samples;
  for (size_t i = 2; i < reply->args.size(); i += 2) samples.push_back(reply->args[i].asFloat32());
  return samples;
}

float Latest(const std::vector<float>& samples) { return *std::max_element(samples.begin(), samples.end()); }

// Reads until the newest time in the buffer passes `after` (10 s at most).
std::optional<float> ReadUntilPast(OscClient& client, Read read, float after) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    const std::vector<float> samples = read(client);
    if (samples.size() != static_cast<size_t>(kFrames)) return std::nullopt;
    // Seconds since the synth started: never negative, one sample apart.
    for (float s : samples) EXPECT_GE(s, 0.f);
    if (Latest(samples) > after) return Latest(samples);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

class ScopeProgram : public ::testing::TestWithParam<Read> {};

TEST_P(ScopeProgram, ClientReadsAloneLetScopeOutWriteEachPass) {
  RunningServer server({"-z", "64", "-S", "48000"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());

  client.send(message("/d_recv", {OscArg::blob(ScopedClock())}));
  ASSERT_TRUE(client.waitFor("/done")) << server.process().stderrText();
  client.send(message("/b_alloc", {OscArg::int32(0), OscArg::int32(kFrames), OscArg::int32(1)}));
  ASSERT_TRUE(client.waitFor("/done")) << server.process().stderrText();
  client.send(
      message("/s_new", {OscArg::string("scoped_clock"), OscArg::int32(1000), OscArg::int32(0), OscArg::int32(0)}));
  ASSERT_TRUE(client.sync(1));

  // The first reads answer what "b_alloc" gave; soon the scope shows time.
  const Read read = GetParam();
  const std::optional<float> first = ReadUntilPast(client, read, 0.f);
  ASSERT_TRUE(first) << "the scope never wrote\n" << server.process().stderrText();

  // Every pass after it too: the newest time keeps growing, read after read.
  std::optional<float> seen = first;
  for (int pass = 0; pass < 3 && seen; ++pass) {
    std::this_thread::sleep_for(50ms);
    seen = ReadUntilPast(client, read, *seen + kFrames / kSampleRate);
  }
  ASSERT_TRUE(seen) << "the scope stopped after the first pass";
  EXPECT_GE(*seen, *first + 3 * kFrames / kSampleRate);
  EXPECT_TRUE(server.process().running());
}

INSTANTIATE_TEST_SUITE_P(ReadBy, ScopeProgram, ::testing::Values(&ReadWithGetn, &ReadWithGet),
                         [](const ::testing::TestParamInfo<Read>& info) {
                           return info.param == &ReadWithGetn ? std::string("Getn") : std::string("Get");
                         });

// "ScopeOut2" writing a sine into scope slot 3.
std::vector<uint8_t> ScopedSine() {
  SynthDefBuilder d("scoped_sine");
  const int sine = d.addUnit("SinOsc", Rate::Audio, {d.constant(440.f), d.constant(0.f)}, 1);
  d.addUnit("ScopeOut2", Rate::Audio, {d.constant(3.f), d.constant(4096.f), d.constant(1024.f), d.output(sine)}, 0);
  return d.bytes(2);
}

// An observer that compares the scope area's change counter sees every
// claim and release, a rate switch's rebuild of the World among them: a
// slot claimed, the World rebuilt at another rate (the slot let go), and
// the synth made again (the slot claimed anew) leave the counter at least
// two past where it was, never back at its start.
TEST(ScopeSlots, TheChangeCounterRisesAcrossARebuildOfTheWorld) {
  RunningServer server({"-z", "64", "-S", "48000"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  ShmPeer peer(server.port());
  ASSERT_TRUE(peer.mapped());
  const ScopeAreaHeader& area = *scope_area_header(peer.engineArea());
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send(message("/orvane/notify")));
  ASSERT_TRUE(client.waitFor("/orvane/notify.reply", kReplyLimit)) << server.process().stderrText();

  // The definition too: a rebuilt World has none of the old one's.
  const auto claim = [&](int32_t sync) {
    client.send(message("/d_recv", {OscArg::blob(ScopedSine())}));
    client.send(
        message("/s_new", {OscArg::string("scoped_sine"), OscArg::int32(1000), OscArg::int32(0), OscArg::int32(0)}));
    return client.sync(sync);
  };
  ASSERT_TRUE(claim(1)) << server.process().stderrText();
  EXPECT_EQ(area.slotsInUse.load(), 1u);
  const uint32_t before = area.changeCounter.load();
  EXPECT_GE(before, 1u);

  const size_t sent = client.received().size();
  ASSERT_TRUE(client.send(message("/orvane/devices/switch", {OscArg::string(""), OscArg::float32(44100.f)})));
  ASSERT_TRUE(client.waitUntil(
      [&](const std::vector<DecodedOscMessage>& all) {
        for (size_t i = sent; i < all.size(); ++i)
          if (all[i].address == "/orvane/devices/switch.done") return true;
        return false;
      },
      kReplyLimit))
      << server.process().stderrText();
  EXPECT_EQ(area.slotsInUse.load(), 0u) << "the rebuild let the slot go";
  EXPECT_GE(area.changeCounter.load(), before + 1) << "and counted it";

  ASSERT_TRUE(claim(2)) << server.process().stderrText();
  EXPECT_EQ(area.slotsInUse.load(), 1u);
  EXPECT_GE(area.changeCounter.load(), before + 2) << "the release and the new claim";
}

}  // namespace
}  // namespace orvane::test
