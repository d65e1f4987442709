#include "engine/host/control/control_dispatch.h"

#include <cstring>

#include "engine/services/ring.h"

namespace orvane {

bool routeToControlComponent(void* component, const RouteCallCtx* call, const uint8_t* message, uint32_t length) {
  static const DrainCallCtx kNoCall{};
  if (component) static_cast<ControlComponent*>(component)->handleOsc(call ? *call : kNoCall, message, length);
  return true;
}

void registerControlRoutes(PrefixRouteTable& table, const ControlComponents& c) {
  table.setDefault(routeToControlComponent, c.clock);
  table.add("/orvane/", routeToControlComponent, c.orvane);
  table.add("/midi/", routeToControlComponent, c.midi);
  table.add("/gamepad/", routeToControlComponent, c.gamepad);
  table.add("/osc/", routeToControlComponent, c.osc);
}

uint32_t ControlDispatch::answerBytes(void* dispatch, const uint8_t* message, uint32_t length) {
  const auto* self = static_cast<const ControlDispatch*>(dispatch);
  RouteTarget target;
  if (!self || !message || length < 4 || !self->mTable.lookup(message, length, &target) || !target.handler ||
      !target.context)
    return 0;
  if (target.handler != &routeToControlComponent) return kNotifyPayloadMax;
  const auto* component = static_cast<const ControlComponent*>(target.context);
  const std::string_view address(reinterpret_cast<const char*>(message),
                                 strnlen(reinterpret_cast<const char*>(message), length));
  return component->answerBound(address).value_or(kNotifyPayloadMax);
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
