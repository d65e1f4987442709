// A gamepad service scenario: virtual pads, the service's packets recorded,
// commands run as the engine's gateway runs them. One per process (see
// test_virtual_pads.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "gamepad/src/gamepad_service.h"
#include "test_packet_log.h"
#include "test_virtual_pads.h"

namespace orvane::gamepad::test {

class GamepadScenario : public ::testing::Test {
 protected:
  void SetUp() override { GAMEPAD_SCENARIO_PROCESS(); }
  void TearDown() override { mServices.clear(); }

  // A started service whose packets go to log (which must outlive it).
  GamepadService* start(PacketLog& log) {
    mServices.push_back(std::make_unique<GamepadService>(log.handler()));
    return mServices.back().get();
  }
  GamepadService* start() { return handle = start(log); }
  void stop(GamepadService* h) {
    std::erase_if(mServices, [h](const std::unique_ptr<GamepadService>& s) { return s.get() == h; });
  }

  void command(GamepadService* h, const std::vector<uint8_t>& message) { h->handleOsc(message); }
  void command(const std::vector<uint8_t>& message) { command(handle, message); }

  // Asks for the device list through h until it equals the expected reply
  // arguments (the worker registers start-up pads once it is up); the
  // replies are not kept in h's log.
  bool listed(GamepadService* h, PacketLog& hLog, const std::vector<OscArg>& args) {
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
  GamepadService* handle = nullptr;

 private:
  std::vector<std::unique_ptr<GamepadService>> mServices;
  std::unique_ptr<VirtualPads> mPads;
};

}  // namespace orvane::gamepad::test
