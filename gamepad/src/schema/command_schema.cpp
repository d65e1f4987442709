#include "gamepad/src/schema/command_schema.h"

#include <string_view>
#include <vector>

#include "osc/src/osc/arg_coercion.h"

namespace orvane::gamepad {
namespace {

using osc_codec::arg_float32;
using osc_codec::arg_int32;
using osc_codec::arg_text;
using osc_codec::OscArg;
using Args = std::vector<OscArg>;

// Keeps a NaN as it is: the rumble turns it into 0.
float clampUnit(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

std::optional<GamepadCommand> parseEnable(const Args& a) {
  if (a.size() < 2) return std::nullopt;
  auto device = arg_text(a[0]);
  auto flag = arg_int32(a[1]);
  if (!device || !flag) return std::nullopt;
  return EnableCommand{std::move(*device), *flag != 0};
}

std::optional<GamepadCommand> parseRumble(const Args& a) {
  if (a.size() < 4) return std::nullopt;
  auto device = arg_text(a[0]);
  auto strong = arg_float32(a[1]);
  auto weak = arg_float32(a[2]);
  auto duration = arg_int32(a[3]);
  if (!device || !strong || !weak || !duration) return std::nullopt;
  return RumbleCommand{std::move(*device), clampUnit(*strong), clampUnit(*weak), *duration};
}

std::optional<GamepadCommand> parseRumbleStop(const Args& a) {
  if (a.empty()) return std::nullopt;
  auto device = arg_text(a[0]);
  if (!device) return std::nullopt;
  return RumbleStopCommand{std::move(*device)};
}

template <typename Command>
std::optional<GamepadCommand> parseBare(const Args&) {
  return Command{};
}

struct Route {
  std::string_view address;
  std::optional<GamepadCommand> (*parse)(const Args&);
};
constexpr Route kRoutes[] = {
    {"/gamepad/enable", parseEnable},
    {"/gamepad/out/rumble", parseRumble},
    {"/gamepad/out/rumble_stop", parseRumbleStop},
    {"/gamepad/refresh", parseBare<RefreshCommand>},
    {"/gamepad/devices/get", parseBare<DevicesCommand>},
    {"/gamepad/devices/list", parseBare<DevicesCommand>},
    {"/gamepad/notify/subscribe", parseBare<SubscribeCommand>},
    {"/gamepad/notify/unsubscribe", parseBare<UnsubscribeCommand>},
};

}  // namespace

std::optional<GamepadCommand> parse_gamepad_command(const osc_codec::DecodedOscMessage& message) {
  for (const Route& route : kRoutes)
    if (message.address == route.address) return route.parse(message.args);
  return std::nullopt;
}

}  // namespace orvane::gamepad
