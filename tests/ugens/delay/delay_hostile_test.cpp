// The delay family under hostile inputs (run these under the sanitizers):
// times and buffer numbers that are NaN, infinite, negative or huge, arriving
// at construction, as control changes and as audio; buffers reallocated or
// freed under running writers, readers and lines; and signal inputs that are
// not audio rate.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "server/graph.h"
#include "server/world.h"
#include "test-tools/render_harness.h"
#include "test-tools/synthdef_writer.h"
#include "ugens/delay_test_support.h"

namespace orvane::test {
namespace {

const std::vector<float> kHostile = {kNaN, kInf, -kInf, -1.f, -1e30f, 1e30f, 3e9f, 1e-45f, 0.f, 7.f};

struct FamilyUnit {
  const char* name;
  std::vector<float> nominal;  // one value per input
  uint32_t signal;             // the input read per sample (or none: nominal.size())
  // Reads only buffer samples (or memory written from a finite input)
  // whatever its time, buffer and index inputs are: the output stays finite.
  bool staysFinite;
};

// Buffer 0: 1000 mono samples; buffer 1: two channels.
const std::vector<FamilyUnit> kFamily = {
    {"DelayN", {0.5f, 0.01f, 0.005f}, 0, true},
    {"DelayL", {0.5f, 0.01f, 0.005f}, 0, false},
    {"DelayC", {0.5f, 0.01f, 0.005f}, 0, false},
    {"CombN", {0.5f, 0.01f, 0.005f, 0.1f}, 0, false},
    {"CombL", {0.5f, 0.01f, 0.005f, 0.1f}, 0, false},
    {"CombC", {0.5f, 0.01f, 0.005f, 0.1f}, 0, false},
    {"AllpassN", {0.5f, 0.01f, 0.005f, 0.1f}, 0, false},
    {"AllpassL", {0.5f, 0.01f, 0.005f, 0.1f}, 0, false},
    {"AllpassC", {0.5f, 0.01f, 0.005f, 0.1f}, 0, false},
    {"BufDelayN", {0.f, 0.5f, 0.005f}, 1, true},
    {"BufDelayL", {0.f, 0.5f, 0.005f}, 1, false},
    {"BufDelayC", {0.f, 0.5f, 0.005f}, 1, false},
    {"BufCombN", {0.f, 0.5f, 0.005f, 0.1f}, 1, false},
    {"BufCombL", {0.f, 0.5f, 0.005f, 0.1f}, 1, false},
    {"BufCombC", {0.f, 0.5f, 0.005f, 0.1f}, 1, false},
    {"BufAllpassN", {0.f, 0.5f, 0.005f, 0.1f}, 1, false},
    {"BufAllpassL", {0.f, 0.5f, 0.005f, 0.1f}, 1, false},
    {"BufAllpassC", {0.f, 0.5f, 0.005f, 0.1f}, 1, false},
    {"Pluck", {0.5f, 1.f, 0.01f, 0.005f, 0.1f, 0.3f}, 0, false},
    {"DelTapWr", {0.f, 0.5f}, 1, false},
    {"DelTapRd", {0.f, 0.f, 0.001f, 1.f}, 4, true},
    {"DelTapRd", {0.f, 0.f, 0.001f, 2.f}, 4, true},
    {"DelTapRd", {0.f, 0.f, 0.001f, 4.f}, 4, true},
};

bool Finite(const std::vector<float>& v) {
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// Log lines may only tell of allocations that failed.
::testing::AssertionResult OnlyAllocFailures(const std::vector<std::string>& log) {
  for (const std::string& line : log)
    if (line.find("_Ctor: alloc failed, increase server's RT memory") == std::string::npos)
      return ::testing::AssertionFailure() << "unexpected log line: " << line;
  return ::testing::AssertionSuccess();
}

class DelayHostile : public ::testing::TestWithParam<int32_t> {
 protected:
  DelayHostile() : h(GetParam(), kRate) {
    RegisterTestSeq();
    World* w = h.world();
    EXPECT_EQ(SoundBuffer_AllocData(&w->mBuffers[0], 1, 1000, kRate), 0);
    EXPECT_EQ(SoundBuffer_AllocData(&w->mBuffers[1], 2, 100, kRate), 0);
  }

  // Buffer 0 holds finite samples again (a writer fed NaN leaves NaN there).
  void Refill() {
    for (int i = 0; i < 1000; ++i) h.world()->mBuffers[0].mData[i] = std::sin(0.1f * static_cast<float>(i));
  }

  RenderHarness h;
};

// Every input of every unit, in turn: each hostile value at construction,
// then as a control change away from and back to a sound value, with the unit
// at audio and at control rate; then all of them as one audio-rate input.
TEST_P(DelayHostile, TimesBufferNumbersAndIndicesThatAreNotSound) {
  int32_t id = kId;
  for (const FamilyUnit& u : kFamily) {
    const auto numInputs = static_cast<uint32_t>(u.nominal.size());
    for (uint32_t i = 0; i < numInputs; ++i) {
      for (Rate rate : {Rate::Audio, Rate::Control}) {
        for (float v : kHostile) {
          SCOPED_TRACE(std::string(u.name) + std::string(" input ").append(std::to_string(i)) +
                       std::string(" = ").append(std::to_string(v)) +
                       (rate == Rate::Audio ? ", audio rate" : ", control rate"));
          SynthDefBuilder d("hostile");
          for (uint32_t k = 0; k < numInputs; ++k)
            d.addControl(std::string("c").append(std::to_string(k)), k == i ? v : u.nominal[k]);
          d.controlUnit();
          std::vector<SynthDefInput> in;
          for (uint32_t k = 0; k < numInputs; ++k) in.push_back(d.control(static_cast<int>(k)));
          d.addUnit(u.name, rate, in, 1);
          ASSERT_TRUE(h.AddDef(d));
          Refill();
          ASSERT_EQ(h.NewSynth("hostile", id), 0);
          const std::string c = std::string("c").append(std::to_string(i));
          std::vector<float> out = RenderLast(h, id, 2 * h.blockSize());
          h.Set(id, c, u.nominal[i]);
          RenderLast(h, id, 2 * h.blockSize());
          h.Set(id, c, v);
          const std::vector<float> more = RenderLast(h, id, 2 * h.blockSize());
          out.insert(out.end(), more.begin(), more.end());
          h.Set(id, c, u.nominal[i]);
          RenderLast(h, id, 2 * h.blockSize());
          if (u.staysFinite && i != u.signal) {
            EXPECT_TRUE(Finite(out));
          }
          ASSERT_EQ(h.Free(id), 0);
          ++id;
          EXPECT_TRUE(OnlyAllocFailures(h.TakeLog()));
        }
      }

      SCOPED_TRACE(std::string(u.name) + std::string(" input ").append(std::to_string(i)) + " at audio rate");
      std::vector<float> table;
      for (float v : kHostile) table.insert(table.end(), {v, v, u.nominal[i], v});
      SeqTables()[0] = table;
      SynthDefBuilder d("hostile_audio");
      std::vector<SynthDefInput> in;
      for (uint32_t k = 0; k < numInputs; ++k)
        in.push_back(k == i ? SynthDefBuilder::output(d.addUnit("TestSeq", Rate::Audio, {d.constant(0.f)}, 1))
                            : d.constant(u.nominal[k]));
      d.addUnit(u.name, Rate::Audio, in, 1);
      Refill();
      const std::vector<float> out = RenderDef(h, d, id, 8 * h.blockSize());
      ASSERT_FALSE(out.empty());
      if (u.staysFinite && i != u.signal) {
        EXPECT_TRUE(Finite(out));
      }
      ASSERT_EQ(h.Free(id), 0);
      ++id;
      EXPECT_TRUE(OnlyAllocFailures(h.TakeLog()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, DelayHostile, ::testing::Values(64, 10));

// Writers, readers and buffer lines on buffer 0 while "b_alloc" makes it
// smaller and "b_free" takes it away; each unit's output goes to its own bus.
TEST(DelayBuffers, ReallocatedOrFreedUnderRunningUnits) {
  RenderHarness h(64, kRate);
  RegisterTestSeq();
  SeqTables()[0] = {0.25f, -0.5f, 0.75f, 1.f, -1.f};
  ASSERT_EQ(h.Perform(Osc("/b_alloc", [](auto& p) { p << 0 << 4096 << 1; })), 0);

  SynthDefBuilder d("users");
  const int x = d.addUnit("TestSeq", Rate::Audio, {d.constant(0.f)}, 1);
  const SynthDefInput sig = SynthDefBuilder::output(x);
  const SynthDefInput buf = d.constant(0.f);
  const int w = d.addUnit("DelTapWr", Rate::Audio, {buf, sig}, 1);
  std::vector<int> units = {
      d.addUnit("DelTapRd", Rate::Audio, {buf, SynthDefBuilder::output(w), d.constant(0.05f), d.constant(1.f)}, 1),
      d.addUnit("DelTapRd", Rate::Audio, {buf, SynthDefBuilder::output(w), d.constant(0.05f), d.constant(2.f)}, 1),
      d.addUnit("DelTapRd", Rate::Audio, {buf, SynthDefBuilder::output(w), d.constant(0.05f), d.constant(4.f)}, 1),
      d.addUnit("BufDelayN", Rate::Audio, {buf, sig, d.constant(0.05f)}, 1),
      d.addUnit("BufCombC", Rate::Audio, {buf, sig, d.constant(0.02f), d.constant(1.f)}, 1),
      d.addUnit("BufAllpassL", Rate::Audio, {buf, sig, d.constant(0.03f), d.constant(1.f)}, 1),
  };
  std::vector<SynthDefInput> outs = {d.constant(4.f)};
  for (int u : units) outs.push_back(SynthDefBuilder::output(u));
  d.addUnit("Out", Rate::Audio, outs, 0);
  ASSERT_TRUE(h.AddDef(d));
  ASSERT_EQ(h.NewSynth("users", kId), 0);

  auto render = [&](int blocks) {
    std::vector<std::vector<float>> last;
    for (int b = 0; b < blocks; ++b) {
      h.RenderBlock();
      last.clear();
      for (uint32_t k = 0; k < units.size(); ++k) last.push_back(h.AudioBus(4 + k));
    }
    return last;
  };
  auto silent = [](const std::vector<float>& v) {
    for (float x : v)
      if (x != 0.f) return false;
    return true;
  };

  for (const auto& out : render(100)) EXPECT_FALSE(silent(out));  // 6,400 samples: every unit sounds
  ASSERT_EQ(h.Perform(Osc("/b_alloc", [](auto& p) { p << 0 << 100 << 1; })), 0);
  render(20);
  ASSERT_EQ(h.Perform(Osc("/b_free", [](auto& p) { p << 0; })), 0);
  for (const auto& out : render(3)) EXPECT_TRUE(silent(out));
  Graph* g = h.Synth(kId);
  for (int u : units) EXPECT_EQ(g->mUnits[u]->mDone, 1);
  ASSERT_EQ(h.Perform(Osc("/b_alloc", [](auto& p) { p << 0 << 3000 << 1; })), 0);
  for (const auto& out : render(100)) EXPECT_FALSE(silent(out));
  EXPECT_TRUE(h.TakeLog().empty());
}

// A signal input that is not audio rate holds one value: the units hold it
// over the block instead of reading past it.
TEST(DelayBuffers, SignalInputsNotAtAudioRateAreHeldOverTheBlock) {
  struct Row {
    const char* name;
    std::vector<float> inputs;  // the signal input is replaced by the held source
    uint32_t signal;
    int64_t delay;  // samples before the value comes out
  };
  const std::vector<Row> rows = {
      {"DelayN", {0.f, 0.01f, 0.0025f}, 0, 120},         {"DelayL", {0.f, 0.01f, 0.0025f}, 0, 120},
      {"DelayC", {0.f, 0.01f, 0.0025f}, 0, 120},         {"CombN", {0.f, 0.01f, 0.0025f, 0.f}, 0, 120},
      {"CombC", {0.f, 0.01f, 0.0025f, 0.f}, 0, 120},     {"AllpassL", {0.f, 0.01f, 0.0025f, 0.f}, 0, 120},
      {"BufDelayN", {0.f, 0.f, 0.0025f}, 1, 120},        {"BufCombL", {0.f, 0.f, 0.0025f, 0.f}, 1, 120},
      {"BufAllpassC", {0.f, 0.f, 0.0025f, 0.f}, 1, 120}, {"DelayN", {0.f, 0.01f, 0.f}, 0, 0},
  };
  for (int32_t blockSize : {64, 16}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + std::string(" at block size ").append(std::to_string(blockSize)));
      RenderHarness h(blockSize, kRate);
      RegisterTestSeq();
      SeqTables()[0] = {0.375f};
      ASSERT_EQ(SoundBuffer_AllocData(&h.world()->mBuffers[0], 1, 1024, kRate), 0);
      SynthDefBuilder d("held");
      const int held = d.addUnit("TestSeq", Rate::Control, {d.constant(0.f)}, 1);
      std::vector<SynthDefInput> in;
      for (uint32_t k = 0; k < r.inputs.size(); ++k)
        in.push_back(k == r.signal ? SynthDefBuilder::output(held) : d.constant(r.inputs[k]));
      d.addUnit(r.name, Rate::Audio, in, 1);
      const std::vector<float> out = RenderDef(h, d, kId, 256);
      ASSERT_EQ(out.size(), 256u);
      for (size_t s = 0; s < out.size(); ++s) ASSERT_EQ(out[s], static_cast<int64_t>(s) < r.delay ? 0.f : 0.375f) << s;
    }
  }

  // The writer fills its buffer with the held value; Pluck lets it in.
  RenderHarness h(64, kRate);
  RegisterTestSeq();
  SeqTables()[0] = {0.375f};
  ASSERT_EQ(SoundBuffer_AllocData(&h.world()->mBuffers[0], 1, 1000, kRate), 0);
  SynthDefBuilder d("held");
  const int held = d.addUnit("TestSeq", Rate::Control, {d.constant(0.f)}, 1);
  d.addUnit("DelTapWr", Rate::Audio, {d.constant(0.f), SynthDefBuilder::output(held)}, 1);
  d.addUnit("Pluck", Rate::Audio,
            {SynthDefBuilder::output(held), d.constant(1.f), d.constant(0.01f), d.constant(0.0025f), d.constant(0.f),
             d.constant(0.f)},
            1);
  const std::vector<float> out = RenderDef(h, d, kId, 320);
  for (size_t s = 0; s < out.size(); ++s) ASSERT_EQ(out[s], s >= 120 && s < 240 ? 0.375f : 0.f) << s;
  for (int i = 0; i < 321; ++i) ASSERT_EQ(h.world()->mBuffers[0].mData[i], 0.375f) << i;
}

}  // namespace
}  // namespace orvane::test
