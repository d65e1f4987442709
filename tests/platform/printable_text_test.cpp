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
  for (const auto& row : rows) EXPECT_EQ(std::string(ClientText(row.text).c_str()), row.shown) << row.shown;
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

TEST(ClientText, IsThePrintableFormCutWithAMarkWhenTooLong) {
  EXPECT_STREQ(ClientText("a\x1b[2J\nb").c_str(), "a\\x1B[2J\\x0Ab");
  EXPECT_STREQ(ClientText(static_cast<const char*>(nullptr)).c_str(), "");
  EXPECT_STREQ(ClientText(std::string("nul\0x", 5)).c_str(), "nul\\x00x");

  // Exactly as long as it holds, then one byte more, then an escape that
  // would pass the end: the mark is whole and never cuts an escape.
  const std::string full(kClientTextBytes - 1, 'a');
  EXPECT_EQ(std::string(ClientText(full).c_str()), full);
  const std::string shown = ClientText(full + "b").c_str();
  EXPECT_EQ(shown.size(), kClientTextBytes - 1);
  EXPECT_EQ(shown, std::string(kClientTextBytes - 4, 'a') + "...");
  const std::string escapes = ClientText(std::string(kClientTextBytes, '\n')).c_str();
  EXPECT_EQ(escapes.substr(escapes.size() - 3), "...");
  EXPECT_EQ((escapes.size() - 3) % 4, 0u);
  EXPECT_EQ(escapes.rfind("\\x0A", 0), 0u);
}

TEST(ConsoleText, EscapesTheBytesThatDriveTheTerminal) {
  const struct {
    std::string text;
    std::string shown;
  } rows[] = {
      {"[osc] plain\tline\n", "[osc] plain\tline\n"},
      {"a\x1b[2J\r\n", "a\\x1B[2J\\x0D\n"},
      {"ab\bc", "ab\\x08c"},
      {"\x01\nv0.71 \xe2\x80\x94", "\x01\nv0.71 \xe2\x80\x94"},  // other bytes and UTF-8 pass
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(consoleText(row.text), row.shown) << row.shown;
}

}  // namespace
}  // namespace orvane::platform
