// One argument value of the network services' OSC codec.
//
// A value owns its text, bytes and array elements: copying a value copies them
// deeply, and destroying one frees them, array elements recursively. Numbers
// are kept as their bit patterns, so equality is bit equality (a NaN equals
// the same NaN, 0.0 differs from -0.0), which is what a round trip through the
// wire format preserves.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::osc_codec {

// The kinds in tag order; the comment gives the type-tag character.
enum class OscKind : uint8_t {
  Int32 = 0,       // i
  Float32 = 1,     // f
  Int64 = 2,       // h
  Float64 = 3,     // d
  TimeTag = 4,     // t  NTP 32.32, not interpreted
  Char = 5,        // c  a 32-bit character code
  Rgba = 6,        // r
  Midi = 7,        // m  port, status, data 1, data 2 from the top byte down
  Bool = 8,        // T or F
  Nil = 9,         // N
  Infinitum = 10,  // I
  String = 11,     // s
  Symbol = 12,     // S
  Blob = 13,       // b
  Array = 14,      // [ elements ]
};

class OscArg {
 public:
  OscArg() = default;  // nil

  static OscArg int32(int32_t v) { return OscArg(OscKind::Int32, static_cast<uint32_t>(v)); }
  static OscArg float32(float v);
  static OscArg int64(int64_t v) { return OscArg(OscKind::Int64, static_cast<uint64_t>(v)); }
  static OscArg float64(double v);
  static OscArg timeTag(uint64_t v) { return OscArg(OscKind::TimeTag, v); }
  static OscArg character(uint32_t code) { return OscArg(OscKind::Char, code); }
  static OscArg rgba(uint32_t v) { return OscArg(OscKind::Rgba, v); }
  static OscArg midi(uint32_t v) { return OscArg(OscKind::Midi, v); }
  static OscArg boolean(bool v) { return OscArg(OscKind::Bool, v ? 1u : 0u); }
  static OscArg nil() { return OscArg(); }
  static OscArg infinitum() { return OscArg(OscKind::Infinitum, 0); }
  static OscArg string(std::string_view text);
  static OscArg symbol(std::string_view text);
  static OscArg blob(std::span<const uint8_t> bytes);
  static OscArg array(std::vector<OscArg> elements);

  OscKind kind() const { return mKind; }

  // Each reader gives the payload of its own kinds and 0, false or an empty
  // value for any other kind, so a caller that misjudged a kind reads a
  // neutral value rather than garbage.
  int32_t asInt32() const { return mKind == OscKind::Int32 ? static_cast<int32_t>(mWord) : 0; }
  float asFloat32() const;
  int64_t asInt64() const { return mKind == OscKind::Int64 ? static_cast<int64_t>(mWord) : 0; }
  double asFloat64() const;
  uint64_t asTimeTag() const { return mKind == OscKind::TimeTag ? mWord : 0; }
  // Char, Rgba and Midi.
  uint32_t asWord32() const;
  bool asBool() const { return mKind == OscKind::Bool && mWord != 0; }
  // String and Symbol.
  const std::string& asText() const { return mText; }
  const std::vector<uint8_t>& asBlob() const { return mBytes; }
  const std::vector<OscArg>& asElements() const { return mElements; }

  bool operator==(const OscArg&) const = default;

 private:
  OscArg(OscKind kind, uint64_t word) : mKind(kind), mWord(word) {}

  OscKind mKind = OscKind::Nil;
  uint64_t mWord = 0;  // the numeric kinds' bits, the boolean's flag
  std::string mText;
  std::vector<uint8_t> mBytes;
  std::vector<OscArg> mElements;
};

}  // namespace orvane::osc_codec
