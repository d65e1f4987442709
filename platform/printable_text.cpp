#include "platform/printable_text.h"

#include <cstring>

namespace orvane::platform {
namespace {

constexpr size_t kEscapeBytes = 4;  // "\xNN"
constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kCutMark[] = "...";

bool printable(unsigned char b) { return b >= 0x20 && b < 0x7F; }

// Bytes of the printable form of text.
size_t printableLength(std::string_view text) {
  size_t n = 0;
  for (const char c : text) n += printable(static_cast<unsigned char>(c)) ? 1 : kEscapeBytes;
  return n;
}

void writeEscape(unsigned char b, char* out) {
  out[0] = '\\';
  out[1] = 'x';
  out[2] = kHex[b >> 4];
  out[3] = kHex[b & 0xF];
}

// A byte that drives the terminal rather than being shown: the escape, which
// starts a control sequence, and the carriage return and backspace, which
// move back over text already written. Other bytes pass as the line has them
// (the server's own summary text carries 0x01; UTF-8 passes).
bool consoleControl(unsigned char b) { return b == 0x1B || b == '\r' || b == '\b'; }

}  // namespace

size_t writePrintable(std::string_view text, char* out, size_t capacity) {
  size_t n = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (printable(b)) {
      if (n + 1 > capacity) break;
      out[n++] = c;
    } else {
      if (n + kEscapeBytes > capacity) break;
      writeEscape(b, out + n);
      n += kEscapeBytes;
    }
  }
  return n;
}

ClientText::ClientText(std::string_view text) noexcept {
  constexpr size_t kRoom = kClientTextBytes - 1;  // the terminating zero
  size_t n = 0;
  if (printableLength(text) <= kRoom) {
    n = writePrintable(text, mText, kRoom);
  } else {
    n = writePrintable(text, mText, kRoom - (sizeof kCutMark - 1));
    std::memcpy(mText + n, kCutMark, sizeof kCutMark - 1);
    n += sizeof kCutMark - 1;
  }
  mText[n] = '\0';
}

std::string consoleText(std::string_view text) {
  size_t controls = 0;
  for (const char c : text) controls += consoleControl(static_cast<unsigned char>(c)) ? 1 : 0;
  if (controls == 0) return std::string(text);
  std::string out;
  out.reserve(text.size() + controls * (kEscapeBytes - 1));
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (!consoleControl(b)) {
      out += c;
      continue;
    }
    char escape[kEscapeBytes];
    writeEscape(b, escape);
    out.append(escape, kEscapeBytes);
  }
  return out;
}

}  // namespace orvane::platform
