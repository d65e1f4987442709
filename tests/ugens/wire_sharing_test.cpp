// Every registered unit gives the same signal whatever wire buffers its
// outputs share. The colouring of a synth definition releases a unit's
// inputs before it assigns the unit's outputs (unless the unit type asks
// not to, kUnitFlag_NoInputOutputAlias), so output k lands on the buffer of
// the k-th lowest input whose last reader the unit is, and one buffer may
// feed several inputs. Each unit runs once with its inputs read again by a
// later unit (its outputs on buffers of their own) and once for each way the
// colouring can place its outputs on its inputs; the outputs must be bitwise
// equal.
//
// The units come from the registry as the families register them, so a new
// unit is covered without a row here. Each one is built at audio rate with
// the least inputs and outputs it declares plus a few further inputs (the
// envelope stages, resonators and the like that variable-length units read),
// fed from buses with seeded signals that step, ramp and pulse, so triggers,
// segments and cycles happen within the run, in several calculation forms
// (which inputs are audio, control or scalar), at block size 64 and at an
// odd one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server/graph.h"
#include "server/node.h"
#include "server/random_seed.h"
#include "server/unit_registry.h"
#include "server/world.h"
#include "test-tools/render_harness.h"
#include "test-tools/synthdef_writer.h"
#include "ugens/distortion/distortion_units.h"
#include "ugens/unit_registrations.h"
#include "ugens/unit_render.h"

