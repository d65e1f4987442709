// GamepadControl::handleOsc, as the gateway calls it for every "/gamepad/"
// message, and the service's packets coming back through deliver (whose
// device-list log line parses them). Input: a selector byte, then the packet:
//   even  a control message from client (selector >> 1)
//   odd   a packet of the service, to the requester when (selector >> 1) & 1
// The gamepad service runs for real (its worker and SDL, without
// controllers); the outbound path has a transport that accepts
// subscriptions but no engine rings, so sends are dropped after they were
// built.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/runtime/osc_egress.h"
#include "gamepad/gamepad_control.h"
#include "subscribing_transport.h"

namespace {

// Never destroyed: the service's worker may call deliver until the process
// ends.
orvane::GamepadControl* gControl = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("ORVANE_QUIET", "1", 1);  // the device-list lines
  auto* transport = new orvane::fuzz::SubscribingTransport();
  auto* egress = new orvane::OscEgress(transport);
  gControl = new orvane::GamepadControl();
  gControl->init(egress);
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
  } else {
    using Destination = orvane::ControlBridge::Destination;
    gControl->deliver((selector >> 1) & 1 ? Destination::Requester : Destination::Subscribers,
                      std::span<const uint8_t>(bytes, length));
  }
  return 0;
}
