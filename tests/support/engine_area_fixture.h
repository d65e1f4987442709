// A fixture that brings the engine runtime's ring state up on the
// process-local engine area, as bring-up does before the World exists:
// cursors and counters reset, sequence tracking reset, initialised.
// TakeOutLog reads back what the engine log posted to the OUT ring.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <osc/OscReceivedElements.h>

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

  // The engine log lines in the OUT ring (where the audio thread, and any
  // thread before the gateway runs, posts them), oldest first. Drains the
  // ring; records that are not "/orvane/debug" are dropped.
  static std::vector<std::string> TakeOutLog() {
    std::vector<std::string> lines;
    drain_out_ring(
        [](void* context, uint32_t, uint32_t, const uint8_t* payload, uint32_t len, uint32_t) {
          osc::ReceivedMessage message(osc::ReceivedPacket(reinterpret_cast<const char*>(payload), std::size_t{len}));
          if (std::strcmp(message.AddressPattern(), "/orvane/debug") != 0) return;
          static_cast<std::vector<std::string>*>(context)->push_back(message.ArgumentsBegin()->AsString());
        },
        &lines, 0);
    return lines;
  }

  uint8_t* area = nullptr;
  RingControlBlock* control = nullptr;
  EngineMetrics* metrics = nullptr;
};

}  // namespace orvane::test
