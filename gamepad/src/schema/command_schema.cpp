#include "gamepad/src/schema/command_schema.h"

#include <string_view>
#include <vector>

#include "platform/float_to_int.h"

namespace orvane::gamepad {
namespace {

using osc::OscArg;
using osc::OscKind;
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

std::optional<std::string> arg_text(const OscArg& arg) {
  if (arg.kind() == OscKind::String || arg.kind() == OscKind::Symbol) return arg.asText();
  return std::nullopt;
}

std::optional<int32_t> arg_int32(const OscArg& arg) {
  switch (arg.kind()) {
    case OscKind::Int32: return arg.asInt32();
    case OscKind::Float32: return saturatingTruncToInt32(static_cast<double>(arg.asFloat32()));
    case OscKind::Float64: return saturatingTruncToInt32(arg.asFloat64());
    case OscKind::Int64: return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(arg.asInt64())));
    default: return std::nullopt;
  }
}

std::optional<float> arg_float32(const OscArg& arg) {
  switch (arg.kind()) {
    case OscKind::Int32: return static_cast<float>(static_cast<double>(arg.asInt32()));
    case OscKind::Float32: return arg.asFloat32();
    case OscKind::Int64: return static_cast<float>(static_cast<double>(arg.asInt64()));
    case OscKind::Float64: return static_cast<float>(arg.asFloat64());
    default: return std::nullopt;
  }
}

std::optional<GamepadCommand> parse_gamepad_command(const osc::DecodedOscMessage& message) {
  for (const Route& route : kRoutes)
    if (message.address == route.address) return route.parse(message.args);
  return std::nullopt;
}

}  // namespace orvane::gamepad
