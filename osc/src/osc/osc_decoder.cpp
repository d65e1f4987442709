#include "osc/src/osc/osc_decoder.h"
#include "osc/src/osc/wire_predicates.h"

#include "osc/src/osc/osc_encoder.h"

#include <bit>
#include <cstring>
#include <string_view>

#include "osc/src/osc/utf8.h"
#include "osc/src/osc/wire_format.h"

namespace orvane::osc_codec {
namespace {

using Bytes = std::span<const uint8_t>;

struct OscStringRead {
  std::string_view text;
  Bytes rest;
};

// A NUL-terminated string padded to 4 bytes: the address, the type-tag
// text, and string and symbol arguments; UTF-8 unless anyText. The padding
// bytes are not checked.
std::optional<OscStringRead> read_osc_string(Bytes bytes, bool anyText = false) {
  if (bytes.empty()) return std::nullopt;
  const void* nul = std::memchr(bytes.data(), 0, bytes.size());
  if (!nul) return std::nullopt;
  const size_t index = static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes.data());
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), index);
  if (!anyText && !utf8_is_valid(text)) return std::nullopt;
  const size_t occupied = (index & ~size_t{3}) + 4;
  if (occupied > bytes.size()) return std::nullopt;
  return OscStringRead{text, bytes.subspan(occupied)};
}

// Takes n bytes off the front of data, or fails when fewer remain.
std::optional<Bytes> take(Bytes& data, uint64_t n) {
  if (n > data.size()) return std::nullopt;
  Bytes head = data.first(static_cast<size_t>(n));
  data = data.subspan(static_cast<size_t>(n));
  return head;
}

// One argument for the type-tag character tag. tags is the rest of the
// type-tag text (an array takes its elements' characters and its "]" from
// it); data is the data cursor. Both advance past what the value used.
// anyText: a text argument need not be UTF-8 (its value is then kept as read,
// and textNotUtf8 is set).
std::optional<OscArg> decode_osc_arg(char tag, std::string_view& tags, Bytes& data, uint32_t depth,
                                     bool anyText = false, bool* textNotUtf8 = nullptr) {
  switch (tag) {
    case 'i':
    case 'f':
    case 'c':
    case 'r':
    case 'm': {
      const auto b = take(data, 4);
      if (!b) return std::nullopt;
      const uint32_t w = read_be32(b->data());
      switch (tag) {
        case 'i': return OscArg::int32(static_cast<int32_t>(w));
        case 'f': return OscArg::float32(std::bit_cast<float>(w));
        case 'c': return OscArg::character(w);
        case 'r': return OscArg::rgba(w);
        default: return OscArg::midi(w);
      }
    }
    case 'h':
    case 'd':
    case 't': {
      const auto b = take(data, 8);
      if (!b) return std::nullopt;
      const uint64_t w = read_be64(b->data());
      if (tag == 'h') return OscArg::int64(static_cast<int64_t>(w));
      if (tag == 'd') return OscArg::float64(std::bit_cast<double>(w));
      return OscArg::timeTag(w);
    }
    case 'T': return OscArg::boolean(true);
    case 'F': return OscArg::boolean(false);
    case 'N': return OscArg::nil();
    case 'I': return OscArg::infinitum();
    case 's':
    case 'S': {
      const auto s = read_osc_string(data, anyText);
      if (!s) return std::nullopt;
      if (textNotUtf8 != nullptr && !utf8_is_valid(s->text)) *textNotUtf8 = true;
      data = s->rest;
      return tag == 's' ? OscArg::string(s->text) : OscArg::symbol(s->text);
    }
    case 'b': {
      const auto sizeWord = take(data, 4);
      if (!sizeWord) return std::nullopt;
      const int32_t size = static_cast<int32_t>(read_be32(sizeWord->data()));
      if (size < 0 || static_cast<uint64_t>(size) > data.size()) return std::nullopt;
      if (padded4(static_cast<uint64_t>(size)) > data.size()) return std::nullopt;
      const Bytes bytes = data.first(static_cast<size_t>(size));
      data = data.subspan(static_cast<size_t>(padded4(static_cast<uint64_t>(size))));
      return OscArg::blob(bytes);
    }
    case '[': {
      if (depth >= kMaxOscNesting) return std::nullopt;
      std::vector<OscArg> elements;
      for (;;) {
        if (tags.empty()) return std::nullopt;  // the array was left open
        const char c = tags.front();
        tags.remove_prefix(1);
        if (c == ']') return OscArg::array(std::move(elements));
        auto e = decode_osc_arg(c, tags, data, depth + 1, anyText, textNotUtf8);
        if (!e) return std::nullopt;
        elements.push_back(std::move(*e));
      }
    }
    default:
      // Unknown tags, a "]" that closes nothing, and the first byte of any
      // multi-byte character.
      return std::nullopt;
  }
}

