// "CheckBadValues" and "Sanitize": the class of every kind of float (values
// built from their bits), the report lines of modes 1 and 2, replacement
// bit for bit in every rate form, and the same samples at every block
// length.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "ugens/buffer_unit_support.h"

namespace orvane::test {
namespace {

float Bits(uint32_t b) { return std::bit_cast<float>(b); }

// Every class, both signs, quiet and signalling NaNs, the edges of the
// denormal range.
struct Value {
  const char* what;
  uint32_t bits;
  int code;
};
const Value kValues[] = {
    {"1", 0x3F800000u, 0},
    {"+0", 0x00000000u, 0},
    {"-0", 0x80000000u, 0},
    {"smallest normal", 0x00800000u, 0},
    {"1e-30 (normal)", std::bit_cast<uint32_t>(1e-30f), 0},
    {"largest", 0x7F7FFFFFu, 0},
    {"-largest", 0xFF7FFFFFu, 0},
    {"quiet NaN", 0x7FC00000u, 1},
    {"negative NaN", 0xFFC00000u, 1},
    {"signalling NaN", 0x7F800001u, 1},
    {"NaN with payload", 0x7FC01234u, 1},
    {"+infinity", 0x7F800000u, 2},
    {"-infinity", 0xFF800000u, 2},
    {"smallest denormal", 0x00000001u, 3},
    {"largest denormal", 0x007FFFFFu, 3},
    {"negative denormal", 0x80000001u, 3},
};
constexpr size_t kNumValues = sizeof kValues / sizeof kValues[0];

std::vector<float> ValueTable() {
  std::vector<float> t;
  for (const Value& v : kValues) t.push_back(Bits(v.bits));
  return t;
}

// CheckBadValues inputs: signal, id, mode.
SynthDefBuilder CheckDef(UnitIn signal, float id, float mode, const std::string& name = "check") {
  return OneUnit("CheckBadValues", Rate::Audio, {signal, Const(id), Const(mode)}, 1, name);
}

// The table is played from the constructor's sample: the first block
// repeats sample 0.
TEST(CheckBadValues, ClassOfEveryValue) {
  RenderHarness h(64);
  RegisterTestSeq();
  SeqTables()[1] = ValueTable();
  ASSERT_TRUE(Start(h, CheckDef(Seq(1), 0.f, 0.f), kId));
  const std::vector<float> out = RenderOutputs(h, kId, 64)[0];
  for (size_t j = 0; j < 64; ++j) {
    const Value& v = kValues[j % kNumValues];
    ASSERT_EQ(out[j], static_cast<float>(v.code)) << v.what;
  }
  EXPECT_TRUE(h.TakeLog().empty());
}

// Mode 1: one line per bad sample, naming the synth and the id (truncated).
TEST(CheckBadValues, ModeOneReportsEveryBadSample) {
  struct Case {
    uint32_t bits;
    const char* line;
  };
  const Case cases[] = {
      {0x7FC00000u, "NaN found in Synth %d, ID: 7\n"},
      {0xFF800000u, "Infinite number found in Synth %d, ID: 7\n"},
      {0x00000001u, "Denormal found in Synth %d, ID: 7\n"},
      {0x00000000u, nullptr},
  };
  RenderHarness h(64);
  RegisterTestSeq();
  int32_t id = kId;
  for (const Case& c : cases) {
    SeqTables()[1] = {Bits(c.bits)};
    ASSERT_TRUE(Start(h, CheckDef(Seq(1), 7.9f, 1.f, std::string("m1").append(std::to_string(id))), id));
    h.TakeLog();  // the constructor's sample
    RenderOutputs(h, id, 64);
    const std::vector<std::string> log = h.TakeLog();
    if (!c.line) {
      EXPECT_TRUE(log.empty());
    } else {
      char line[128];
      std::snprintf(line, sizeof line, c.line, id);
      EXPECT_EQ(CountLines(log, line), 64);
      EXPECT_EQ(log.size(), 64u);
    }
    ASSERT_EQ(h.Free(id), 0);  // it would go on reporting
    ++id;
  }
}

// Mode 2: a line at each change of class; the short form only at the unit's
// very first sample, the long one with the length of the run that ended
// (the constructor's sample counts in it).
TEST(CheckBadValues, ModeTwoReportsChanges) {
  const float nan = Bits(0x7FC00000u);
  const float inf = Bits(0x7F800000u);
  const float denormal = Bits(0x00000001u);
  struct Case {
    const char* why;
    std::vector<float> signal;  // repeats; 64 samples rendered after the constructor's
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a burst of 3 NaN in a normal signal",
       {1.f, 2.f, 3.f, 4.f, 5.f, nan, nan, nan, 0.f, -0.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f,
        1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f,  1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f,
        1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f,  1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f},
       {"CheckBadValues: NaN found in Synth %d, ID 3 (previous 6 values were normal)\n",
        "CheckBadValues: normal found in Synth %d, ID 3 (previous 3 values were NaN)\n"}},
      {"bad from the first sample: the short form once",
       {inf, inf},
       {"CheckBadValues: infinity found in Synth %d, ID 3\n"}},
      {"zeros of both signs among normal values: no report", {0.f, -0.f, 2.f, -0.f}, {}},
      {"denormal, infinity, back to normal",
       {denormal, inf, 1.f, 1.f},
       {"CheckBadValues: denormal found in Synth %d, ID 3\n",
        "CheckBadValues: infinity found in Synth %d, ID 3 (previous 2 values were denormal)\n",
        "CheckBadValues: normal found in Synth %d, ID 3 (previous 1 values were infinity)\n",
        "CheckBadValues: denormal found in Synth %d, ID 3 (previous 2 values were normal)\n"}},
  };
  RenderHarness h(64);
  RegisterTestSeq();
  int32_t id = kId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SeqTables()[1] = c.signal;
    h.TakeLog();
    ASSERT_TRUE(Start(h, CheckDef(Seq(1), 3.f, 2.f, std::string("m2").append(std::to_string(id))), id));
    // Only the first few changes are listed: render just past them.
    const int samples = c.signal.size() == 4 ? 4 : 64;
    RenderOutputs(h, id, samples);
    std::vector<std::string> log = h.TakeLog();
    if (c.signal.size() == 4 && log.size() > c.lines.size()) log.resize(c.lines.size());
    std::vector<std::string> expected;
    for (const std::string& l : c.lines) {
      char line[160];
      std::snprintf(line, sizeof line, l.c_str(), id);
      expected.push_back(line);
    }
    EXPECT_EQ(log, expected);
    ASSERT_EQ(h.Free(id), 0);
    ++id;
  }
}

