/*
 * Decodes, checks, cuts and builds UTF-8 text. Validation steps through utf8_next, so that
 * function alone decides which multi-byte sequences are accepted, while cutting looks only at
 * continuation bits.
 */
#include "osc/src/osc/utf8.h"

#include <cstdint>

namespace orvane::osc_codec {

Utf8Step utf8_next(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[pos + i]); };
  const size_t left = text.size() - pos;
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  // The lead byte fixes the length and the smallest code point the form may
  // carry (anything smaller is an overlong form).
  size_t length;
  char32_t code;
  char32_t smallest;
  // C0 and C1 could only start overlong forms, F5 and above only codes past U+10FFFF, and 80 to BF
  // continue a character; all fall through to invalid.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, smallest = 0x10000;
  } else {
    return {};
  }
  // Must come before the loop, which would otherwise read past the end of a truncated character.
  if (left < length) return {};
  for (size_t i = 1; i < length; ++i) {
    const uint8_t b = byte(i);
    if ((b & 0xC0) != 0x80) return {};
    code = (code << 6) | (b & 0x3F);
  }
  // E0 80 80 decodes to 0, below 0x800; ED A0 80 gives the surrogate D800; F4 90 80 80 gives
  // 0x110000.
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length, true};
}

size_t utf8_cut(std::string_view text, size_t most) {
  if (text.size() <= most) return text.size();
  // text[length] is the first byte left out, and exists because the text is longer than most.
  // Cutting C3 A9 to 1 finds A9 there and backs up to 0.
  size_t length = most;
  // A byte 10xxxxxx continues the character before it.
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0u) == 0x80u) --length;
  return length;
}

bool utf8_is_valid(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // ASCII needs no decoding, so it skips the call.
    if (static_cast<uint8_t>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Step step = utf8_next(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

// Six bits go into each trailing byte, the rest into the lead: U+20AC becomes E2 82 AC.
void utf8_append(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace orvane::osc_codec
