#include "gamepad/src/ffi/gamepad_service.h"

#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <span>

#include "gamepad/src/io/gamepad_commands.h"
#include "gamepad/src/io/gamepad_runtime.h"
#include "gamepad/src/schema/command_schema.h"
#include "osc/src/osc/osc_decoder.h"

namespace orvane::gamepad {
namespace {

GamepadPacketSink sinkOf(const GamepadHandle& handle) { return GamepadPacketSink{handle.callback, handle.context}; }

}  // namespace

GamepadHandle* gamepad_start(void* context, GamepadPacketCallback callback) {
  try {
    GamepadRuntime& runtime = gamepad_runtime();
    auto* handle = new GamepadHandle{callback, context};
    std::lock_guard<std::mutex> lock(runtime.slot.mutex);
    runtime.slot.sink = sinkOf(*handle);
    return handle;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void gamepad_stop(GamepadHandle* handle) {
  if (!handle) return;
  GamepadRuntime& runtime = gamepad_runtime();
  {
    std::lock_guard<std::mutex> lock(runtime.slot.mutex);
    // A slot filled by a later start belongs to that start.
    if (runtime.slot.sink.callback && runtime.slot.sink.context == handle->context) runtime.slot.sink = {};
  }
  try {
    (void)runtime.queue.send(RumbleStopCommand{"*"});
  } catch (const std::exception&) {
    // Out of memory: the stop is dropped like one the queue refused.
  }
  delete handle;
}

void gamepad_handle_osc(GamepadHandle* handle, const uint8_t* bytes, uint32_t length) {
  if (!handle || !bytes) return;
  try {
    const std::optional<osc::DecodedOscMessage> message = osc::osc_decode_message(std::span(bytes, length));
    if (!message) return;
    const std::optional<GamepadCommand> command = parse_gamepad_command(*message);
    if (!command) return;
    GamepadRuntime& runtime = gamepad_runtime();
    execute_gamepad_command(*command, runtime.devices, runtime.queue, sinkOf(*handle));
  } catch (const std::exception&) {
    // Out of memory while decoding or building a reply: the command is lost,
    // the caller is not.
  }
}

void gamepad_on_subscribe(GamepadHandle* handle) {
  if (!handle) return;
  try {
    send_devices_reply(gamepad_runtime().devices, sinkOf(*handle));
  } catch (const std::exception&) {}
}

}  // namespace orvane::gamepad
