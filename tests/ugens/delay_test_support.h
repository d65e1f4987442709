// What the delay family's tests share: "TestSeq", a source that plays a
// table the test wrote (so a model can be fed exactly the same numbers), the
// rendering of a synth's last unit block by block, and real-time memory
// made dirty so that a unit reading memory it never wrote is seen.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <osc/OscOutboundPacketStream.h>
#include <osc/OscReceivedElements.h>

#include "server/graph.h"
#include "server/node.h"
#include "server/plugin_interface.h"
#include "server/unit_registry.h"
#include "server/world.h"
#include "test-tools/render_harness.h"
#include "test-tools/synthdef_writer.h"

namespace orvane::test {

// A table of s + 1 at sample s: a delay shows as an offset.
inline std::vector<float> Counting(size_t count) {
  std::vector<float> t(count);
  for (size_t s = 0; s < count; ++s) t[s] = static_cast<float>(s + 1);
  return t;
}

// The tables "TestSeq" plays; input 0 (a constant) picks one.
inline std::array<std::vector<float>, 8>& SeqTables() {
  static std::array<std::vector<float>, 8> tables;
  return tables;
}

// "TestSeq": value s of the unit's life (a sample at audio rate, a block at
// control rate) is table[s % size]. The constructor writes value 0 without
// counting it, so that units constructed after it see the first value, as
// they see any source's first sample.
struct TestSeqState : Unit {
  const std::vector<float>* table;
  uint32_t counter;
};

inline float TestSeq_Value(const TestSeqState* unit, uint32_t s) {
  const std::vector<float>& t = *unit->table;
  return t.empty() ? 0.f : t[s % t.size()];
}

inline void TestSeq_next(Unit* u, int32_t n) {
  auto* unit = static_cast<TestSeqState*>(u);
  for (int32_t j = 0; j < n; ++j) unit->mOutBuf[0][j] = TestSeq_Value(unit, unit->counter++);
}

inline void TestSeq_Ctor(Unit* u) {
  auto* unit = static_cast<TestSeqState*>(u);
  const auto k = static_cast<uint32_t>(unit->mNumInputs > 0 ? unit->mInBuf[0][0] : 0.f);
  unit->table = &SeqTables()[k % SeqTables().size()];
  unit->counter = 0;
  unit->mCalcFunc = TestSeq_next;
  unit->mOutBuf[0][0] = TestSeq_Value(unit, 0);
}

inline void RegisterTestSeq() {
  UnitType_Register("TestSeq", sizeof(TestSeqState), TestSeq_Ctor, nullptr, kUnitFlag_DemandRate);
}

// Equal as floats, NaN equal to NaN.
inline bool SameSample(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Index of the first sample where the two differ, or -1.
inline int64_t FirstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i)
    if (!SameSample(a[i], b[i])) return static_cast<int64_t>(i);
  return a.size() == b.size() ? -1 : static_cast<int64_t>(n);
}

// The synth's last unit.
inline Unit* LastUnit(RenderHarness& h, int32_t id) {
  Graph* g = h.Synth(id);
  return g ? g->mUnits[g->mNumUnits - 1] : nullptr;
}

// `samples` samples of the last unit of synth `id` (already created), block
// by block; the output stays in the unit's output buffer after its block.
inline std::vector<float> RenderLast(RenderHarness& h, int32_t id, int64_t samples) {
  std::vector<float> out;
  while (static_cast<int64_t>(out.size()) < samples) {
    Unit* unit = LastUnit(h, id);
    if (!unit) break;
    h.RenderBlock();
    const float* o = unit->mOutBuf[0];
    out.insert(out.end(), o, o + unit->mBlockLength);
  }
  if (static_cast<int64_t>(out.size()) > samples) out.resize(static_cast<size_t>(samples));
  return out;
}

// Installs the definition, starts it as synth `id` and renders its last unit.
inline std::vector<float> RenderDef(RenderHarness& h, const SynthDefBuilder& def, int32_t id, int64_t samples) {
  if (!h.AddDef(def) || h.NewSynth(def.name(), id) != 0) return {};
  return RenderLast(h, id, samples);
}

// Fills what the real-time pool has free with a loud value and gives it back,
// so that memory a unit takes next holds it rather than zeros.
inline void DirtyRealTimeMemory(World* world, float value = 1e30f) {
  PluginInterface* ft = PluginInterface_Get();
  std::vector<void*> blocks;
  for (size_t size = size_t{1} << 22; size >= 256; size /= 2) {
    while (void* p = ft->rtAlloc(world, size)) {
      float* f = static_cast<float*>(p);
      for (size_t i = 0; i < size / sizeof(float); ++i) f[i] = value;
      blocks.push_back(p);
    }
  }
  for (void* p : blocks) ft->rtFree(world, p);
}

// One OSC message: Osc("/b_alloc", [](auto& p) { p << 1 << 1024 << 1; }).
template <typename F>
std::string Osc(const char* address, F&& args) {
  static char buffer[4096];
  osc::OutboundPacketStream p(buffer, sizeof buffer);
  p << osc::BeginMessage(address);
  args(p);
  p << osc::EndMessage;
  return std::string(p.Data(), p.Size());
}

// Samples start .. start + count - 1 of a buffer as "b_getn" answers them
// (count at most a few hundred); empty when it fails.
inline std::vector<float> BufferSamples(RenderHarness& h, int32_t buffer, int32_t start, int32_t count) {
  h.harness().TakeReplies();
  if (h.Perform(Osc("/b_getn", [&](auto& p) { p << buffer << start << count; })) != 0) return {};
  std::vector<float> out;
  for (const CapturedReply& r : h.harness().TakeReplies()) {
    osc::ReceivedMessage m(
        osc::ReceivedPacket(r.bytes.data(), static_cast<osc::osc_bundle_element_size_t>(r.bytes.size())));
    if (std::string(m.AddressPattern()) != "/b_setn") continue;
    auto it = m.ArgumentsBegin();
    for (int k = 0; k < 3 && it != m.ArgumentsEnd(); ++k) ++it;  // buffer, start, count
    for (; it != m.ArgumentsEnd(); ++it) out.push_back(it->AsFloat());
  }
  return out;
}

// A TestSeq source of table k.
inline SynthDefInput SeqSource(SynthDefBuilder& d, int table, Rate rate) {
  return SynthDefBuilder::output(d.addUnit("TestSeq", rate, {d.constant(static_cast<float>(table))}, 1));
}

}  // namespace orvane::test
