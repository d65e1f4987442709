// A fixture that brings the engine runtime's ring state up on the
// process-local engine area, as bring-up does before the World exists:
// cursors and counters reset, sequence tracking reset, initialised.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring.h"

namespace orvane::test {

class EngineAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_detach_area();
    area = engine_attach_area(nullptr);
    std::memset(area, 0, kEngineAreaSize);
    reset_ring_cursors();
    reset_host_sequence_tracking();
    engine_set_gateway_running(false);
    engine_set_audio_thread(false);
    engine_set_initialised(true);
    control = engine_ring_control();
    metrics = engine_metrics();
  }
  void TearDown() override {
    engine_set_gateway_running(false);
    engine_set_audio_thread(false);
    engine_detach_area();
  }

  uint8_t* area = nullptr;
  RingControlBlock* control = nullptr;
  EngineMetrics* metrics = nullptr;
};

}  // namespace orvane::test