namespace orvane {
namespace {

using test::Rate;
using test::RenderHarness;
using test::SynthDefBuilder;
using test::SynthDefInput;

constexpr int32_t kExtraInputs = 8;
constexpr int32_t kBlocks = 10;
constexpr int32_t kSynthId = 1000;
constexpr uint32_t kFirstAudioBus = 32;
constexpr uint32_t kFirstControlBus = 0;
constexpr uint32_t kSeed = 0x5eed1234u;
constexpr int32_t kTableBuffers = 4;
// A value no unit computes, in wire buffers before each run, so an output
// sample a unit leaves unwritten shows up against the input data it would
// otherwise keep.
constexpr float kWireFill = -12345.f;

// --- Signals -------------------------------------------------------------

struct Lcg {
  uint32_t s;
  uint32_t next() { return s = s * 1664525u + 1013904223u; }
  float unit() { return static_cast<float>(next() >> 8) / 16777216.f; }  // [0, 1)
  int32_t below(int32_t n) { return static_cast<int32_t>(next() >> 8) % n; }
};

enum class Profile { Steps, Audio, Wide };
constexpr Profile kProfiles[] = {Profile::Steps, Profile::Audio, Profile::Wide};
const char* Name(Profile p) { return p == Profile::Steps ? "steps" : p == Profile::Audio ? "audio" : "wide"; }

// Signal of input `input`: held values that change every few samples (small
// counts, fractions, buffer numbers, frequencies: triggers and segments come
// often), a noisy ramp with impulses, or wide positive steps (times and
// frequencies).
std::vector<float> InputSignalOf(Profile profile, int32_t input, int32_t samples) {
  static constexpr float kSteps[] = {0.f, 1.f,  0.5f,  2.f,    3.f,   0.25f, 0.1f, -1.f,
                                     4.f, 50.f, 440.f, 1000.f, 0.01f, -0.5f, 1.f,  0.f};
  static constexpr float kWide[] = {0.001f, 0.05f, 0.2f, 1.f, 10.f, 100.f, 300.f, 2000.f};
  Lcg r{kSeed + 7919u * static_cast<uint32_t>(input) + 104729u * static_cast<uint32_t>(profile)};
  std::vector<float> s(static_cast<size_t>(samples));
  float held = 0.f;
  int32_t left = 0;
  for (int32_t i = 0; i < samples; ++i) {
    float& v = s[static_cast<size_t>(i)];
    switch (profile) {
      case Profile::Steps:
      case Profile::Wide:
        if (left-- <= 0) {
          held = profile == Profile::Steps ? kSteps[r.below(16)] : kWide[r.below(8)];
          left = 1 + r.below(profile == Profile::Steps ? 24 : 90);
        }
        v = held;
        break;
      case Profile::Audio:
        v = static_cast<float>(i % 97) / 97.f - 0.5f + 0.5f * (r.unit() - 0.5f);
        if (r.below(29) == 0) v = 1.f;
        break;
    }
  }
  return s;
}

// --- Shapes of one run ---------------------------------------------------

// Where each input of the unit comes from, and which audio sources the unit
// is the last reader of (released, so its outputs may take their buffers).
struct Shape {
  std::vector<Rate> rates;      // per input
  std::vector<int32_t> source;  // per audio input: the audio source feeding it
  std::vector<bool> released;   // per audio source
  std::string text;
};

// The forms: which inputs run at audio, control or scalar rate.
std::vector<std::pair<std::string, std::vector<Rate>>> Forms(int32_t inputs) {
  std::vector<std::pair<std::string, std::vector<Rate>>> forms;
  auto make = [&](const char* name, auto rateOf) {
    std::vector<Rate> r;
    for (int32_t i = 0; i < inputs; ++i) r.push_back(rateOf(i));
    forms.emplace_back(name, r);
  };
  make("all audio", [](int32_t) { return Rate::Audio; });
  make("first audio, rest control", [](int32_t i) { return i == 0 ? Rate::Audio : Rate::Control; });
  make("first audio, rest scalar", [](int32_t i) { return i == 0 ? Rate::Audio : Rate::Scalar; });
  if (inputs > 1) make("first control, rest audio", [](int32_t i) { return i == 0 ? Rate::Control : Rate::Audio; });
  if (inputs > 2) {
    make("even audio, odd control", [](int32_t i) { return i % 2 == 0 ? Rate::Audio : Rate::Control; });
    make("odd audio, even control", [](int32_t i) { return i % 2 == 1 ? Rate::Audio : Rate::Control; });
  }
  return forms;
}

std::string Describe(const std::vector<int32_t>& source, const std::vector<bool>& released) {
  std::ostringstream o;
  o << "sources [";
  for (size_t i = 0; i < source.size(); ++i) o << (i ? " " : "") << source[i];
  o << "] released {";
  const char* sep = "";
  for (size_t s = 0; s < released.size(); ++s)
    if (released[s]) {
      o << sep << s;
      sep = " ";
    }
  o << "}";
  return o.str();
}

// A feeding (which source feeds each audio input) and the ways of releasing
// its sources that the colouring can produce: each compared with the same
// feeding and nothing released.
struct Feeding {
  std::vector<int32_t> source;
  std::vector<std::vector<bool>> releases;
};

std::vector<Feeding> Feedings(int32_t audioInputs, int32_t outputs) {
  std::vector<Feeding> feedings;
  if (audioInputs == 0) return feedings;
  const auto n = static_cast<size_t>(audioInputs);
  // One source per input. Output k lands on the k-th lowest released input:
  // all released; each input alone (output 0 on it); the first k and one
  // further input (output k on it).
  Feeding distinct;
  for (int32_t i = 0; i < audioInputs; ++i) distinct.source.push_back(i);
  distinct.releases.emplace_back(n, true);
  for (size_t i = 0; i < n; ++i) {
    std::vector<bool> r(n, false);
    r[i] = true;
    distinct.releases.push_back(r);
  }
  for (size_t k = 1; k < std::min<size_t>(static_cast<size_t>(outputs), n); ++k)
    for (size_t i = k + 1; i < n; ++i) {
      std::vector<bool> r(n, false);
      for (size_t j = 0; j < k; ++j) r[j] = true;
      r[i] = true;
      distinct.releases.push_back(r);
    }
  feedings.push_back(distinct);
  if (audioInputs < 2) return feedings;
  // One source feeding every input, and each pair of neighbours sharing one.
  feedings.push_back({std::vector<int32_t>(n, 0), {std::vector<bool>(1, true)}});
  for (size_t i = 0; i + 1 < n; ++i) {
    Feeding pair;
    for (size_t j = 0, s = 0; j < n; ++j) pair.source.push_back(static_cast<int32_t>(j == i + 1 ? s - 1 : s++));
    const auto sources = static_cast<size_t>(pair.source.back() + 1);
    std::vector<bool> r(sources, false);
    r[i] = true;
    pair.releases.push_back(r);
    feedings.push_back(pair);
  }
  return feedings;
}

// --- Running one shape ---------------------------------------------------

struct Output {
  std::vector<std::vector<float>> samples;  // per output
  bool built = false;
};

class WireSharingRig {
 public:
  explicit WireSharingRig(int32_t blockSize) : h(Config(blockSize)) {
    test::EnsureOscUnits();
    for (int32_t b = 0; b < kTableBuffers; ++b) {
      const int32_t frames = 1024 << (b % 3);
      const int32_t channels = b == 1 ? 2 : 1;
      EXPECT_EQ(test::BufAlloc(h, b, frames, channels), 0);
      SoundBuffer& buf = h.world()->mBuffers[b];
      Lcg r{kSeed + static_cast<uint32_t>(b)};
      for (int32_t i = 0; i < buf.mSamples; ++i)
        buf.mData[i] = 0.7f * std::sin(static_cast<float>(i) * 0.05f * static_cast<float>(b + 1)) + 0.2f * r.unit();
      mBuffers.push_back(buf);
      mBufferData.emplace_back(buf.mData, buf.mData + buf.mSamples);
    }
  }

