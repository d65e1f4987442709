// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing
// above U+10FFFF. Every text the OSC codec reads must pass this check, and the
// name normaliser walks its input with the same decoder so the two agree on
// what a character is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::osc_codec {

// One step of decoding: the code point and the bytes it took. An invalid
// sequence gives valid == false and length 1, so a caller that skips the bad
// byte always advances.
struct Utf8Step {
  char32_t code = 0;
  size_t length = 1;
  bool valid = false;
};

// Decodes the character that starts at text[pos]; pos must be < text.size().
Utf8Step utf8_next(std::string_view text, size_t pos);

// True when the whole text is well-formed UTF-8 (the empty text is).
bool utf8_is_valid(std::string_view text);

// The length of the longest start of text that is at most `most` bytes and
// does not end inside a character: a text cut to it stays as well-formed as
// it was.
size_t utf8_cut(std::string_view text, size_t most);

// Appends the UTF-8 form of code (a valid scalar value) to out.
void utf8_append(std::string& out, char32_t code);

}  // namespace orvane::osc_codec
