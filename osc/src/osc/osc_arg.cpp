/*
 * Builds and reads the kinds that need more than an integer cast: floats are kept as bits in the
 * shared word, while text, bytes and elements each have their own member.
 */
#include "osc/src/osc/osc_arg.h"

#include <bit>

namespace orvane::osc_codec {

OscArg OscArg::float32(float v) { return OscArg(OscKind::Float32, std::bit_cast<uint32_t>(v)); }

OscArg OscArg::float64(double v) { return OscArg(OscKind::Float64, std::bit_cast<uint64_t>(v)); }

OscArg OscArg::string(std::string_view text) {
  OscArg a(OscKind::String, 0);
  // Copies the characters, so the view need not outlive the call.
  a.mText.assign(text);
  return a;
}

OscArg OscArg::symbol(std::string_view text) {
  OscArg a(OscKind::Symbol, 0);
  a.mText.assign(text);
  return a;
}

OscArg OscArg::blob(std::span<const uint8_t> bytes) {
  OscArg a(OscKind::Blob, 0);
  a.mBytes.assign(bytes.begin(), bytes.end());
  return a;
}

OscArg OscArg::array(std::vector<OscArg> elements) {
  OscArg a(OscKind::Array, 0);
  a.mElements = std::move(elements);
  return a;
}

float OscArg::asFloat32() const {
  // The word is narrowed first because bit_cast needs equal sizes; 1.0f is kept as 0x3F800000.
  return mKind == OscKind::Float32 ? std::bit_cast<float>(static_cast<uint32_t>(mWord)) : 0.0f;
}

double OscArg::asFloat64() const { return mKind == OscKind::Float64 ? std::bit_cast<double>(mWord) : 0.0; }

uint32_t OscArg::asWord32() const {
  // An 'i' gives 0 here, although it too fills 32 bits.
  const bool word32 = mKind == OscKind::Char || mKind == OscKind::Rgba || mKind == OscKind::Midi;
  return word32 ? static_cast<uint32_t>(mWord) : 0;
}

}  // namespace orvane::osc_codec
