// Text from outside (a client's command, an address it named) made safe for
// the console: every byte outside printable ASCII is written as \xNN, so
// that an escape sequence cannot take over the operator's terminal and an
// embedded line end cannot forge a console line of its own.
//
//   printableText("a\x1b[2J\nb")  // "a\\x1B[2J\\x0Ab"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::platform {

// Writes the printable form into out, as much as fits in capacity bytes (an
// escape is never cut); no terminating zero. Returns the bytes written.
// Allocates nothing: safe on the audio thread.
size_t writePrintable(std::string_view text, char* out, size_t capacity);

// The printable form as a string.
[[nodiscard]] std::string printableText(std::string_view text);

}  // namespace orvane::platform
