// Running a gamepad command on the thread that received it: the enabled
// flags and the device-list messages at once, rumble by handing it to the
// worker through its queue. Replies and broadcasts go to the given sink on
// this thread. Nothing is ever answered for a command that changes nothing.
#pragma once

#include "gamepad/src/io/command_queue.h"
#include "gamepad/src/io/packet_sink.h"
#include "gamepad/src/schema/gamepad_command.h"
#include "gamepad/src/state/device_list.h"

namespace orvane::gamepad {

// The device list as "/gamepad/devices.reply", kind Reply.
void send_devices_reply(const GamepadDeviceList& devices, const GamepadPacketSink& sink);
// The device list as "/gamepad/devices", kind Broadcast.
void broadcast_devices(const GamepadDeviceList& devices, const GamepadPacketSink& sink);

// Enable: the flags, and a broadcast when one changed. Devices: the reply.
// Refresh: the broadcast, changed or not. Rumble and RumbleStop: queued (a
// refused one is dropped). Subscribe and Unsubscribe: nothing (the host keeps
// the subscriptions).
void execute_gamepad_command(const GamepadCommand& command, GamepadDeviceList& devices, GamepadCommandQueue& queue,
                             const GamepadPacketSink& sink);

}  // namespace orvane::gamepad
