#include "engine/runtime/engine_world.h"

#include <atomic>

#include "server/world.h"

namespace orvane {
namespace {

std::atomic<World*> gWorld{nullptr};
// Changed only while no block runs and before gWorld is published, so the
// audio thread reads it after its acquire load of gWorld.
EngineTiming gTiming;

}  // namespace

World* engine_world() { return gWorld.load(std::memory_order_acquire); }

const EngineTiming& engine_timing() { return gTiming; }

void engine_set_world(World* world, const EngineTiming& timing) {
  gWorld.store(nullptr, std::memory_order_release);
  gTiming = timing;
  gWorld.store(world, std::memory_order_release);
}

float* engine_audio_buses() {
  World* w = engine_world();
  return w ? w->mAudioBuses : nullptr;
}

float* engine_input_buses() {
  World* w = engine_world();
  if (!w || !w->mAudioBuses) return nullptr;
  return w->mAudioBuses + size_t{w->mNumOutputs} * static_cast<size_t>(w->mBlockSize);
}

uint32_t engine_audio_bus_count() {
  World* w = engine_world();
  return w ? w->mNumAudioBuses : 0;
}

uint32_t engine_num_inputs() {
  World* w = engine_world();
  return w ? w->mNumInputs : 0;
}

uint32_t engine_num_outputs() {
  World* w = engine_world();
  return w ? w->mNumOutputs : 0;
}

uint32_t engine_first_private_bus() {
  World* w = engine_world();
  return w ? w->mNumOutputs + w->mNumInputs : 0x7FFFFFFFu;
}

void touch_audio_bus(uint32_t index) {
  World* w = engine_world();
  if (!w || !w->mAudioBusStamps || index >= w->mNumAudioBuses) return;
  // The count wraps: unsigned arithmetic.
  w->mAudioBusStamps[index] = static_cast<int32_t>(static_cast<uint32_t>(w->mBlockCount) + 1u);
}

}  // namespace orvane
