#include "gamepad/src/gamepad_service.h"

#include <exception>
#include <mutex>
#include <optional>

#include "gamepad/src/io/gamepad_commands.h"
#include "gamepad/src/io/gamepad_runtime.h"
#include "gamepad/src/schema/command_schema.h"
#include "osc/src/osc/control_args.h"
#include "osc/src/osc/osc_decoder.h"

namespace orvane::gamepad {

GamepadService::GamepadService(GamepadPacketHandler handler) : mSink{std::move(handler)} {
  GamepadRuntime& runtime = gamepad_runtime();
  std::lock_guard<std::mutex> lock(runtime.slot.mutex);
  runtime.slot.sink = mSink;
  runtime.slot.owner = this;
}

GamepadService::~GamepadService() {
  GamepadRuntime& runtime = gamepad_runtime();
  {
    std::lock_guard<std::mutex> lock(runtime.slot.mutex);
    // A slot filled by a later service belongs to that one.
    if (runtime.slot.owner == this) {
      runtime.slot.sink = {};
      runtime.slot.owner = nullptr;
    }
  }
  try {
    (void)runtime.queue.send(RumbleStopCommand{"*"});
  } catch (const std::exception&) {
    // Out of memory: the stop is dropped like one the queue refused.
  }
}

void GamepadService::handleOsc(std::span<const uint8_t> bytes) {
  try {
    // A text that is not UTF-8 leaves the command its address alone: one
    // that reads no argument (the device list) still answers.
    const std::optional<ControlMessage> read = readControlMessage(bytes);
    if (!read) return;
    const std::optional<GamepadCommand> command = parse_gamepad_command(read->message);
    if (!command) return;
    GamepadRuntime& runtime = gamepad_runtime();
    execute_gamepad_command(*command, runtime.devices, runtime.queue, mSink);
  } catch (const std::exception&) {
    // Out of memory while decoding or building a reply: the command is lost,
    // the caller is not.
  }
}

void GamepadService::onSubscribe() {
  try {
    send_devices_reply(gamepad_runtime().devices, mSink);
  } catch (const std::exception&) {}
}

}  // namespace orvane::gamepad