// Mode 1 over a block of NaN prints a line per sample; mode 2 one line for
// the whole run.
TEST(CheckBadValues, AllNaNBlock) {
  RenderHarness h(64);
  RegisterTestSeq();
  SeqTables()[1] = {Bits(0x7FC00000u)};
  ASSERT_TRUE(Start(h, CheckDef(Seq(1), 0.f, 1.f, "one"), kId));
  ASSERT_TRUE(Start(h, CheckDef(Seq(1), 0.f, 2.f, "two"), kId + 1));
  EXPECT_EQ(h.TakeLog().size(), 2u);  // each constructor's sample
  h.RenderBlock();
  const std::vector<std::string> log = h.TakeLog();
  EXPECT_EQ(log.size(), 64u);
  EXPECT_EQ(CountLines(log, "NaN found in Synth 1000, ID: 0\n"), 64);
}

// Sanitize: bad samples replaced, good ones passed, both bit for bit, in the
// audio/audio and audio/constant forms.
TEST(Sanitize, ReplacesBadValuesBitForBit) {
  RegisterTestSeq();
  SeqTables()[1] = ValueTable();
  std::vector<float> replacements(37);
  for (size_t k = 0; k < replacements.size(); ++k) replacements[k] = 100.f + static_cast<float>(k);
  SeqTables()[2] = replacements;
  struct Case {
    const char* why;
    UnitIn replacement;
    uint32_t (*expected)(size_t s);  // the replacement's bits at sample s
  };
  const Case cases[] = {
      {"a constant NaN with a payload, copied as it is", Const(Bits(0x7FC01234u)), [](size_t) { return 0x7FC01234u; }},
      {"0", Const(0.f), [](size_t) { return 0u; }},
      {"an audio replacement, sample by sample", Seq(2),
       [](size_t s) { return std::bit_cast<uint32_t>(100.f + static_cast<float>(s % 37)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RenderHarness h(64);
    RegisterTestSeq();  // the first World of the process sets up the registry
    ASSERT_TRUE(Start(h, OneUnit("Sanitize", Rate::Audio, {Seq(1), c.replacement}, 1), kId));
    const std::vector<float> out = RenderOutputs(h, kId, 128)[0];
    for (size_t s = 0; s < out.size(); ++s) {
      const Value& v = kValues[s % kNumValues];
      ASSERT_EQ(std::bit_cast<uint32_t>(out[s]), v.code != 0 ? c.expected(s) : v.bits) << v.what;
    }
  }
}

// A held signal (control rate): one value, or the replacement, for every
// sample the unit computes.
TEST(Sanitize, HeldSignal) {
  struct Case {
    float signal;
    uint32_t expected;
  };
  const Case cases[] = {{Bits(0x7F800000u), std::bit_cast<uint32_t>(-5.f)},
                        {1e-30f, std::bit_cast<uint32_t>(1e-30f)},
                        {Bits(0x00000001u), std::bit_cast<uint32_t>(-5.f)},
                        {-0.f, 0x80000000u}};
  RenderHarness h(64);
  int32_t id = kId;
  for (const Case& c : cases) {
    for (Rate rate : {Rate::Audio, Rate::Control}) {
      ASSERT_TRUE(Start(
          h, OneUnit("Sanitize", rate, {Ctl(c.signal), Ctl(-5.f)}, 1, std::string("k").append(std::to_string(id))),
          id));
      const std::vector<float> out = RenderOutputs(h, id, 128)[0];
      for (float v : out) ASSERT_EQ(std::bit_cast<uint32_t>(v), c.expected);
      ++id;
    }
  }
}

// The same samples and the same report lines at every block length.
TEST(BadValueUnits, BlockSizesAgree) {
  RegisterTestSeq();
  std::vector<float> signal = ValueTable();
  signal.insert(signal.end(), {1.f, 2.f, 3.f, Bits(0x7FC00000u), Bits(0x7FC00000u), 4.f});
  SeqTables()[1] = signal;
  SeqTables()[2] = Counting(53);
  const SynthDefBuilder defs[] = {CheckDef(Seq(1), 5.f, 2.f),
                                  OneUnit("Sanitize", Rate::Audio, {Seq(1), Seq(2)}, 1, "sanitize")};
  for (const SynthDefBuilder& d : defs) {
    SCOPED_TRACE(d.name());
    std::vector<float> reference;
    std::vector<std::string> referenceLog;
    for (int32_t block : kFormBlockSizes) {
      SCOPED_TRACE(block);
      RenderHarness h(block);
      RegisterTestSeq();
      ASSERT_TRUE(Start(h, d, kId));
      const std::vector<float> out = RenderOutputs(h, kId, 960)[0];
      const std::vector<std::string> log = h.TakeLog();
      if (reference.empty()) {
        reference = out;
        referenceLog = log;
        continue;
      }
      EXPECT_EQ(log, referenceLog);
      ASSERT_EQ(out.size(), reference.size());
      for (size_t j = 0; j < out.size(); ++j)
        ASSERT_EQ(std::bit_cast<uint32_t>(out[j]), std::bit_cast<uint32_t>(reference[j])) << j;
    }
  }
}

}  // namespace
}  // namespace orvane::test
