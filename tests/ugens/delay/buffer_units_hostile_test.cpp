// The buffer players, recorders, local buffers, pitch tracker, granular,
// scope and capture units under hostile inputs (run these under the
// sanitizers): numbers that are NaN, infinite, negative or huge, at
// construction, as control changes and as audio; and buffers reallocated
// smaller or freed while the units use them.
//
// The buffers here hold their samples in blocks of exactly their size from
// the ordinary heap, so that the address sanitizer sees any read or write
// past them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/services/audio_capture_area.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/shared_segment_layout.h"
#include "fixtures/test_values.h"
#include "ugens/buffer_unit_support.h"

namespace orvane::test {
namespace {

const std::vector<float> kHostileNumbers = {kNaN, kInf, -kInf, -1.f, -1e30f, 1e30f, 3e9f, 1e-45f,
                                            0.f,  1.f,  2.f,   3.f,  4.f,    0.5f,  17.f};

// A world buffer whose samples are a heap block of exactly their size.
class ExactBuffer {
 public:
  ExactBuffer(World* world, uint32_t number) : mWorld(world), mNumber(number) {}
  ~ExactBuffer() { Set(0, 0); }

  // Replaces the record (and frees the old samples at once, so that a unit
  // still holding them is caught); 0 frames leaves the record without data.
  void Set(int32_t frames, int32_t channels) {
    SoundBuffer& b = mWorld->mBuffers[mNumber];
    b = SoundBuffer{};
    const size_t samples = static_cast<size_t>(frames) * static_cast<size_t>(channels);
    mData.reset(samples ? new float[samples] : nullptr);
    if (!samples) return;
    for (size_t i = 0; i < samples; ++i) mData[i] = std::sin(0.1f * static_cast<float>(i));
    b.mData = mData.get();
    b.mChannels = channels;
    b.mFrames = frames;
    b.mSamples = static_cast<int32_t>(samples);
    b.mMask = static_cast<int32_t>(std::bit_floor(samples)) - 1;
    b.mMask1 = b.mMask - 1;
    b.mSampleRate = 48000.0;
    b.mSampleDur = 1.0 / 48000.0;
  }
  void Refill() {
    const SoundBuffer& b = mWorld->mBuffers[mNumber];
    for (int32_t i = 0; i < b.mSamples; ++i) mData[static_cast<size_t>(i)] = std::sin(0.1f * static_cast<float>(i));
  }

