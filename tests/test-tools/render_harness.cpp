/*
 * Turns method calls into OSC command packets, performs them at once on a World and copies out
 * what its buses hold. The command methods build a packet with Message and pass it to Perform,
 * which gives back the command's code. Blocks advance only through RenderBlock, so commands sent
 * between two renders are performed before the next block. A definition must be added before a
 * synth names it, and a synth must exist before it is set, mapped or freed.
 */
#include "test-tools/render_harness.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <osc/OscOutboundPacketStream.h>

#include "server/graph.h"
#include "server/graph_def.h"
#include "server/perform_osc.h"

namespace orvane::test {

namespace {

constexpr uint32_t kClient = 1;

// The result is a copy made with its explicit size, so the NUL padding inside the packet is kept
// and a later call, which reuses the buffer, cannot change it.
template <typename F>
std::string Message(const char* address, F&& args) {
  static char buffer[65536];
  osc::OutboundPacketStream p(buffer, sizeof buffer);
  p << osc::BeginMessage(address);
  args(p);
  p << osc::EndMessage;
  return std::string(p.Data(), p.Size());
}

// The name "freq" with 220 goes out as a string and a float, index 2 with 220 as an integer and a
// float, and "freq" with the mapping "c3" as two strings.
void AddSetting(osc::OutboundPacketStream& p, const ControlSetting& c) {
  if (c.name.empty())
    p << c.index;
  else
    p << c.name.c_str();
  if (c.mapping.empty())
    p << c.value;
  else
    p << c.mapping.c_str();
}

}  // namespace

WorldConfig RenderHarness::Config(int32_t blockSize, double sampleRate) {
  WorldConfig c = WorldHarness::SmallConfig();
  c.blockSize = static_cast<uint32_t>(blockSize);
  c.preferredSampleRate = static_cast<uint32_t>(sampleRate);
  c.maxNodes = 2048;
  c.realTimeMemoryKB = 2048;
  c.maxWireBuffers = 64;
  return c;
}

RenderHarness::RenderHarness(int32_t blockSize, double sampleRate) : RenderHarness(Config(blockSize, sampleRate)) {}

// A constructed harness has a World, so the other methods use world() without a null test.
RenderHarness::RenderHarness(const WorldConfig& config) : mHarness(config) {
  if (!mHarness.world()) throw std::runtime_error(std::string("World bring-up failed: ") + mHarness.error());
}

RenderHarness::~RenderHarness() = default;

int32_t RenderHarness::blockSize() const { return world()->mBlockSize; }

bool RenderHarness::AddDef(const SynthDefBuilder& def, int version) {
  const std::vector<uint8_t> bytes = def.bytes(version);
  std::string error;
  GraphDef* list = GraphDef_Recv(world(), bytes.data(), bytes.size(), nullptr, &error);
  if (!list) return false;
  GraphDef_InstallList(world(), list);
  // The lookup key is 32 bytes, zero-filled; at most 31 are copied so that the last stays zero.
  // For "tone" 4 bytes are set and 28 remain zero.
  int32_t name[8] = {};
  std::memcpy(name, def.name().data(), std::min<size_t>(def.name().size(), 31));
  return World_FindGraphDef(world(), name) != nullptr;
}

int32_t RenderHarness::Perform(const std::string& message) {
  const ReplyRoute route = WorldHarness::Route(kClient);
  std::vector<char> bytes(message.begin(), message.end());
  return PerformOSCMessage(world(), static_cast<int32_t>(bytes.size()), bytes.data(), &route);
}

// The order is fixed: definition, id, add action, target, then the settings in pairs. With the
// defaults, "tone" as 1000 with freq 220 is sent as /s_new tone 1000 1 0 freq 220.
int32_t RenderHarness::NewSynth(const std::string& defName, int32_t id, const std::vector<ControlSetting>& controls,
                                int32_t addAction, int32_t target) {
  return Perform(Message("/s_new", [&](osc::OutboundPacketStream& p) {
    p << defName.c_str() << id << addAction << target;
    for (const ControlSetting& c : controls) AddSetting(p, c);
  }));
}

int32_t RenderHarness::Set(int32_t id, const std::string& name, float value) {
  return Perform(Message("/n_set", [&](osc::OutboundPacketStream& p) { p << id << name.c_str() << value; }));
}

int32_t RenderHarness::Set(int32_t id, int32_t index, float value) {
  return Perform(Message("/n_set", [&](osc::OutboundPacketStream& p) { p << id << index << value; }));
}

int32_t RenderHarness::MapToControlBus(int32_t id, const std::string& name, int32_t bus) {
  return Perform(Message("/n_map", [&](osc::OutboundPacketStream& p) { p << id << name.c_str() << bus; }));
}

int32_t RenderHarness::MapToAudioBus(int32_t id, const std::string& name, int32_t bus) {
  return Perform(Message("/n_mapa", [&](osc::OutboundPacketStream& p) { p << id << name.c_str() << bus; }));
}

int32_t RenderHarness::Free(int32_t id) {
  return Perform(Message("/n_free", [&](osc::OutboundPacketStream& p) { p << id; }));
}

int32_t RenderHarness::SetControlBus(int32_t bus, float value) {
  return Perform(Message("/c_set", [&](osc::OutboundPacketStream& p) { p << bus << value; }));
}

Graph* RenderHarness::Synth(int32_t id) const { return World_FindGraph(world(), id); }

void RenderHarness::RenderBlock(uint32_t inputsDelivered) { mHarness.RunBlock(inputsDelivered); }

std::vector<float> RenderHarness::RenderBus(uint32_t bus, int32_t blocks) { return RenderBuses({bus}, blocks)[0]; }

// A block is rendered once and then read for all the listed buses, so equal positions in the
// results are from the same moment; separate RenderBus calls would read later blocks. 10 blocks of
// 64 give 640 samples per bus, and zero blocks give empty vectors.
std::vector<std::vector<float>> RenderHarness::RenderBuses(const std::vector<uint32_t>& buses, int32_t blocks) {
  std::vector<std::vector<float>> out(buses.size());
  for (int32_t b = 0; b < blocks; ++b) {
    RenderBlock();
    for (size_t i = 0; i < buses.size(); ++i) {
      const std::vector<float> block = AudioBus(buses[i]);
      out[i].insert(out[i].end(), block.begin(), block.end());
    }
  }
  return out;
}

std::vector<float> RenderHarness::AudioBus(uint32_t bus) const {
  const World* w = world();
  if (bus >= w->mNumAudioBuses) throw std::out_of_range("audio bus");
  // The buses lie one after another, mBlockSize samples each: with 64, bus 3 starts at sample 192.
  const float* p = w->mAudioBuses + size_t{bus} * static_cast<size_t>(w->mBlockSize);
  return std::vector<float>(p, p + w->mBlockSize);
}

int32_t RenderHarness::AudioBusStamp(uint32_t bus) const {
  if (bus >= world()->mNumAudioBuses) throw std::out_of_range("audio bus");
  return world()->mAudioBusStamps[bus];
}

float RenderHarness::ControlBus(uint32_t bus) const {
  if (bus >= world()->mNumControlBuses) throw std::out_of_range("control bus");
  return world()->mControlBuses[bus];
}

int32_t RenderHarness::ControlBusStamp(uint32_t bus) const {
  if (bus >= world()->mNumControlBuses) throw std::out_of_range("control bus");
  return world()->mControlBusStamps[bus];
}

void RenderHarness::WriteAudioBus(uint32_t bus, const std::vector<float>& block) {
  World* w = world();
  if (bus >= w->mNumAudioBuses || block.size() != static_cast<size_t>(w->mBlockSize))
    throw std::out_of_range("audio bus or block size");
  std::memcpy(w->mAudioBuses + size_t{bus} * block.size(), block.data(), block.size() * sizeof(float));
  // The stamp must go with the samples, as it marks them as belonging to the current block. A
  // block of the wrong length was refused above, before anything was written.
  w->mAudioBusStamps[bus] = w->mBlockCount;
}

}  // namespace orvane::test
