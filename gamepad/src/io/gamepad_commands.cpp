/*
 * Carries out a decoded command on the calling thread: rumbles are queued for the worker, which
 * owns the controller library, while flag changes and list messages, encoded from a copy of the
 * device list, are finished before the call returns.
 */
#include "gamepad/src/io/gamepad_commands.h"

#include <type_traits>

#include "gamepad/src/schema/gamepad_messages.h"

namespace orvane::gamepad {

void send_devices_reply(const GamepadDeviceList& devices, const GamepadPacketSink& sink) {
  sink.send(GamepadPacketKind::Reply, encode_device_list(kDevicesReplyAddress, copy_device_list(devices)));
}

void broadcast_devices(const GamepadDeviceList& devices, const GamepadPacketSink& sink) {
  sink.send(GamepadPacketKind::Broadcast, encode_device_list(kDevicesAddress, copy_device_list(devices)));
}

void execute_gamepad_command(const GamepadCommand& command, GamepadDeviceList& devices, GamepadCommandQueue& queue,
                             const GamepadPacketSink& sink) {
  // The lambda is instantiated once per variant alternative, so a type that no branch names, such
  // as SubscribeCommand, compiles to an empty body.
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        // A false from send means the receiver is closed; ignoring it drops the rumble without
        // telling the client.
        if constexpr (std::is_same_v<C, RumbleCommand> || std::is_same_v<C, RumbleStopCommand>) {
          (void)queue.send(c);
        } else if constexpr (std::is_same_v<C, EnableCommand>) {
          // The flags change under the list's mutex; the broadcast copies the
          // list again once it is released.
          if (devices.setEnabled(c.device, c.enabled)) broadcast_devices(devices, sink);
        } else if constexpr (std::is_same_v<C, DevicesCommand>) {
          send_devices_reply(devices, sink);
        } else if constexpr (std::is_same_v<C, RefreshCommand>) {
          broadcast_devices(devices, sink);
        }
      },
      command);
}

}  // namespace orvane::gamepad
