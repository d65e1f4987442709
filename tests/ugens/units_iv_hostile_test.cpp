// The reverbs, Link units, limiters and the piano under hostile synth
// definitions and values: too few inputs or outputs are refused by the
// loader; NaN, infinities and huge numbers on every input run without a
// crash or a read outside memory (the sanitizer build watches), and the
// units whose state must stay bounded stay so.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "server/plugin_interface.h"
#include "ugens/mda_piano/mda_piano_table.h"
#include "ugens/unit_render.h"
#include "ugens/unit_signal_render.h"

namespace orvane {
namespace {

using test::SignalRender;

using ::orvane::test::kInf;
using ::orvane::test::kNaN;

struct UnitShape {
  const char* name;
  size_t signals;  // audio inputs first
  size_t params;
  int32_t outputs;
};

const UnitShape kShapes[] = {
    {"FreeVerb", 1, 3, 1},  {"FreeVerb2", 2, 3, 2},  {"GVerb", 1, 9, 2},
    {"SPLimiter", 1, 3, 1}, {"SPLimiter2", 2, 3, 3}, {"MdaPiano", 0, 15, 2},
    {"LinkTempo", 0, 2, 1}, {"LinkPhase", 0, 1, 1},  {"LinkJump", 0, 4, 1},
};

TEST(UnitsIVHostile, DefinitionsWithTooFewInputsOrOutputsAreRefused) {
  for (const UnitShape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    SignalRender r(64);
    // One input short: a signal when the unit has one, else a parameter.
    const bool dropSignal = shape.signals > 0;
    EXPECT_EQ(
        r.Start({shape.name, std::vector<float>(dropSignal ? shape.params : shape.params - 1, 0.f), shape.outputs},
                dropSignal ? shape.signals - 1 : 0),
        nullptr);
    // No outputs at all.
    EXPECT_EQ(r.Start({shape.name, std::vector<float>(shape.params, 0.f), 0}, shape.signals, 1001), nullptr);
  }
}

TEST(UnitsIVHostile, NonFiniteAndHugeValuesEverywhere) {
  std::vector<int16_t> table(kMdaPianoMinTableSamples);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<int16_t>(i * 40503u);
  MdaPiano_SetSampleTable(table.data(), table.size());
  const float values[] = {kNaN, kInf, -kInf, 1e30f, -1e30f, 0.f, 1e-30f};
  for (const UnitShape& shape : kShapes) {
    for (float value : values) {
      for (int32_t block : {64, 1}) {
        SCOPED_TRACE(std::string(shape.name) + std::string(" ").append(std::to_string(value)) +
                     std::string(" block ").append(std::to_string(block)));
        SignalRender r(block);
        // The value on every parameter; the signals carry it between ordinary samples.
        std::vector<float> params(shape.params, value);
        if (std::string(shape.name) == "MdaPiano") params[1] = 1.f;  // a gate, so that a note plays
        std::vector<std::vector<float>> signals(shape.signals, std::vector<float>(512));
        for (auto& s : signals)
          for (size_t j = 0; j < s.size(); ++j) s[j] = j % 5 == 0 ? value : std::sin(0.05f * static_cast<float>(j));
        Unit* unit = r.Start({shape.name, params, shape.outputs}, shape.signals);
        ASSERT_NE(unit, nullptr);
        (void)r.Collect(unit, signals, 512, [&](int b) {
          // Gates toggled, parameters changed under the unit.
          for (size_t p = 0; p < shape.params; ++p)
            (void)r.h.Set(SignalRender::kSynth, std::string("p").append(std::to_string(p)), b % 2 ? value : 0.5f);
        });
        // Then ordinary parameters and signals again: whatever the values did
        // to the state, the unit comes back to finite output (the reverbs'
        // lines, the limiter's gain, the piano's voices), bounded too once
        // nothing huge has entered (a reverb rings on with a huge sample).
        std::vector<std::vector<float>> calm(shape.signals, std::vector<float>(4096));
        for (auto& c : calm)
          for (size_t j = 0; j < c.size(); ++j) c[j] = 0.5f * std::sin(0.05f * static_cast<float>(j));
        const bool piano = std::string(shape.name) == "MdaPiano";
        const auto out = r.Collect(unit, calm, 4096, [&](int b) {
          if (b == 0) {
            for (size_t p = 0; p < shape.params; ++p)
              (void)r.h.Set(SignalRender::kSynth, std::string("p").append(std::to_string(p)), 0.5f);
            if (piano) (void)r.h.Set(SignalRender::kSynth, "p1", 0.f);  // the gate closes ...
          } else if (b == 1 && piano) {
            (void)r.h.Set(SignalRender::kSynth, "p1", 1.f);  // ... and a new note starts
          }
        });
        if (std::string(shape.name).rfind("Link", 0) == 0) continue;  // no state of their own to keep bounded
        const float bound = std::fabs(value) > 1e3f && std::isfinite(value) ? 3e38f : 1e3f;
        for (const auto& o : out)
          for (size_t j = 2048; j < o.size(); ++j) ASSERT_TRUE(std::fabs(o[j]) < bound) << j << ": " << o[j];
      }
    }
  }
  MdaPiano_SetSampleTable(nullptr, 0);
}

TEST(UnitsIVHostile, ThePianoWithoutItsCombIsSilentAndDone) {
  std::vector<int16_t> table(kMdaPianoMinTableSamples, 1000);
  MdaPiano_SetSampleTable(table.data(), table.size());
  SignalRender r(64);
  PluginInterface* ft = PluginInterface_Get();
  auto* const realAlloc = ft->rtAlloc;
  ft->rtAlloc = [](World*, size_t) -> void* { return nullptr; };
  Unit* unit = r.Start(
      {"MdaPiano", {440.f, 1.f, 100.f, 0.8f, 0.8f, 0.5f, 0.8f, 0.8f, 0.8f, 0.8f, 0.2f, 0.5f, 0.f, 0.5f, 0.f}, 2}, 0);
  ft->rtAlloc = realAlloc;
  ASSERT_NE(unit, nullptr);
  const auto out = r.Collect(unit, {}, 256);
  EXPECT_TRUE(test::Silent(out[0]));
  EXPECT_TRUE(test::Silent(out[1]));
  EXPECT_EQ(unit->mDone, 1);
  EXPECT_EQ(test::CountLines(r.h.TakeLog(),
                             "MdaPiano_Ctor: alloc failed, increase server's RT memory (e.g. via the -m option)\n"),
            1);
  MdaPiano_SetSampleTable(nullptr, 0);
}

}  // namespace
}  // namespace orvane