  static WorldConfig Config(int32_t blockSize) {
    WorldConfig c = RenderHarness::Config(blockSize);
    c.maxWireBuffers = 256;
    c.numAudioBuses = 128;
    c.numControlBuses = 128;
    c.numBuffers = 16;
    c.realTimeMemoryKB = 16384;
    return c;
  }

  // The unit's outputs over the run, or not built when the synth was refused.
  Output Run(const std::string& unitName, int32_t numOutputs, const Shape& shape, Profile profile) {
    World* w = h.world();
    const int32_t n = w->mBlockSize;
    const int32_t samples = n * kBlocks;
    const auto numInputs = static_cast<int32_t>(shape.rates.size());
    std::vector<std::vector<float>> signals;
    for (int32_t i = 0; i < numInputs; ++i) signals.push_back(InputSignalOf(profile, i, samples + 1));

    // Sources: one "In" per audio source (the signal of its lowest input),
    // one control-rate "In" per control input; then the unit; then a reader
    // of every source that is not released.
    SynthDefBuilder d("wire_sharing");
    std::vector<SynthDefInput> inputs(static_cast<size_t>(numInputs));
    std::map<int32_t, int32_t> audioSourceUnit;   // source -> unit index
    std::map<int32_t, int32_t> audioSourceInput;  // source -> the input whose signal it carries
    std::vector<int32_t> controlInputs;
    size_t audioIndex = 0;
    for (int32_t i = 0; i < numInputs; ++i) {
      const Rate rate = shape.rates[static_cast<size_t>(i)];
      if (rate == Rate::Scalar) {
        inputs[static_cast<size_t>(i)] = d.constant(signals[static_cast<size_t>(i)][0]);
      } else if (rate == Rate::Control) {
        const auto bus = static_cast<float>(kFirstControlBus + static_cast<uint32_t>(i));
        inputs[static_cast<size_t>(i)] = d.output(d.addUnit("In", Rate::Control, {d.constant(bus)}, 1));
        controlInputs.push_back(i);
      } else {
        const int32_t s = shape.source[audioIndex++];
        auto found = audioSourceUnit.find(s);
        if (found == audioSourceUnit.end()) {
          const auto bus = static_cast<float>(kFirstAudioBus + static_cast<uint32_t>(s));
          found = audioSourceUnit.emplace(s, d.addUnit("In", Rate::Audio, {d.constant(bus)}, 1)).first;
          audioSourceInput[s] = i;
        }
        inputs[static_cast<size_t>(i)] = d.output(found->second);
      }
    }
    const int unitIndex = d.addUnit(unitName, Rate::Audio, inputs, numOutputs);
    for (const auto& [s, u] : audioSourceUnit)
      if (!shape.released[static_cast<size_t>(s)])
        d.addUnit("BinaryOpUGen", Rate::Audio, {d.output(u), d.output(u)}, 1);

    Reset();
    Output out;
    out.samples.resize(static_cast<size_t>(numOutputs));
    if (!h.AddDef(d)) return out;
    // The sources' first samples are in place for the constructors.
    WriteSources(signals, audioSourceInput, controlInputs, 0, w->mBlockCount);
    if (h.NewSynth(d.name(), kSynthId) != 0) {
      h.TakeLog();
      return out;
    }
    out.built = true;
    for (int32_t b = 0; b < kBlocks; ++b) {
      Graph* g = h.Synth(kSynthId);
      if (!g || g->mCalcFunc == &Node_Delete) break;
      const Unit* unit = g->mUnits[unitIndex];
      std::vector<const float*> outBufs(unit->mOutBuf, unit->mOutBuf + unit->mNumOutputs);
      World_BeginBlock(w);
      WriteSources(signals, audioSourceInput, controlInputs, b * n, w->mBlockCount);
      World_RunBlock(w, 0);
      for (size_t k = 0; k < outBufs.size(); ++k)
        out.samples[k].insert(out.samples[k].end(), outBufs[k], outBufs[k] + n);
      World_DrainFifos(w);
    }
    if (h.Synth(kSynthId)) h.Free(kSynthId);
    h.TakeLog();
    h.harness().TakeOutRecords();
    h.harness().TakeReplies();
    return out;
  }

