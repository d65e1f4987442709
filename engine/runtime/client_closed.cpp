/*
 * Builds the message at compile time, so the sender's bytes and the ones the recogniser compares
 * against are the same array.
 */
#include "engine/runtime/client_closed.h"

#include <array>
#include <cstring>

#include "engine/runtime/engine_world.h"
#include "server/reply_route.h"
#include "server/world.h"

namespace orvane {
namespace {

// The size includes the terminating zero: 22 bytes round up to OSC's four-byte boundary at 24,
// making the whole message 28.
constexpr size_t kAddressBytes = (sizeof kClientClosedAddress + 3) & ~size_t{3};
constexpr size_t kMessageBytes = kAddressBytes + 4;  // then "," and its padding

constexpr std::array<uint8_t, kMessageBytes> build_message() {
  std::array<uint8_t, kMessageBytes> bytes{};
  for (size_t i = 0; i + 1 < sizeof kClientClosedAddress; ++i) bytes[i] = static_cast<uint8_t>(kClientClosedAddress[i]);
  bytes[kAddressBytes] = ',';
  return bytes;
}

constexpr std::array<uint8_t, kMessageBytes> kMessage = build_message();

}  // namespace

std::span<const uint8_t> client_closed_message() { return kMessage; }

bool is_client_closed_message(const uint8_t* packet, uint32_t length) {
  // Comparing the zero padding too keeps out longer addresses that merely start the same; the type
  // tags are not looked at.
  return packet && length >= kAddressBytes && std::memcmp(packet, kMessage.data(), kAddressBytes) == 0;
}

bool handle_client_closed(void* /*context*/, const RouteCallCtx* call, const uint8_t* /*packet*/, uint32_t /*length*/) {
  World* world = engine_world();
  if (!world || !world->mPrivate || !call) return true;
  // Routes are told apart without their reply function.
  (void)World_UnregisterClient(world, ReplyRoute_ForClient(nullptr, call->sourceId));
  return true;
}

}  // namespace orvane
