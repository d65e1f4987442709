// The MIDI bridge as one of the engine's control components: the engine owns
// one, starts it at boot with its outbound path and its clock, routes
// "/midi/" to it, and hands the MIDI clock generator's due ticks to the
// scheduler once per block.
#pragma once

#include "engine/host/control/control_dispatch.h"
#include "midi/midi_control.h"
#include "midi/src/midi_commands.h"

namespace orvane {

class MidiComponent final : public ControlComponent {
 public:
  void init(OscEgress* egress, SuperClock* clock) { mControl.init(egress, clock); }
  bool handleOsc(const DrainCallCtx& call, const uint8_t* message, uint32_t length) override {
    return mControl.handleOsc(call, message, length);
  }
  [[nodiscard]] std::vector<ControlCommandFacts> commandRows() const override { return midi::midi_commands(); }
  void shutdown() override { mControl.shutdown(); }
  MidiControl& control() { return mControl; }

 private:
  MidiControl mControl;
};

}  // namespace orvane
