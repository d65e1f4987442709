// What the tests of the buffer players, recorders, local buffers, pitch
// tracker and granular units share: a synth of one unit under test (the
// synth's last unit) whose inputs are controls, audio-rate "TestSeq" sources
// or constants; every output of it rendered block by block; and buffers made
// and read with "b_alloc", "b_setn" and "b_getn".
//
//   RenderHarness h(64);
//   RegisterTestSeq();
//   SeqTables()[1] = {0.f, 0.5f, 1.f};
//   BufTable(h, 0, {1.f, 2.f, 3.f});
//   const SynthDefBuilder d = OneUnit("BufRd", Rate::Audio, {Ctl(0.f), Seq(1), Ctl(1.f), Ctl(2.f)}, 1);
//   ASSERT_TRUE(Start(h, d, 1000));
//   const Outputs out = RenderOutputs(h, 1000, 128);   // out[channel][sample]
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/graph.h"
#include "server/world.h"
#include "test-tools/render_harness.h"
#include "test-tools/synthdef_writer.h"
#include "ugens/delay_test_support.h"
#include "ugens/unit_render.h"

namespace orvane::test {

// "TestSeq" tables 1 and 2: input sample s is s + 1 and -(s + 1), repeating
// every 4096 samples.
inline void CountingTables() {
  RegisterTestSeq();
  std::vector<float> up = Counting(4096);
  std::vector<float> down(up.size());
  for (size_t s = 0; s < up.size(); ++s) down[s] = -up[s];
  SeqTables()[1] = up;
  SeqTables()[2] = down;
}

// One input of the unit under test.
struct UnitIn {
  enum Kind { kControl, kAudio, kConstant } kind;
  float value;  // the control's default or the constant
  int table;    // kAudio: the TestSeq table played
};

// A control named "i<k>" for input k (control rate; "n_set" changes it).
inline UnitIn Ctl(float value) { return UnitIn{UnitIn::kControl, value, 0}; }
// An audio-rate TestSeq playing SeqTables()[table].
inline UnitIn Seq(int table) { return UnitIn{UnitIn::kAudio, 0.f, table}; }
// A constant (scalar rate).
inline UnitIn Const(float value) { return UnitIn{UnitIn::kConstant, value, 0}; }

// A definition "<unit>" (or `defName`) of one unit fed as described, with
// `outputs` outputs. The sources come before it, so it is the last unit.
inline SynthDefBuilder OneUnit(const char* unit, Rate rate, const std::vector<UnitIn>& inputs, int outputs,
                               const std::string& defName = "") {
  SynthDefBuilder d(defName.empty() ? std::string(unit) : defName);
  bool controls = false;
  for (size_t k = 0; k < inputs.size(); ++k) {
    if (inputs[k].kind == UnitIn::kControl) {
      d.addControl(std::string("i").append(std::to_string(k)), inputs[k].value);
      controls = true;
    }
  }
  if (controls) d.controlUnit();
  std::vector<SynthDefInput> in;
  int control = 0;
  for (const UnitIn& i : inputs) {
    switch (i.kind) {
      case UnitIn::kControl: in.push_back(d.control(control++)); break;
      case UnitIn::kAudio:
        in.push_back(SynthDefBuilder::output(d.addUnit("TestSeq", Rate::Audio, {d.constant(float(i.table))}, 1)));
        break;
      case UnitIn::kConstant: in.push_back(d.constant(i.value)); break;
    }
  }
  d.addUnit(unit, rate, in, outputs);
  return d;
}

// Installs the definition and starts it as synth `id` at the tail.
inline bool Start(RenderHarness& h, const SynthDefBuilder& d, int32_t id) {
  return h.AddDef(d) && h.NewSynth(d.name(), id, {}, 1, 0) == 0;
}

// out[channel][sample] of the synth's last unit.
using Outputs = std::vector<std::vector<float>>;

// `samples` samples of every output of synth `id`'s last unit, block by
// block; stops early when the synth has ended.
inline Outputs RenderOutputs(RenderHarness& h, int32_t id, int64_t samples) {
  Outputs out;
  Unit* unit = LastUnit(h, id);
  if (!unit) return out;
  out.resize(unit->mNumOutputs);
  int64_t done = 0;
  while (done < samples) {
    unit = LastUnit(h, id);
    if (!unit || unit->mParent->mCalcFunc == &Node_Delete) break;
    h.RenderBlock();
    for (uint32_t c = 0; c < unit->mNumOutputs; ++c)
      out[c].insert(out[c].end(), unit->mOutBuf[c], unit->mOutBuf[c] + unit->mBlockLength);
    done += unit->mBlockLength;
  }
  for (auto& channel : out)
    if (static_cast<int64_t>(channel.size()) > samples) channel.resize(static_cast<size_t>(samples));
  return out;
}

// A buffer of `frames` frames and `channels` channels holding `interleaved`.
inline void BufFrames(RenderHarness& h, int32_t buffer, int32_t frames, int32_t channels,
                      const std::vector<float>& interleaved) {
  ASSERT_EQ(BufAlloc(h, buffer, frames, channels), 0);
  for (size_t first = 0; first < interleaved.size(); first += 4096) {
    const size_t end = std::min(interleaved.size(), first + 4096);
    ASSERT_EQ(BufSetn(h, buffer, static_cast<int32_t>(first),
                      std::vector<float>(interleaved.begin() + static_cast<long>(first),
                                         interleaved.begin() + static_cast<long>(end))),
              0);
  }
}

// The log lines that contain `text`.
inline int CountContaining(const std::vector<std::string>& log, const std::string& text) {
  int n = 0;
  for (const std::string& l : log) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace orvane::test
