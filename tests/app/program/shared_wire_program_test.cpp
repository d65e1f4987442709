// A unit whose output takes its trigger's wire buffer, in the real program:
// an audio-rate "RunningMax" of an 11 Hz sine reset by a 50 Hz "Impulse",
// with the sine also sent out. The colouring puts the maximum on the
// impulse's buffer (the unit is the impulse's last reader); a second copy in
// the same synth has its impulse read again later, so its output takes a
// buffer of its own. Both are recorded into one buffer and read back: the
// two must be the same signal, and it must fall back at the resets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"
#include "test-tools/synthdef_writer.h"

namespace orvane::test {
namespace {

constexpr int32_t kSharedWireFrames = 4800;  // 0.1 s at 48 kHz
constexpr int32_t kSharedWireSynth = 1000;

std::vector<uint8_t> ResetMaxima() {
  SynthDefBuilder d("reset_maxima");
  const int sine = d.addUnit("SinOsc", Rate::Audio, {d.constant(11.f), d.constant(0.f)}, 1);
  // Its last reader is the maximum: the maximum lands on its buffer.
  const int impulse = d.addUnit("Impulse", Rate::Audio, {d.constant(50.f), d.constant(0.f)}, 1);
  const int shared = d.addUnit("RunningMax", Rate::Audio, {d.output(sine), d.output(impulse)}, 1);
  // Read again below: the maximum takes a buffer of its own.
  const int impulse2 = d.addUnit("Impulse", Rate::Audio, {d.constant(50.f), d.constant(0.f)}, 1);
  const int separate = d.addUnit("RunningMax", Rate::Audio, {d.output(sine), d.output(impulse2)}, 1);
  d.addUnit("Out", Rate::Audio, {d.constant(0.f), d.output(sine)}, 0);
  d.addUnit("Out", Rate::Audio, {d.constant(1.f), d.output(impulse2)}, 0);
  // Buffer 0 (two channels) once through, then the synth frees itself.
  d.addUnit("RecordBuf", Rate::Audio,
            {d.constant(0.f), d.constant(0.f), d.constant(1.f), d.constant(0.f), d.constant(1.f), d.constant(0.f),
             d.constant(1.f), d.constant(2.f), d.output(shared), d.output(separate)},
            0);
  return d.bytes(2);
}

class SharedWireProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(SharedWireProgram, RunningMaxOnItsTriggersBufferStillResets) {
  RunningServer server({"-z", GetParam(), "-S", "48000"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());

  client.send(message("/notify", {OscArg::int32(1)}));
  ASSERT_TRUE(client.waitFor("/done"));
  client.send(message("/b_alloc", {OscArg::int32(0), OscArg::int32(kSharedWireFrames), OscArg::int32(2)}));
  ASSERT_TRUE(client.waitFor("/done"));
  client.send(message("/d_recv", {OscArg::blob(ResetMaxima())}));
  ASSERT_TRUE(client.waitFor("/done"));
  client.send(message(
      "/s_new", {OscArg::string("reset_maxima"), OscArg::int32(kSharedWireSynth), OscArg::int32(0), OscArg::int32(0)}));
  ASSERT_TRUE(client.waitFor("/n_end")) << "the recording did not end";

  // Interleaved frames: shared, separate.
  std::vector<float> shared, separate;
  constexpr int32_t kChunk = 480;
  for (int32_t first = 0; first < 2 * kSharedWireFrames; first += kChunk) {
    client.send(message("/b_getn", {OscArg::int32(0), OscArg::int32(first), OscArg::int32(kChunk)}));
    const auto reply = client.waitFor("/b_setn");
    ASSERT_TRUE(reply) << server.process().stderrText() << [&] {
      std::string seen;
      for (const auto& m : client.received()) seen += m.address + " ";
      return seen;
    }();
    ASSERT_EQ(reply->args.size(), 3u + kChunk);
    for (int32_t i = 0; i < kChunk; ++i)
      ((first + i) % 2 == 0 ? shared : separate).push_back(reply->args[3 + static_cast<size_t>(i)].asFloat32());
  }

  int differ = 0, resets = 0;
  for (size_t i = 0; i < separate.size(); ++i) {
    differ += std::memcmp(&shared[i], &separate[i], sizeof(float)) != 0 ? 1 : 0;
    // A running maximum falls only where the trigger reset it.
    if (i > 0 && separate[i] < separate[i - 1]) ++resets;
  }
  EXPECT_EQ(differ, 0) << "of " << separate.size() << " samples";
  EXPECT_GE(resets, 2);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, SharedWireProgram, ::testing::Values("64", "37"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string("Block") + info.param;
                         });

}  // namespace
}  // namespace orvane::test