 private:
  World* mWorld;
  uint32_t mNumber;
  std::unique_ptr<float[]> mData;
};

struct HostileUnit {
  const char* name;
  std::vector<float> nominal;  // one value per input
  int outputs;
  Rate rates[2];  // the rates it runs at here
  // Reads only buffer samples (in [-1, 1]) whatever its inputs: the output
  // stays within [-2, 2].
  bool bounded;
};

// Buffers: 0 1000 mono frames, 1 two frames of two channels, 2 1024 mono
// frames, 3 one frame, 4 no data; the numbers among the hostile values reach
// them all.
const std::vector<HostileUnit> kUnits = {
    {"PlayBuf", {0.f, 1.5f, 0.f, 0.f, 1.f, 0.f}, 1, {Rate::Audio, Rate::Control}, true},
    {"PlayBuf", {1.f, -1.f, 1.f, 0.f, 0.f, 0.f}, 2, {Rate::Audio, Rate::Audio}, true},
    {"BufRd", {0.f, 10.5f, 1.f, 4.f}, 1, {Rate::Audio, Rate::Control}, true},
    {"BufRd", {1.f, 0.5f, 0.f, 2.f}, 2, {Rate::Audio, Rate::Audio}, true},
    {"RecordBuf", {0.f, 0.f, 1.f, 0.5f, 1.f, 1.f, 0.f, 0.f, 0.25f}, 1, {Rate::Audio, Rate::Control}, false},
    {"RecordBuf", {1.f, 0.f, 1.f, 0.f, -1.f, 0.f, 0.f, 0.f, 0.25f, 0.5f}, 1, {Rate::Audio, Rate::Audio}, false},
    {"BufWr", {0.f, 3.5f, 1.f, 0.25f}, 1, {Rate::Audio, Rate::Control}, false},
    {"Pitch",
     {0.25f, 440.f, 60.f, 4000.f, 100.f, 16.f, 7.f, 0.02f, 0.5f, 1.f, 0.f},
     2,
     {Rate::Control, Rate::Audio},
     false},
    {"PitchShift", {0.25f, 0.02f, 1.5f, 0.1f, 0.01f}, 1, {Rate::Audio, Rate::Audio}, false},
    {"GrainTap", {2.f, 0.005f, 1.2f, 0.1f, 0.001f, 2.f}, 1, {Rate::Audio, Rate::Audio}, false},
    {"TGrains", {1.f, 0.f, 1.f, 0.01f, 0.005f, 0.f, 0.5f, 4.f}, 3, {Rate::Audio, Rate::Audio}, false},
    {"ScopeOut", {0.f, 0.25f}, 0, {Rate::Audio, Rate::Control}, false},
    {"ScopeOut2", {1.f, 4096.f, 1024.f, 0.25f, 0.5f}, 0, {Rate::Audio, Rate::Control}, false},
    {"AudioOut2", {1.f, 0.25f, 0.5f}, 0, {Rate::Audio, Rate::Control}, false},
    {"MaxLocalBufs", {2.f}, 0, {Rate::Scalar, Rate::Scalar}, false},
    {"LocalBuf", {1.f, 16.f}, 1, {Rate::Scalar, Rate::Scalar}, false},
    {"SetBuf", {0.f, 2.f, 2.f, 0.5f, 0.25f}, 1, {Rate::Scalar, Rate::Scalar}, false},
    {"ClearBuf", {3.f}, 1, {Rate::Scalar, Rate::Scalar}, false},
};

bool Bounded(const Outputs& out) {
  for (const auto& channel : out)
    for (float x : channel)
      if (!(std::fabs(x) <= 2.f)) return false;
  return true;
}

class BufferUnitsHostile : public ::testing::TestWithParam<int32_t> {
 protected:
  BufferUnitsHostile() : h(GetParam()) {
    RegisterTestSeq();
    for (uint32_t n = 0; n < 5; ++n) buffers.push_back(std::make_unique<ExactBuffer>(h.world(), n));
    buffers[0]->Set(1000, 1);
    buffers[1]->Set(2, 2);
    buffers[2]->Set(1024, 1);
    buffers[3]->Set(1, 1);
    AudioTapSlot* first = audio_tap_slot(engine_shared_base(), 0);
    engine_publish_audio_capture(first);
  }
  ~BufferUnitsHostile() override { engine_publish_audio_capture(nullptr); }

  // Every buffer holds its sine again (a writer fed NaN leaves NaN there);
  // every ScopeOut buffer counts as taken.
  void Refill() {
    for (int n = 0; n < 4; ++n) buffers[static_cast<size_t>(n)]->Refill();
    int32_t* updates = h.world()->mBufferUpdates;
    for (uint32_t n = 0; n < h.world()->mNumBuffers; ++n) updates[2 * n] = updates[2 * n + 1];
  }

