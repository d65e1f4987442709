#include "engine/host/control/control_dispatch.h"

#include <cstring>

namespace orvane {

bool route_to_control_component(void* component, const RouteCallCtx* call, const uint8_t* message, uint32_t length) {
  static const DrainCallCtx kNoCall{};
  if (component) static_cast<ControlComponent*>(component)->handleOsc(call ? *call : kNoCall, message, length);
  return true;
}

void register_control_routes(PrefixRouteTable& table, const ControlComponents& c) {
  table.setDefault(route_to_control_component, c.clock);
  table.add("/orvane/", route_to_control_component, c.orvane);
  table.add("/midi/", route_to_control_component, c.midi);
  table.add("/gamepad/", route_to_control_component, c.gamepad);
  table.add("/osc/", route_to_control_component, c.osc);
}

void ControlDispatch::dispatchNrtMessage(uint32_t sourceId, const uint8_t* message, uint32_t length) {
  mCurrent[0] = '\0';
  if (message && length > 0 && message[0] == '/') {
    const uint32_t limit = length < kAddressBytes - 1 ? length : kAddressBytes - 1;
    uint32_t n = 0;
    while (n < limit && message[n] != 0) ++n;
    std::memcpy(mCurrent, message, n);
    mCurrent[n] = '\0';
  }
  RouteTarget target;
  if (message && length >= 4 && mTable.lookup(message, length, &target) && target.handler) {
    const DrainCallCtx call{sourceId, NtpTime{}, NtpTime{}};
    target.handler(target.context, &call, message, length);
  }
  mCurrent[0] = '\0';
}

}  // namespace orvane
