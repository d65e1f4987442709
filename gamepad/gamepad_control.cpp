/*
 * Passes subscriptions and commands down to a gamepad service and routes the packets it sends back
 * through one callback into deliver. A null mService is the normal state before init, after
 * shutdown or when construction threw, so each downward call tests it first. Broadcast packets
 * also take a side path that decodes a device list into a log line.
 */
#include "gamepad/gamepad_control.h"

#include <exception>
#include <vector>

#include "osc/src/osc/osc_decoder.h"
#include "platform/host_log.h"
#include "platform/printable_text.h"

namespace orvane {

GamepadControl::GamepadControl() : ControlBridge({"/gamepad/", 12, Topic::Gamepad, &OscEgress::sendGamepad}) {}

void GamepadControl::init(OscEgress* egress) {
  // Set before the service is made, because its callback may deliver from another thread once it
  // exists.
  setEgress(egress);
  if (mService) return;
  try {
    mService = std::make_unique<gamepad::GamepadService>(
        [this](gamepad::GamepadPacketKind kind, std::span<const uint8_t> bytes) {
          deliver(kind == gamepad::GamepadPacketKind::Reply ? Destination::Requester : Destination::Subscribers, bytes);
        });
  } catch (const std::exception&) {
    // No runtime: the bridge runs without a service.
  }
}

void GamepadControl::shutdown() { mService.reset(); }

void GamepadControl::onSubscribed() {
  if (mService) mService->onSubscribe();
}

void GamepadControl::onCommand(std::string_view /*address*/, const uint8_t* packet, uint32_t size) {
  if (mService) mService->handleOsc(std::span(packet, size));
}

void GamepadControl::onBroadcast(std::span<const uint8_t> bytes) {
  logDevices(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void GamepadControl::logDevices(const uint8_t* packet, uint32_t size) {
  const std::optional<std::string> line = deviceLogLine(packet, size);
  // The text goes in as an argument, so a percent sign in a device name is not read as a format.
  if (line) platform::hostLogUnlessQuiet("%s", line->c_str());
}

std::optional<std::string> GamepadControl::deviceLogLine(const uint8_t* packet, uint32_t size) {
  if (!loggable(packet, size)) return std::nullopt;
  const auto message = osc_codec::osc_decode_message(std::span(packet, size));
  if (!message || message->address != "/gamepad/devices") return std::nullopt;
  const std::vector<osc_codec::OscArg>& args = message->args;
  if (args.empty() || args[0].kind() != osc_codec::OscKind::Int32) return std::nullopt;
  const int32_t count = args[0].asInt32();
  size_t next = 1;
  std::string names;
  // Both bounds matter: a count above the entries present stops at the last argument, and zero or
  // a negative count gives "[]". Arguments 2, "pad", 1, "pad_2", 0 give "[pad, pad_2]".
  for (int32_t i = 0; i < count && next < args.size(); ++i) {
    if (args[next].kind() != osc_codec::OscKind::String) return std::nullopt;
    if (i > 0) names += ", ";
    names += platform::ClientText(args[next++].asText()).c_str();
    // Skipped without a type check; a missing final flag is accepted.
    if (next < args.size()) ++next;  // the enabled flag
  }
  return "[gamepad] devices: [" + names + "]\n";
}

}  // namespace orvane
