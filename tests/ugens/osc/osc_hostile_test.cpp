// The band-limited oscillators, banks, crossfading oscillators and lookup
// units given hostile inputs: NaN, infinities, negative and huge values for
// every input (frequencies, positions, buffer numbers, indexes, widths,
// selectors), at audio and control rate, on tables of 1 and 2 samples, of
// no data, of a size that is no power of two, and on a buffer freed while it
// is read. The sanitizer build sees any read outside a table; here every
// unit must render every block, and the units whose outputs come from their
// tables must stay finite.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "ugens/unit_render.h"

namespace orvane {
namespace {

using test::Rate;
using test::RenderHarness;
using test::SynthDefBuilder;
using test::SynthDefInput;

const float kAwkward[] = {NAN,  INFINITY, -INFINITY, -1.f, 0.f,          0.5f, 1.f,  2.f,
                          3.7f, 1e30f,    -1e30f,    3e9f, 2147483648.f, 16.f, 17.f, 1e-30f};
constexpr size_t kNumAwkward = sizeof kAwkward / sizeof kAwkward[0];

struct UnitUnderTest {
  const char* name;
  uint32_t inputs;
  bool finite;  // outputs stay finite whatever the inputs (they come from tables or integer phases)
};

const UnitUnderTest kUnits[] = {
    {"Blip", 2, true},        {"Saw", 1, true},
    {"Pulse", 2, true},       {"Klang", 8, false},
    {"Klank", 10, false},     {"VOsc", 3, true},
    {"VOsc3", 4, true},       {"Index", 2, true},
    {"IndexL", 2, false},     {"FoldIndex", 2, true},
    {"WrapIndex", 2, true},   {"DegreeToKey", 3, true},
    {"DetectIndex", 2, true}, {"IndexInBetween", 2, false},
    {"Shaper", 2, true},      {"Select", 4, false},
    {"TWindex", 4, true},
};

// Buffers 0 to 5: 1 sample, 2 samples, a 1024-sample sine wavetable (freed
// and made again while read), none, 1000 samples, another 1024.
void Tables(RenderHarness& h) {
  test::BufTable(h, 0, {0.75f});
  test::BufTable(h, 1, {0.5f, -0.25f});
  ASSERT_EQ(test::BufAlloc(h, 2, 1024), 0);
  ASSERT_EQ(test::BufGen(h, 2, "sine1", 7, {1.f, 0.5f}), 0);
  ASSERT_EQ(test::BufAlloc(h, 4, 1000), 0);
  ASSERT_EQ(test::BufAlloc(h, 5, 1024), 0);
  ASSERT_EQ(test::BufGen(h, 5, "sine1", 7, {0.f, 1.f}), 0);
}

// A small deterministic sequence for picking values.
struct Picker {
  uint32_t state;
  size_t next(size_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  }
};

TEST(OscFamilyHostile, EveryInputAwkwardAtEveryRate) {
  for (int32_t block : {64, 10, 1}) {
    RenderHarness h(block);
    test::EnsureOscUnits();
    Tables(h);
    Picker pick{static_cast<uint32_t>(block)};
    int32_t id = 1000;
    for (const UnitUnderTest& u : kUnits) {
      for (Rate unitRate : {Rate::Audio, Rate::Control}) {
        for (bool audioInputs : {false, true}) {
          SCOPED_TRACE(std::string(u.name) + (unitRate == Rate::Audio ? " ar" : " kr") +
                       (audioInputs ? ", audio inputs" : ", control inputs") +
                       std::string(", block ").append(std::to_string(block)));
          SynthDefBuilder d("hostile");
          for (uint32_t i = 0; i < u.inputs; ++i) d.addControl(std::string("in").append(std::to_string(i)), 0.f);
          if (audioInputs)
            d.controlUnit("AudioControl", Rate::Audio);
          else
            d.controlUnit();
          std::vector<SynthDefInput> in;
          for (uint32_t i = 0; i < u.inputs; ++i) in.push_back(d.control(static_cast<int>(i)));
          d.addUnit(u.name, unitRate, in, 1);
          ASSERT_TRUE(h.AddDef(d));
          for (int trial = 0; trial < 24; ++trial, ++id) {
            std::vector<test::ControlSetting> settings;
            for (uint32_t i = 0; i < u.inputs; ++i)
              settings.emplace_back(static_cast<int32_t>(i), kAwkward[pick.next(kNumAwkward)]);
            ASSERT_EQ(h.NewSynth("hostile", id, settings), 0);
            Graph* g = h.Synth(id);
            ASSERT_NE(g, nullptr);
            Unit* unit = g->mUnits[g->mNumUnits - 1];
            for (int b = 0; b < 4; ++b) {
              // New values between blocks: positions and selectors jump,
              // and buffer 2 is freed and made again under the readers.
              const uint32_t i = static_cast<uint32_t>(pick.next(u.inputs));
              ASSERT_EQ(h.Set(id, static_cast<int32_t>(i), kAwkward[pick.next(kNumAwkward)]), 0);
              if (b == 1) {
                ASSERT_EQ(test::BufFree(h, 2), 0);
              }
              if (b == 3) {
                ASSERT_EQ(test::BufAlloc(h, 2, 1024), 0);
                ASSERT_EQ(test::BufGen(h, 2, "sine1", 7, {1.f}), 0);
              }
              h.RenderBlock();
              if (!u.finite) continue;
              for (int32_t k = 0; k < unit->mBlockLength; ++k)
                ASSERT_TRUE(std::isfinite(unit->mOutBuf[0][k])) << "trial " << trial << ", sample " << k;
            }
            ASSERT_EQ(h.Free(id), 0);
          }
          h.TakeLog();
        }
      }
    }
  }
}

TEST(OscFamilyHostile, DefinitionsGivingAUnitTooFewInputsAreRefused) {
  RenderHarness h(64);
  test::EnsureOscUnits();
  struct Case {
    const char* unit;
    int least;  // inputs the unit reads whatever else it has
  };
  for (Case c : {Case{"Blip", 2}, Case{"Saw", 1}, Case{"Pulse", 2}, Case{"Klang", 2}, Case{"Klank", 4}, Case{"VOsc", 3},
                 Case{"VOsc3", 4}, Case{"DegreeToKey", 3}, Case{"Select", 2}, Case{"TWindex", 2}, Case{"Index", 2},
                 Case{"IndexL", 2}, Case{"FoldIndex", 2}, Case{"WrapIndex", 2}, Case{"IndexInBetween", 2},
                 Case{"DetectIndex", 2}, Case{"Shaper", 2}}) {
    SCOPED_TRACE(c.unit);
    SynthDefBuilder shorter(std::string("short") + c.unit);
    shorter.addUnit(c.unit, Rate::Audio,
                    std::vector<SynthDefInput>(static_cast<size_t>(c.least - 1), shorter.constant(1.f)), 1);
    EXPECT_FALSE(h.AddDef(shorter));
    SynthDefBuilder mute(std::string("mute") + c.unit);
    mute.addUnit(c.unit, Rate::Audio, std::vector<SynthDefInput>(static_cast<size_t>(c.least), mute.constant(1.f)), 0);
    EXPECT_FALSE(h.AddDef(mute)) << "without an output";
    SynthDefBuilder enough(std::string("enough") + c.unit);
    enough.addUnit(c.unit, Rate::Audio, std::vector<SynthDefInput>(static_cast<size_t>(c.least), enough.constant(1.f)),
                   1);
    EXPECT_TRUE(h.AddDef(enough));
  }
}

}  // namespace
}  // namespace orvane
