// A gamepad service scenario: virtual pads, the service's packets recorded,
// commands run as the engine's gateway runs them. One per process (see
// virtual_pads.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "gamepad/src/ffi/gamepad_service.h"
#include "packet_log.h"
#include "virtual_pads.h"

namespace orvane::gamepad::test {

class GamepadScenario : public ::testing::Test {
 protected:
  void SetUp() override { GAMEPAD_SCENARIO_PROCESS(); }
  void TearDown() override {
    for (GamepadHandle* h : mHandles) gamepad_stop(h);
  }

  // A started handle whose packets go to log (which must outlive it).
  GamepadHandle* start(PacketLog& log) {
    GamepadHandle* h = gamepad_start(&log, PacketLog::callback);
    EXPECT_NE(h, nullptr);
    mHandles.push_back(h);
    return h;
  }
  GamepadHandle* start() { return handle = start(log); }
  void stop(GamepadHandle* h) {
    std::erase(mHandles, h);
    gamepad_stop(h);
  }

  void command(GamepadHandle* h, const std::vector<uint8_t>& message) {
    gamepad_handle_osc(h, message.data(), static_cast<uint32_t>(message.size()));
  }
  void command(const std::vector<uint8_t>& message) { command(handle, message); }

  // Asks for the device list through h until it equals the expected reply
  // arguments (the worker registers start-up pads once it is up); the
  // replies are not kept in h's log.
  bool listed(GamepadHandle* h, PacketLog& hLog, const std::vector<OscArg>& args) {
    const Packet want = Reply("/gamepad/devices.reply", args);
    return Eventually([&] {
      command(h, Encode("/gamepad/devices/get"));
      std::vector<Packet> got = hLog.take();
      return !got.empty() && got.back() == want;
    });
  }
  bool listed(const std::vector<OscArg>& args) { return listed(handle, log, args); }

  std::optional<Packet> Next() { return log.next(); }

  // SDL's joystick subsystem, brought up on first use.
  VirtualPads& pads() {
    if (!mPads) mPads = std::make_unique<VirtualPads>();
    return *mPads;
  }
  PacketLog log;
  GamepadHandle* handle = nullptr;

 private:
  std::vector<GamepadHandle*> mHandles;
  std::unique_ptr<VirtualPads> mPads;
};

}  // namespace orvane::gamepad::test
