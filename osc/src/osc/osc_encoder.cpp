/*
 * Lays out a message in two passes over the same arguments: first the type-tag characters, then
 * the data. Both passes walk arrays depth first in element order, so a reader can pair tags with
 * data by position alone. Padding is worked out from the output vector's whole size, so a caller
 * assembling its own pieces must start each on a multiple of 4.
 */
#include "osc/src/osc/osc_encoder.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "osc/src/osc/wire_format.h"

namespace orvane::osc_codec {
namespace {

// The zero byte goes in before the padding, so a text already a multiple of 4 long gains four
// NULs: "/foo" takes 8 bytes, "/ab" takes 4.
void append_padded_string(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  pad_to_4(out);
}

char type_tag_of(const OscArg& arg) {
  switch (arg.kind()) {
    case OscKind::Int32: return 'i';
    case OscKind::Float32: return 'f';
    case OscKind::Int64: return 'h';
    case OscKind::Float64: return 'd';
    case OscKind::TimeTag: return 't';
    case OscKind::Char: return 'c';
    case OscKind::Rgba: return 'r';
    case OscKind::Midi: return 'm';
    // The tag alone carries the value; write_arg_data adds no bytes for it.
    case OscKind::Bool: return arg.asBool() ? 'T' : 'F';
    case OscKind::Nil: return 'N';
    case OscKind::Infinitum: return 'I';
    case OscKind::String: return 's';
    case OscKind::Symbol: return 'S';
    case OscKind::Blob: return 'b';
    case OscKind::Array: return '[';
  }
  // A kind outside the list gets a tag without data, matching write_arg_data, which writes nothing
  // for it.
  return 'N';
}

}  // namespace

void write_type_tag(std::vector<uint8_t>& tags, const OscArg& arg) {
  tags.push_back(static_cast<uint8_t>(type_tag_of(arg)));
  if (arg.kind() != OscKind::Array) return;
  for (const OscArg& e : arg.asElements()) write_type_tag(tags, e);
  // An array of an Int32 and a String gives "[is]"; the brackets have no counterpart in the data.
  tags.push_back(']');
}

void write_arg_data(std::vector<uint8_t>& out, const OscArg& arg) {
  switch (arg.kind()) {
    case OscKind::Int32: append_be32(out, static_cast<uint32_t>(arg.asInt32())); break;
    // The bit pattern is kept, not the number converted: 1.0f goes out as 3F 80 00 00.
    case OscKind::Float32: append_be32(out, std::bit_cast<uint32_t>(arg.asFloat32())); break;
    case OscKind::Int64: append_be64(out, static_cast<uint64_t>(arg.asInt64())); break;
    case OscKind::Float64: append_be64(out, std::bit_cast<uint64_t>(arg.asFloat64())); break;
    case OscKind::TimeTag: append_be64(out, arg.asTimeTag()); break;
    case OscKind::Char:
    case OscKind::Rgba:
    case OscKind::Midi: append_be32(out, arg.asWord32()); break;
    case OscKind::Bool:
    case OscKind::Nil:
    case OscKind::Infinitum: break;
    case OscKind::String:
    case OscKind::Symbol: append_padded_string(out, arg.asText()); break;
    case OscKind::Blob: {
      // The size word is a signed 32-bit number: a longer blob would state a
      // size that disagrees with its data and corrupt everything after it.
      const auto& bytes = arg.asBlob();
      const size_t n = std::min<size_t>(bytes.size(), std::numeric_limits<int32_t>::max());
      // The size leaves out the padding: 5 bytes are written as the word 5, the bytes and three
      // NULs, 12 in all.
      append_be32(out, static_cast<uint32_t>(n));
      out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
      pad_to_4(out);
      break;
    }
    case OscKind::Array:
      for (const OscArg& e : arg.asElements()) write_arg_data(out, e);
      break;
  }
}

std::vector<uint8_t> osc_encode_message(std::string_view address, std::span<const OscArg> args) {
  std::vector<uint8_t> out;
  // Only an estimate to save reallocations; longer arguments simply grow the vector.
  out.reserve(address.size() + 4 * args.size() + 16);
  append_padded_string(out, address);

  out.push_back(',');
  for (const OscArg& a : args) write_type_tag(out, a);
  out.push_back(0);
  pad_to_4(out);

  for (const OscArg& a : args) write_arg_data(out, a);
  return out;
}

}  // namespace orvane::osc_codec
