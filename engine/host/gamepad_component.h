// The gamepad bridge as one of the engine's control components: the engine
// owns one, starts it at boot with its outbound path, and routes "/gamepad/"
// to it.
#pragma once

#include "engine/host/control/control_dispatch.h"
#include "gamepad/gamepad_control.h"
#include "gamepad/src/schema/command_schema.h"

namespace orvane {

class GamepadComponent final : public ControlComponent {
 public:
  void init(OscEgress* egress) { mControl.init(egress); }
  bool handleOsc(const DrainCallCtx& call, const uint8_t* message, uint32_t length) override {
    return mControl.handleOsc(call, message, length);
  }
  [[nodiscard]] std::vector<ControlCommandFacts> commandRows() const override { return gamepad::gamepad_commands(); }
  void shutdown() override { mControl.shutdown(); }
  GamepadControl& control() { return mControl; }

 private:
  GamepadControl mControl;
};

}  // namespace orvane
