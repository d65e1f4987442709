// Client text for the console: control bytes and bytes outside ASCII escaped.
#include "platform/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::platform {
namespace {

TEST(PrintableText, EscapesEveryByteOutsidePrintableAscii) {
  const struct {
    std::string text;
    std::string shown;
  } rows[] = {
      {"plain text ~", "plain text ~"},
      {"a\x1b[2J", "a\\x1B[2J"},                // escape sequence
      {"line\nforged", "line\\x0Aforged"},      // line end
      {std::string("nul\0x", 5), "nul\\x00x"},  // zero byte
      {"\x7f\xc3\xa9", "\\x7F\\xC3\\xA9"},      // DEL and UTF-8
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(printableText(row.text), row.shown) << row.shown;
}

TEST(PrintableText, ABoundedWriteNeverCutsAnEscape) {
  char out[8];
  // "ab" then "\x1B" would need 6 bytes; 5 are given.
  EXPECT_EQ(writePrintable("ab\x1b"
                           "c",
                           out, 5),
            2u);
  EXPECT_EQ(std::string(out, 2), "ab");
  EXPECT_EQ(writePrintable("ab\x1b"
                           "c",
                           out, 7),
            7u);
  EXPECT_EQ(std::string(out, 7), "ab\\x1Bc");
  EXPECT_EQ(writePrintable("abc", out, 0), 0u);
}

}  // namespace
}  // namespace orvane::platform