  RenderHarness h;

 private:
  // Everything a run may leave behind that the next run could read.
  void Reset() {
    World* w = h.world();
    const auto n = static_cast<size_t>(w->mBlockSize);
    std::fill(w->mAudioBuses, w->mAudioBuses + n * w->mNumAudioBuses, 0.f);
    std::fill(w->mAudioBusStamps, w->mAudioBusStamps + w->mNumAudioBuses, -1);
    std::fill(w->mControlBuses, w->mControlBuses + w->mNumControlBuses, 0.f);
    std::fill(w->mControlBusStamps, w->mControlBusStamps + w->mNumControlBuses, -1);
    WorldPrivate* p = w->mPrivate;
    std::fill(p->mWireBufferArea, p->mWireBufferArea + n * p->mMaxWireBuffers, kWireFill);
    for (uint32_t i = 0; i < w->mNumRandomGenerators; ++i) RGen_Seed(&w->mRandomGenerators[i], kSeed + i);
    // Disintegrator draws from one generator of the process, not the world's.
    Disintegrator_RestartDraws();
    for (size_t b = 0; b < mBuffers.size(); ++b) {
      SoundBuffer& buf = w->mBuffers[b];
      buf = mBuffers[b];
      std::copy(mBufferData[b].begin(), mBufferData[b].end(), buf.mData);
    }
  }

  void WriteSources(const std::vector<std::vector<float>>& signals, const std::map<int32_t, int32_t>& audioSourceInput,
                    const std::vector<int32_t>& controlInputs, int32_t first, int32_t stamp) {
    World* w = h.world();
    const auto n = static_cast<size_t>(w->mBlockSize);
    for (const auto& [s, input] : audioSourceInput) {
      const uint32_t bus = kFirstAudioBus + static_cast<uint32_t>(s);
      const float* from = signals[static_cast<size_t>(input)].data() + first;
      std::copy(from, from + n, w->mAudioBuses + n * bus);
      w->mAudioBusStamps[bus] = stamp;
    }
    for (int32_t i : controlInputs) {
      const uint32_t bus = kFirstControlBus + static_cast<uint32_t>(i);
      w->mControlBuses[bus] = signals[static_cast<size_t>(i)][static_cast<size_t>(first)];
      w->mControlBusStamps[bus] = stamp;
    }
  }

