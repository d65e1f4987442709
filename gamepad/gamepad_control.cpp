#include "gamepad/gamepad_control.h"

#include <cstring>
#include <span>
#include <string_view>

#include "engine/runtime/subscribe_reply.h"
#include "osc/src/osc/osc_decoder.h"
#include "osc/src/osc/wire_predicates.h"
#include "platform/host_log.h"

namespace orvane {
namespace {

constexpr uint32_t kShortestCommand = 12;  // "/gamepad/" padded, and the type tags
constexpr std::string_view kPrefix = "/gamepad/";

// The address: the bytes before the first zero, or all of them.
std::string_view addressOf(const uint8_t* packet, uint32_t size) {
  const char* text = reinterpret_cast<const char*>(packet);
  return std::string_view(text, ::strnlen(text, size));
}

}  // namespace

void GamepadControl::init(OscEgress* egress) {
  mEgress.store(egress);
  if (!mHandle) mHandle = gamepad::gamepad_start(this, &GamepadControl::onPacket);
}

void GamepadControl::shutdown() {
  if (!mHandle) return;
  gamepad::gamepad_stop(mHandle);
  mHandle = nullptr;
}

bool GamepadControl::handleOsc(const DrainCallCtx& call, const uint8_t* packet, uint32_t size) {
  if (!packet || size < kShortestCommand || std::memcmp(packet, kPrefix.data(), kPrefix.size()) != 0) return false;
  // Before anything is answered: the service's replies go to this client.
  mLastRequester.store(call.sourceId);
  OscEgress* egress = mEgress.load();
  const std::string_view address = addressOf(packet, size);
  if (address == "/gamepad/notify/subscribe") {
    const bool added = egress && egress->subscribe(Topic::Gamepad, call.sourceId);
    if (added && mHandle) gamepad::gamepad_on_subscribe(mHandle);
    sendSubscribeReply(egress, call.sourceId, packet, size, "/gamepad/notify/subscribe.reply");
  } else if (address == "/gamepad/notify/unsubscribe") {
    if (egress) egress->unsubscribe(Topic::Gamepad, call.sourceId);
  } else if (mHandle) {
    gamepad::gamepad_handle_osc(mHandle, packet, size);
  }
  return true;
}

void GamepadControl::onPacket(void* context, uint32_t kind, const uint8_t* bytes, uint32_t length) {
  auto* self = static_cast<GamepadControl*>(context);
  if (!self || !bytes) return;
  OscEgress* egress = self->mEgress.load();
  if (!egress) return;
  if (kind == static_cast<uint32_t>(gamepad::GamepadPacketKind::Reply)) {
    (void)egress->reply(self->mLastRequester.load(), bytes, length);
    return;
  }
  logDevices(bytes, length);
  (void)egress->sendGamepad(bytes, length);
}

void GamepadControl::logDevices(const uint8_t* packet, uint32_t size) {
  const std::optional<std::string> line = deviceLogLine(packet, size);
  if (line) platform::hostLogUnlessQuiet("%s", line->c_str());
}

std::optional<std::string> GamepadControl::deviceLogLine(const uint8_t* packet, uint32_t size) {
  // Read with the codec's decoder alone: oscpack does not check that a blob
  // lies inside the message, and it reads past the packet on some argument
  // lists the decoder accepts.
  if (!packet || size == 0 || size % 4 != 0 || size > osc::kLargestPacket) return std::nullopt;
  const auto message = osc::osc_decode_message(std::span(packet, size));
  if (!message || message->address != "/gamepad/devices") return std::nullopt;
  const std::vector<osc::OscArg>& args = message->args;
  if (args.empty() || args[0].kind() != osc::OscKind::Int32) return std::nullopt;
  const int32_t count = args[0].asInt32();
  size_t next = 1;
  std::string names;
  for (int32_t i = 0; i < count && next < args.size(); ++i) {
    if (args[next].kind() != osc::OscKind::String) return std::nullopt;
    if (i > 0) names += ", ";
    names += args[next++].asText();
    if (next < args.size()) ++next;  // the enabled flag
  }
  return "[gamepad] devices: [" + names + "]\n";
}

}  // namespace orvane
