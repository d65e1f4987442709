// Text from outside (a client's command, an address it named) made safe for
// the console: every byte outside printable ASCII is written as \xNN, so
// that an escape sequence cannot take over the operator's terminal and an
// embedded line end cannot forge a console line of its own.
//
//   ClientText("a\x1b[2J\nb").c_str()  // "a\\x1B[2J\\x0Ab"
//
// A log line takes a client's text through ClientText, below, and nothing
// else; the host logger escapes whatever terminal control still reaches it
// (consoleText).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::platform {

// Writes the printable form into out, as much as fits in capacity bytes (an
// escape is never cut); no terminating zero. Returns the bytes written.
// Allocates nothing: safe on the audio thread.
size_t writePrintable(std::string_view text, char* out, size_t capacity);

// Text a client gave (a path, a definition or unit name, a command address,
// a host name) as a log line carries it: its printable form, on the stack,
// for a "%s" of either logger. It allocates nothing, so the ring logger's
// callers on the audio thread take it too.
//
//   ring_log("[SampleLoader] loaded %s", ClientText(path).c_str());
//   hostLog("[recording] stopped: %s\n", ClientText(path).c_str());
//
// A printable form longer than kClientTextBytes - 1 bytes is cut and ends in
// "..." (a ring line carries 960 bytes in all).
inline constexpr size_t kClientTextBytes = 1024;

class ClientText {
 public:
  explicit ClientText(std::string_view text) noexcept;
  // A null text shows as an empty one.
  explicit ClientText(const char* text) noexcept : ClientText(text ? std::string_view(text) : std::string_view()) {}
  explicit ClientText(const std::string& text) noexcept : ClientText(std::string_view(text)) {}
  ClientText(const ClientText&) = delete;
  ClientText& operator=(const ClientText&) = delete;

  [[nodiscard]] const char* c_str() const noexcept { return mText; }

 private:
  char mText[kClientTextBytes];
};

// What the console is given: text whose escape, carriage return and backspace
// bytes are written as \xNN. The logger's last guard: a line that took a
// client's text past ClientText still cannot send the terminal an escape
// sequence nor write over what it shows. Returns the text unchanged when it
// has none.
[[nodiscard]] std::string consoleText(std::string_view text);

}  // namespace orvane::platform