  RenderHarness h;
  std::vector<std::unique_ptr<ExactBuffer>> buffers;
};

// Every input of every unit, in turn: each hostile value at construction,
// then as a control change away from and back to a sound value; then all of
// them as one audio-rate input.
TEST_P(BufferUnitsHostile, NumbersThatAreNotSound) {
  int32_t id = kId;
  for (const HostileUnit& u : kUnits) {
    const auto numInputs = static_cast<uint32_t>(u.nominal.size());
    for (uint32_t i = 0; i < numInputs; ++i) {
      for (Rate rate : u.rates) {
        for (float v : kHostileNumbers) {
          SCOPED_TRACE(std::string(u.name) + std::string(" input ").append(std::to_string(i)) +
                       std::string(" = ").append(std::to_string(v)) + " at rate " +
                       std::to_string(static_cast<int>(rate)));
          std::vector<UnitIn> in;
          for (uint32_t k = 0; k < numInputs; ++k) in.push_back(Ctl(k == i ? v : u.nominal[k]));
          const SynthDefBuilder d = OneUnit(u.name, rate, in, u.outputs, "hostile");
          Refill();
          ASSERT_TRUE(Start(h, d, id));
          Outputs out = RenderOutputs(h, id, 2 * h.blockSize());
          if (h.Synth(id)) h.Set(id, std::string("i").append(std::to_string(i)), u.nominal[i]);
          RenderOutputs(h, id, 2 * h.blockSize());
          if (h.Synth(id)) h.Set(id, std::string("i").append(std::to_string(i)), v);
          const Outputs more = RenderOutputs(h, id, 2 * h.blockSize());
          if (u.bounded) {
            EXPECT_TRUE(Bounded(out));
            EXPECT_TRUE(Bounded(more));
          }
          if (h.Synth(id)) {
            ASSERT_EQ(h.Free(id), 0);
          }
          h.RenderBlock();
          ++id;
          h.TakeLog();
        }
      }

      if (u.rates[0] == Rate::Scalar) continue;
      SCOPED_TRACE(std::string(u.name) + std::string(" input ").append(std::to_string(i)) + " at audio rate");
      std::vector<float> table;
      for (float v : kHostileNumbers) table.insert(table.end(), {v, v, u.nominal[i], v});
      SeqTables()[1] = table;
      std::vector<UnitIn> in;
      for (uint32_t k = 0; k < numInputs; ++k) in.push_back(k == i ? Seq(1) : Ctl(u.nominal[k]));
      Refill();
      ASSERT_TRUE(Start(h, OneUnit(u.name, Rate::Audio, in, u.outputs, "hostile_audio"), id));
      const Outputs out = RenderOutputs(h, id, 8 * h.blockSize());
      if (u.bounded) {
        EXPECT_TRUE(Bounded(out));
      }
      if (h.Synth(id)) {
        ASSERT_EQ(h.Free(id), 0);
      }
      h.RenderBlock();
      ++id;
      h.TakeLog();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, BufferUnitsHostile, ::testing::Values(64, 10));

// Every buffer unit on buffer 5 while its samples are replaced by fewer,
// taken away, and given back: the old samples are freed at once, so a unit
// that kept them, or reads past the new ones, is caught.
TEST(BufferUnitsInUse, ReallocatedOrFreedUnderRunningUnits) {
  RenderHarness h(64);
  RegisterTestSeq();
  SeqTables()[1] = {0.25f, -0.5f, 0.75f, 1.f, -1.f};
  ExactBuffer buffer(h.world(), 5);
  buffer.Set(1024, 1);
  int32_t* updates = h.world()->mBufferUpdates;

  SynthDefBuilder d("users");
  const int x = d.addUnit("TestSeq", Rate::Audio, {d.constant(1.f)}, 1);
  const SynthDefInput sig = SynthDefBuilder::output(x);
  const SynthDefInput buf = d.constant(5.f);
  auto c = [&](float v) { return d.constant(v); };
  const std::vector<int> readers = {
      d.addUnit("PlayBuf", Rate::Audio, {buf, c(1.5f), c(0.f), c(0.f), c(1.f), c(0.f)}, 1),
      d.addUnit("PlayBuf", Rate::Audio, {buf, c(-2.5f), c(0.f), c(0.f), c(0.f), c(0.f)}, 1),
      d.addUnit("BufRd", Rate::Audio, {buf, SynthDefBuilder::output(x), c(1.f), c(4.f)}, 1),
      d.addUnit("BufRd", Rate::Audio, {buf, SynthDefBuilder::output(x), c(0.f), c(2.f)}, 1),
      d.addUnit("GrainTap", Rate::Audio, {buf, c(0.005f), c(1.5f), c(0.1f), c(0.001f), c(4.f)}, 1),
      d.addUnit("TGrains", Rate::Audio, {c(1.f), buf, c(1.f), c(0.f), c(0.01f), c(0.f), c(0.5f), c(4.f)}, 2),
  };
  d.addUnit("RecordBuf", Rate::Audio, {buf, c(0.f), c(1.f), c(0.f), c(1.f), c(1.f), c(0.f), c(0.f), sig}, 0);
  d.addUnit("RecordBuf", Rate::Audio, {buf, c(900.f), c(0.5f), c(0.5f), c(-1.f), c(0.f), c(0.f), c(0.f), sig}, 0);
  d.addUnit("BufWr", Rate::Audio, {buf, c(1000.f), c(0.f), sig}, 1);
  d.addUnit("ScopeOut", Rate::Audio, {buf, sig}, 0);
  std::vector<SynthDefInput> outs = {c(4.f)};
  for (int u : readers) outs.push_back(SynthDefBuilder::output(u));
  d.addUnit("Out", Rate::Audio, outs, 0);
  ASSERT_TRUE(h.AddDef(d));
  ASSERT_EQ(h.NewSynth("users", kId), 0);

  struct Step {
    const char* what;
    int32_t frames, channels;
  };
  const Step steps[] = {{"the whole buffer", 1024, 1},
                        {"three frames", 3, 1},
                        {"one frame", 1, 1},
                        {"no data", 0, 0},
                        {"two channels", 2, 2},
                        {"two frames", 2, 1},
                        {"the whole buffer again", 1024, 1}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    buffer.Set(s.frames, s.channels);
    for (int b = 0; b < 20; ++b) {
      updates[10] = updates[11];
      h.RenderBlock();
    }
  }
  h.TakeLog();
}

}  // namespace
}  // namespace orvane::test
