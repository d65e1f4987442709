// Reads OSC 1.0 messages and packets (messages or bundles) into OscArg values.
//
// Decoding reports failure only as an empty result: no text, no partial
// value. Every loop advances through the data by at least one byte or tag
// character, and nesting is bounded, so hostile input costs time and stack in
// proportion to its length at most.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "osc/src/osc/osc_arg.h"

namespace orvane::osc_codec {

// Arrays inside one message, and bundles inside one packet (the outermost
// counted), nest at most this deep.
inline constexpr uint32_t kMaxOscNesting = 64;

struct DecodedOscMessage {
  std::string address;  // UTF-8, begins with "/"
  std::vector<OscArg> args;

  bool operator==(const DecodedOscMessage&) const = default;
};

// A message, or a bundle: its time tag as read and its elements in the order
// of the data.
struct DecodedOscPacket {
  bool isBundle = false;
  DecodedOscMessage message;  // when not a bundle
  uint64_t timeTag = 0;       // when a bundle
  std::vector<DecodedOscPacket> elements;

  bool operator==(const DecodedOscPacket&) const = default;
};

// One well-formed message, or nothing. A bundle is not a message here. Data
// bytes after the last argument are ignored.
std::optional<DecodedOscMessage> osc_decode_message(std::span<const uint8_t> bytes);

// A message that would be well formed but for a text argument that is not
// UTF-8: the message with its texts as they came (the address is UTF-8) and
// the first such argument (counted from 0; an array holding one counts as
// the argument). Whoever answers a command can then say which argument it
// refused instead of dropping the message in silence.
struct OscTextNotUtf8 {
  DecodedOscMessage message;
  size_t argument = 0;
};
std::optional<OscTextNotUtf8> osc_find_text_not_utf8(std::span<const uint8_t> bytes);

// A whole message (nothing after its last argument) whose address is not
// UTF-8: its address and texts as they came. Its texts may be anything, so
// that a server can answer that the address is what it refuses; nothing
// where the address is UTF-8 or the message is not whole.
std::optional<DecodedOscMessage> osc_find_address_not_utf8(std::span<const uint8_t> bytes);

// One well-formed message and nothing after its last argument. oscpack's
// reader goes past the end of some messages that carry bytes after their
// arguments, so only what passes this reaches it.
bool osc_is_exact_message(std::span<const uint8_t> bytes);

// A message or a bundle, or nothing. Callers pass depth 0; bundle elements
// are decoded at depth + 1.
std::optional<DecodedOscPacket> osc_decode_packet(std::span<const uint8_t> bytes, uint32_t depth = 0);

}  // namespace orvane::osc_codec
