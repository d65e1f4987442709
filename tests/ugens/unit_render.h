// Rendering one unit for the unit-generator tests: a synth of a definition
// whose last unit is the unit under test, run block by block, its output
// collected; and the buffer commands ("b_alloc", "b_setn", "b_gen",
// "b_free") that fill the tables such units read, performed as a client
// would send them.
//
//   RenderHarness h(64);
//   EnsureOscUnits();
//   ASSERT_EQ(BufAlloc(h, 0, 1024), 0);
//   ASSERT_EQ(BufGen(h, 0, "sine1", 7, {1.f}), 0);
//   SynthDefBuilder d("osc");
//   d.addUnit("Osc", Rate::Audio, {d.constant(0.f), d.constant(440.f), d.constant(0.f)}, 1);
//   const Rendered r = RenderIn(h, d, 1000, 640);
#pragma once

#include <gtest/gtest.h>
#include <osc/OscOutboundPacketStream.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/graph.h"
#include "server/node.h"
#include "server/plugin_interface.h"
#include "server/unit_registry.h"
#include "server/world.h"
#include "test-tools/render_harness.h"
#include "test-tools/synthdef_writer.h"
#include "ugens/osc/osc_units.h"

namespace orvane::test {

inline constexpr double kRenderRate = 48000.0;
// Block lengths at which forms must agree: the unrolled 64, another multiple
// of 16, one that is not, and a single sample.
inline const std::vector<int32_t> kFormBlockSizes = {64, 48, 10, 1};

// The oscillator family, for tests that make their own World.
inline void EnsureOscUnits() {
  if (!UnitType_Find("SinOsc")) OscUnits_Load(PluginInterface_Get());
}

// The last unit's output after each block, until `samples` samples or the
// synth's end; and the log lines of the whole run.
struct Rendered {
  std::vector<float> samples;
  std::vector<std::string> log;
  bool ended = false;
};

// Runs a new synth of the definition at the tail of the tree (so it runs
// after every synth made before it, whose wire buffers it may reuse).
// `between` runs before each block with the synth and the block's index.
inline Rendered RenderIn(RenderHarness& h, const SynthDefBuilder& def, int32_t id, int samples,
                         const std::function<void(Graph*, int)>& between = {}) {
  Rendered r;
  if (!h.AddDef(def)) {
    ADD_FAILURE() << "refused: " << def.name();
    return r;
  }
  if (h.NewSynth(def.name(), id) != 0) {
    ADD_FAILURE() << "s_new failed: " << def.name();
    return r;
  }
  for (int block = 0; static_cast<int>(r.samples.size()) < samples; ++block) {
    Graph* g = h.Synth(id);
    if (!g || g->mCalcFunc == &Node_Delete) {
      r.ended = true;
      break;
    }
    if (between) between(g, block);
    Unit* unit = g->mUnits[g->mNumUnits - 1];
    h.RenderBlock();
    const float* out = unit->mOutBuf[0];
    r.samples.insert(r.samples.end(), out, out + unit->mBlockLength);
  }
  if (static_cast<int>(r.samples.size()) > samples) r.samples.resize(static_cast<size_t>(samples));
  r.log = h.TakeLog();
  return r;
}

// Buffers a definition reads, filled before the synth starts.
using Prepare = std::function<void(RenderHarness&)>;

inline Rendered RenderLastUnit(int32_t blockSize, const SynthDefBuilder& def, int samples,
                               const Prepare& prepare = {}) {
  RenderHarness h(blockSize, kRenderRate);
  EnsureOscUnits();
  if (prepare) prepare(h);
  return RenderIn(h, def, 1000, samples);
}

// An OSC message as a client sends it.
template <typename F>
std::string OscMessage(const char* address, F&& args) {
  static char buffer[65536];
  osc::OutboundPacketStream p(buffer, sizeof buffer);
  p << osc::BeginMessage(address);
  args(p);
  p << osc::EndMessage;
  return std::string(p.Data(), p.Size());
}

// "b_alloc" buffer frames channels: the command's code.
inline int32_t BufAlloc(RenderHarness& h, int32_t buffer, int32_t frames, int32_t channels = 1) {
  return h.Perform(OscMessage("/b_alloc", [&](auto& p) { p << buffer << frames << channels; }));
}

// "b_setn" buffer first count values...
inline int32_t BufSetn(RenderHarness& h, int32_t buffer, int32_t first, const std::vector<float>& values) {
  return h.Perform(OscMessage("/b_setn", [&](auto& p) {
    p << buffer << first << static_cast<int32_t>(values.size());
    for (float v : values) p << v;
  }));
}

// "b_gen" buffer command flags values...
inline int32_t BufGen(RenderHarness& h, int32_t buffer, const char* command, int32_t flags,
                      const std::vector<float>& values) {
  return h.Perform(OscMessage("/b_gen", [&](auto& p) {
    p << buffer << command << flags;
    for (float v : values) p << v;
  }));
}

// "b_free" buffer.
inline int32_t BufFree(RenderHarness& h, int32_t buffer) {
  return h.Perform(OscMessage("/b_free", [&](auto& p) { p << buffer; }));
}

// A buffer holding `values`, made with "b_alloc" and "b_setn".
inline void BufTable(RenderHarness& h, int32_t buffer, const std::vector<float>& values) {
  ASSERT_EQ(BufAlloc(h, buffer, static_cast<int32_t>(values.size())), 0);
  // "b_setn" messages stay well below the 64 KiB reply limit.
  for (size_t first = 0; first < values.size(); first += 4096) {
    const size_t end = std::min(values.size(), first + 4096);
    ASSERT_EQ(
        BufSetn(h, buffer, static_cast<int32_t>(first),
                std::vector<float>(values.begin() + static_cast<long>(first), values.begin() + static_cast<long>(end))),
        0);
  }
}

inline bool Silent(const std::vector<float>& v) {
  for (float x : v)
    if (x != 0.f) return false;
  return true;
}

inline int CountLines(const std::vector<std::string>& log, const std::string& line) {
  int n = 0;
  for (const std::string& l : log) n += l == line ? 1 : 0;
  return n;
}

}  // namespace orvane::test
