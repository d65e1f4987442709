// MidiControl::handleOsc, as the gateway calls it for every "/midi/"
// message, and the service's packets coming back through deliver (whose
// port-list log line parses them). Input: a selector byte, then the packet:
//   even  a control message from client (selector >> 1)
//   odd   a packet of the service, to the requester when (selector >> 1) & 1
// The MIDI service runs for real on whatever back end the machine has
// (usually none); a SuperClock takes the clock beats and MIDI timelines.
// The outbound path has no engine rings, so sends are dropped once built.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "clock/super_clock.h"
#include "engine/runtime/osc_egress.h"
#include "midi/midi_clock_generator.h"
#include "midi/midi_control.h"
#include "subscribing_transport.h"

namespace {

// Never destroyed: the service's threads may call back until the process
// ends.
orvane::MidiControl* gControl = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("ORVANE_QUIET", "1", 1);  // the port lines
  auto* transport = new orvane::fuzz::SubscribingTransport();
  auto* egress = new orvane::OscEgress(transport);
  auto* clock = new orvane::SuperClock();
  gControl = new orvane::MidiControl();
  gControl->init(egress, clock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  // A copy of exactly the packet's size, so that reading past it is caught.
  const std::vector<uint8_t> packet(data + 1, data + size);
  const uint8_t* bytes = packet.empty() ? nullptr : packet.data();
  const auto length = static_cast<uint32_t>(packet.size());
  if (selector % 2 == 0) {
    orvane::DrainCallCtx call{};
    call.sourceId = selector >> 1;
    (void)gControl->handleOsc(call, bytes, length);
    // Beats pile up otherwise (the list is bounded, but a full list hides
    // the queueing path).
    orvane::MidiClockGenerator::instance().clear();
  } else {
    using Destination = orvane::ControlBridge::Destination;
    gControl->deliver((selector >> 1) & 1 ? Destination::Requester : Destination::Subscribers,
                      std::span<const uint8_t>(bytes, length));
  }
  return 0;
}
