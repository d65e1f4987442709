/*
 * Keeps the process's current engine area, two pointers derived from it and the runtime flags in
 * atomics, stored with release and loaded with acquire, plus a per-thread audio mark. Attaching
 * fills the pointers and detaching clears them; neither raises the initialised flag, which has its
 * own setter.
 */
#include "engine/services/engine_runtime_state.h"

#include <atomic>

namespace orvane {
namespace {

// Lives in .bss: costs nothing until a process without a segment touches it.
alignas(64) uint8_t gPrivateArea[kEngineAreaSize];

std::atomic<uint8_t*> gArea{nullptr};
std::atomic<RingControlBlock*> gControl{nullptr};
std::atomic<EngineMetrics*> gMetrics{nullptr};
std::atomic<bool> gInitialised{false};
std::atomic<bool> gGatewayRunning{false};
thread_local bool tOnAudioThread = false;

}  // namespace

uint8_t* engine_attach_area(uint8_t* hostArea) {
  uint8_t* area = hostArea ? hostArea : gPrivateArea;
  if (area != gArea.load(std::memory_order_acquire)) {
    // The derived pointers go in before the area, so a reader that loads the new area also finds
    // its control block and metrics. Attaching the same area again stores nothing.
    gControl.store(ring_control_block(area), std::memory_order_release);
    gMetrics.store(engine_metrics_block(area), std::memory_order_release);
    gArea.store(area, std::memory_order_release);
  }
  return area;
}

void engine_detach_area() {
  // The flag falls first; a reader already past it can still load null and must test each pointer.
  gInitialised.store(false, std::memory_order_release);
  gArea.store(nullptr, std::memory_order_release);
  gControl.store(nullptr, std::memory_order_release);
  gMetrics.store(nullptr, std::memory_order_release);
}

uint8_t* engine_shared_base() { return gArea.load(std::memory_order_acquire); }
RingControlBlock* engine_ring_control() { return gControl.load(std::memory_order_acquire); }
EngineMetrics* engine_metrics() { return gMetrics.load(std::memory_order_acquire); }

bool engine_initialised() { return gInitialised.load(std::memory_order_acquire); }
void engine_set_initialised(bool on) { gInitialised.store(on, std::memory_order_release); }

bool engine_gateway_running() { return gGatewayRunning.load(std::memory_order_acquire); }
void engine_set_gateway_running(bool on) { gGatewayRunning.store(on, std::memory_order_release); }

bool engine_on_audio_thread() { return tOnAudioThread; }
void engine_set_audio_thread(bool on) { tOnAudioThread = on; }

}  // namespace orvane