  std::vector<SoundBuffer> mBuffers;
  std::vector<std::vector<float>> mBufferData;
};

// First difference between two runs' outputs, bitwise; empty when equal.
std::string Difference(const Output& a, const Output& b) {
  if (a.built != b.built) return "built in one run only";
  for (size_t k = 0; k < a.samples.size(); ++k) {
    if (a.samples[k].size() != b.samples[k].size())
      return "output " + std::to_string(k) + " ran " + std::to_string(a.samples[k].size()) + " vs " +
             std::to_string(b.samples[k].size()) + " samples";
    size_t count = 0, first = 0;
    for (size_t i = 0; i < a.samples[k].size(); ++i)
      if (std::memcmp(&a.samples[k][i], &b.samples[k][i], sizeof(float)) != 0 && count++ == 0) first = i;
    if (count) {
      std::ostringstream o;
      o << "output " << k << ": " << count << " of " << a.samples[k].size() << " samples differ, first at " << first
        << " (" << a.samples[k][first] << " separate, " << b.samples[k][first] << " shared)";
      return o.str();
    }
  }
  return {};
}

// --- The table -----------------------------------------------------------

struct UnitUnderTest {
  std::string name;
  int32_t inputs;
  int32_t outputs;
  bool undeclaredOutput;  // needs none: given one, which some write
};

bool NeverWritten(const Output& out) {
  for (const std::vector<float>& o : out.samples)
    for (float x : o)
      if (std::memcmp(&x, &kWireFill, sizeof x) != 0) return false;
  return true;
}

// The family's units that the colouring lets share: registered by this
// family (a name another family took first is that family's), without
// kUnitFlag_NoInputOutputAlias. Units that run at demand rate are pulled one
// value at a time by the units that read them, never run over a block.
std::vector<UnitUnderTest> FamilyUnits(size_t family) {
  static const std::vector<std::vector<test::Registration>> table = [] {
    test::WorldHarness loader;
    return test::RecordFamilies();
  }();
  std::vector<UnitUnderTest> units;
  for (const test::Registration& r : table[family]) {
    const UnitType* type = UnitType_Find(r.name.c_str());
    if (!type || type->mCtor != r.ctor) continue;
    if (type->mFlags & (kUnitFlag_NoInputOutputAlias | kUnitFlag_DemandRate)) continue;
    // A unit that needs no output is given one: some write it when they have it.
    units.push_back({r.name, type->mMinInputs + kExtraInputs, std::max(type->mMinOutputs, 1), type->mMinOutputs == 0});
  }
  return units;
}

// Every difference for one unit at one block size, one line each.
std::vector<std::string> CheckUnit(WireSharingRig& rig, const UnitUnderTest& u) {
  std::vector<std::string> faults;
  for (Profile profile : kProfiles)
    for (const auto& [formName, rates] : Forms(u.inputs)) {
      const auto audio = static_cast<int32_t>(std::count(rates.begin(), rates.end(), Rate::Audio));
      for (const Feeding& f : Feedings(audio, u.outputs)) {
        const auto sources = static_cast<size_t>(*std::max_element(f.source.begin(), f.source.end()) + 1);
        Shape separate{rates, f.source, std::vector<bool>(sources, false), {}};
        const Output reference = rig.Run(u.name, u.outputs, separate, profile);
        if (!reference.built) break;
        // An output the unit does not declare and never writes carries no
        // signal of it.
        if (u.undeclaredOutput && NeverWritten(reference)) break;
        for (const std::vector<bool>& released : f.releases) {
          const Shape shared{rates, f.source, released, {}};
          const std::string diff = Difference(reference, rig.Run(u.name, u.outputs, shared, profile));
          if (!diff.empty()) {
            faults.push_back(u.name + " [" + formName + ", " + Name(profile) + ", block " +
                             std::to_string(rig.h.blockSize()) + ", " + Describe(f.source, released) + "]: " + diff);
            break;  // one line per feeding is enough to find it
          }
        }
      }
    }
  return faults;
}

class WireSharing : public ::testing::TestWithParam<size_t> {};

TEST_P(WireSharing, EveryUnitGivesTheSameSignalWithItsOutputsOnItsInputsBuffers) {
  const std::vector<UnitUnderTest> units = FamilyUnits(GetParam());
  std::map<std::string, std::vector<std::string>> faults;
  for (int32_t blockSize : {64, 37}) {
    WireSharingRig rig(blockSize);
    for (const UnitUnderTest& u : units)
      for (std::string& line : CheckUnit(rig, u)) faults[u.name].push_back(std::move(line));
  }
  for (const auto& [name, lines] : faults) {
    std::string text;
    for (size_t i = 0; i < std::min<size_t>(lines.size(), 4); ++i) text += "\n  " + lines[i];
    if (lines.size() > 4) text += "\n  ... " + std::to_string(lines.size() - 4) + " more";
    ADD_FAILURE() << name << text;
  }
  RecordProperty("units", static_cast<int>(units.size()));
}

INSTANTIATE_TEST_SUITE_P(Families, WireSharing, ::testing::Range<size_t>(0, UnitFamilies().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(UnitFamilies()[info.param].name);
                         });

}  // namespace
}  // namespace orvane
