#include "platform/printable_text.h"

namespace orvane::platform {
namespace {

constexpr size_t kEscapeBytes = 4;  // "\xNN"

bool printable(unsigned char b) { return b >= 0x20 && b < 0x7F; }

}  // namespace

size_t writePrintable(std::string_view text, char* out, size_t capacity) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t n = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (printable(b)) {
      if (n + 1 > capacity) break;
      out[n++] = c;
    } else {
      if (n + kEscapeBytes > capacity) break;
      out[n++] = '\\';
      out[n++] = 'x';
      out[n++] = kHex[b >> 4];
      out[n++] = kHex[b & 0xF];
    }
  }
  return n;
}

std::string printableText(std::string_view text) {
  std::string out(text.size() * kEscapeBytes, '\0');
  out.resize(writePrintable(text, out.data(), out.size()));
  return out;
}

}  // namespace orvane::platform
