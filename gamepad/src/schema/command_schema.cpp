#include "gamepad/src/schema/command_schema.h"

#include <string_view>
#include <vector>

#include "osc/src/osc/control_args.h"
#include "osc/src/osc/control_command_row.h"

namespace orvane::gamepad {
namespace {

// Keeps a NaN as it is: the rumble turns it into 0.
float clampUnit(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

std::optional<GamepadCommand> parseEnable(ControlArgs& a) {
  auto device = a.text();
  auto flag = a.int32();
  if (!device || !flag) return std::nullopt;
  return EnableCommand{std::move(*device), *flag != 0};
}

std::optional<GamepadCommand> parseRumble(ControlArgs& a) {
  auto device = a.text();
  auto strong = a.float32();
  auto weak = a.float32();
  auto duration = a.int32();
  if (!device || !strong || !weak || !duration) return std::nullopt;
  return RumbleCommand{std::move(*device), clampUnit(*strong), clampUnit(*weak), *duration};
}

std::optional<GamepadCommand> parseRumbleStop(ControlArgs& a) {
  auto device = a.text();
  if (!device) return std::nullopt;
  return RumbleStopCommand{std::move(*device)};
}

template <typename Command>
std::optional<GamepadCommand> parseBare(ControlArgs&) {
  return Command{};
}

// One row per command: its address, the arguments it reads (each any kind
// that converts), the replies it may send with their layouts (the service
// and the bridge send them; 0: each encoded to its size) and the example
// COMMANDS.md gives; then how its arguments become the command.
constexpr ArgRule kAny = ArgRule::AnyNumber;
constexpr char kDevicesReply[] = R"("/gamepad/devices.reply" ,i(si)...)";
constexpr ControlCommandRow<std::optional<GamepadCommand> (*)(ControlArgs&)> kCommands[] = {
    {{"/gamepad/enable", {"si", kAny}, R"("/gamepad/devices")", 0, ""}, parseEnable},
    {{"/gamepad/out/rumble", {"sffi", kAny}, "", 0, ""}, parseRumble},
    {{"/gamepad/out/rumble_stop", {"s", kAny}, "", 0, ""}, parseRumbleStop},
    {{"/gamepad/refresh", {"", kAny}, R"("/gamepad/devices" ,i(si)...)", 0, ""}, parseBare<RefreshCommand>},
    {{"/gamepad/devices/get", {"", kAny}, kDevicesReply, 0, ""}, parseBare<DevicesCommand>},
    {{"/gamepad/devices/list", {"", kAny}, kDevicesReply, 0, "/gamepad/devices/list"}, parseBare<DevicesCommand>},
    {{"/gamepad/notify/subscribe",
      {"[i]", kAny, 0, true},
      R"("/gamepad/devices.reply" ,i(si)...; "/gamepad/notify/subscribe.reply" ,i; "/gamepad/in/button" ,ssif; )"
      R"("/gamepad/in/axis" ,ssf)",
      0,
      ""},
     parseBare<SubscribeCommand>},
    {{"/gamepad/notify/unsubscribe", {"", kAny}, "", 0, ""}, parseBare<UnsubscribeCommand>},
};

}  // namespace

std::optional<GamepadCommand> parse_gamepad_command(const osc_codec::DecodedOscMessage& message) {
  const auto* row = findControlCommand(kCommands, message.address);
  if (row == nullptr) return std::nullopt;
  ControlArgs args(message.args, row->facts.arguments.rule);
  return row->run(args);
}

std::vector<ControlCommandFacts> gamepad_commands() { return controlCommandFacts(kCommands); }

}  // namespace orvane::gamepad