// A message's address (with its "/"), its type tags after the ",", and the
// bytes of its arguments; none where either string is not there.
struct MessageHead {
  std::string_view address;
  std::string_view tags;
  Bytes data;
};

std::optional<MessageHead> read_message_head(Bytes bytes, bool anyAddress = false) {
  const auto address = read_osc_string(bytes, anyAddress);
  if (!address || address->text.empty() || address->text.front() != '/') return std::nullopt;
  const auto typeTags = read_osc_string(address->rest);
  if (!typeTags || typeTags->text.empty() || typeTags->text.front() != ',') return std::nullopt;
  return MessageHead{address->text, typeTags->text.substr(1), typeTags->rest};
}

// Reads the arguments head's tags name into message; false when one cannot
// be read. With anyText a text need not be UTF-8, and the index of the first
// that is not goes to firstNotUtf8. head.data keeps what follows the last.
bool read_message_args(MessageHead& head, DecodedOscMessage& message, bool anyText = false,
                       std::optional<size_t>* firstNotUtf8 = nullptr) {
  message.address.assign(head.address);
  for (size_t index = 0; !head.tags.empty(); ++index) {
    const char c = head.tags.front();
    head.tags.remove_prefix(1);
    bool notUtf8 = false;
    auto arg = decode_osc_arg(c, head.tags, head.data, 0, anyText, firstNotUtf8 != nullptr ? &notUtf8 : nullptr);
    if (!arg) return false;
    message.args.push_back(std::move(*arg));
    if (notUtf8 && firstNotUtf8 != nullptr && !*firstNotUtf8) *firstNotUtf8 = index;
  }
  return true;
}

}  // namespace

std::optional<DecodedOscMessage> osc_decode_message(Bytes bytes) {
  std::optional<MessageHead> head = read_message_head(bytes);
  DecodedOscMessage message;
  if (!head || !read_message_args(*head, message)) return std::nullopt;
  return message;
}

std::optional<OscTextNotUtf8> osc_find_text_not_utf8(Bytes bytes) {
  std::optional<MessageHead> head = read_message_head(bytes);
  OscTextNotUtf8 found;
  std::optional<size_t> first;
  if (!head || !read_message_args(*head, found.message, true, &first) || !first) return std::nullopt;
  found.argument = *first;
  return found;
}

std::optional<DecodedOscMessage> osc_find_address_not_utf8(Bytes bytes) {
  std::optional<MessageHead> head = read_message_head(bytes, true);
  if (!head || utf8_is_valid(head->address)) return std::nullopt;
  DecodedOscMessage message;
  // A whole message only: one cut short is no command to answer.
  if (!read_message_args(*head, message, true) || !head->data.empty()) return std::nullopt;
  return message;
}

std::optional<DecodedOscPacket> osc_decode_packet(Bytes bytes, uint32_t depth) {
  if (!begins_with_bundle_tag(bytes.data(), bytes.size())) {
    auto message = osc_decode_message(bytes);
    if (!message) return std::nullopt;
    DecodedOscPacket packet;
    packet.message = std::move(*message);
    return packet;
  }

  if (depth >= kMaxOscNesting || bytes.size() < kBundleHeaderBytes) return std::nullopt;
  DecodedOscPacket bundle;
  bundle.isBundle = true;
  bundle.timeTag = read_be64(bytes.data() + 8);
  Bytes rest = bytes.subspan(kBundleHeaderBytes);
  while (!rest.empty()) {
    const auto sizeWord = take(rest, 4);
    if (!sizeWord) return std::nullopt;
    const int32_t size = static_cast<int32_t>(read_be32(sizeWord->data()));
    if (size < 0) return std::nullopt;
    const auto element = take(rest, static_cast<uint64_t>(size));
    if (!element) return std::nullopt;
    auto decoded = osc_decode_packet(*element, depth + 1);
    if (!decoded) return std::nullopt;
    bundle.elements.push_back(std::move(*decoded));
  }
  return bundle;
}

bool osc_is_exact_message(std::span<const uint8_t> bytes) {
  const std::optional<DecodedOscMessage> message = osc_decode_message(bytes);
  return message && osc_encode_message(message->address, message->args).size() == bytes.size();
}

}  // namespace orvane::osc_codec
