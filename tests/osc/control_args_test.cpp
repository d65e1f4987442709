// The one reader of control command arguments, by each of its rules: which
// kinds fill which field, and whether an argument of another kind is passed
// over or read as none.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "fixtures/wire_builder.h"
#include "osc/src/osc/control_args.h"
#include "osc/src/osc/osc_decoder.h"

namespace orvane {
namespace {

using osc_codec::OscArg;
using osc_codec::test::Wire;

// Reads one field per letter of reads ('s' text, 'f' float32, 'i' int32,
// 'h' int64, 'b' flag, 'n' any number) and writes what each gave, "-" for
// none.
std::string readAll(const std::vector<OscArg>& args, ArgRule rule, const std::string& reads) {
  ControlArgs reader(args, rule);
  std::string got;
  const auto put = [&](const auto& value) {
    if (!got.empty()) got += ' ';
    if (!value) {
      got += '-';
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>) {
      got += *value;
    } else {
      got += std::to_string(*value);
    }
  };
  for (const char read : reads) {
    if (read == 's') put(reader.text());
    if (read == 'f') put(reader.float32());
    if (read == 'i') put(reader.int32());
    if (read == 'h') put(reader.int64());
    if (read == 'b') put(reader.flag());
    if (read == 'n') put(reader.number());
  }
  return got;
}

TEST(ControlArgs, EachRuleFillsItsFieldsAsItsCommandsRelyOn) {
  const float nan = std::nanf("");
  struct Row {
    const char* fault;
    std::vector<OscArg> args;
    ArgRule rule;
    std::string reads;
    std::string want;
  };
  const Row rows[] = {
      {"own type: a field of another type leaves the argument to the next field",
       {OscArg::int32(5), OscArg::string("x")},
       ArgRule::OwnTypeOnly,
       "sis",
       "- 5 x"},
      {"own type: an int never fills a float field, a float never an int one",
       {OscArg::int32(5), OscArg::float32(2.5f)},
       ArgRule::OwnTypeOnly,
       "fif",
       "- 5 2.500000"},
      {"own type: a symbol is no text", {OscArg::symbol("x")}, ArgRule::OwnTypeOnly, "s", "-"},
      {"any number: every field reads the next argument, kind or not",
       {OscArg::int32(5), OscArg::string("x")},
       ArgRule::AnyNumber,
       "sis",
       "- - -"},
      {"any number: numbers of every kind convert",
       {OscArg::float32(2.9f), OscArg::float64(3.5), OscArg::int64(7), OscArg::symbol("y")},
       ArgRule::AnyNumber,
       "ifis",
       "2 3.500000 7 y"},
      {"any number: a time is an 'h' only, and a number of another kind is read as none",
       {OscArg::int32(7), OscArg::int64(8)},
       ArgRule::AnyNumber,
       "hh",
       "- 8"},
      {"a flag is any number not 0; a NaN or a missing one is none",
       {OscArg::float32(0.5f), OscArg::int32(0), OscArg::float32(nan)},
       ArgRule::AnyNumber,
       "bbbb",
       "1 0 - -"},
      {"in turn: a name is only a string; a number reads whatever argument comes next",
       {OscArg::int32(9000), OscArg::float32(2.9f), OscArg::int64(0x1'0000'0005LL), OscArg::float64(1.0),
        OscArg::float32(3e9f)},
       ArgRule::EachInTurn,
       "siiiii",
       "- 9000 2 5 - -2147483648"},
      {"in turn: a flag is T or F, or a number not 0 (a NaN is on); a string is none",
       {OscArg::boolean(false), OscArg::float32(nan), OscArg::string("x"), OscArg::int32(3)},
       ArgRule::EachInTurn,
       "bbbb",
       "0 1 - 1"},
      {"own type: a number of any kind is a number; a text is left to the next field",
       {OscArg::float64(44100.5), OscArg::int64(-32000), OscArg::int32(7), OscArg::float32(0.5f), OscArg::string("x")},
       ArgRule::OwnTypeOnly,
       "nnnnns",
       "44100.500000 -32000.000000 7.000000 0.500000 - x"},
      {"any number: a text read as a number is none, and read",
       {OscArg::string("x"), OscArg::float64(2.0)},
       ArgRule::AnyNumber,
       "nn",
       "- 2.000000"},
  };
  for (const Row& row : rows) EXPECT_EQ(readAll(row.args, row.rule, row.reads), row.want) << row.fault;
}

// A text past the bound a command's row gives is named with the bound; one
// at the bound, a bound of 0 and the other kinds pass.
TEST(ControlArgs, ATextPastItsBoundIsNamedWithTheBound) {
  const std::vector<OscArg> args = {OscArg::int32(1), OscArg::string(std::string(255, 'a')),
                                    OscArg::symbol(std::string(256, 'b')), OscArg::blob(std::vector<uint8_t>(999))};
  EXPECT_EQ(textPastBound(args, 255), "argument 3 is longer than 255 bytes");
  EXPECT_EQ(textPastBound(args, 256), "");
  EXPECT_EQ(textPastBound(args, 0), "");
  EXPECT_EQ(textNotUtf8(0), "argument 1 is not UTF-8");
}

// A message that fails only for a text that is not UTF-8 is found, with the
// argument named, so that a command can refuse it rather than drop it; any
// other fault, or a bad address, finds nothing.
TEST(ControlArgs, ATextThatIsNotUtf8IsFoundWithItsArgument) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<size_t> argument;
  };
  const Case cases[] = {
      {"a string", Wire().str("/a").str(",is").be32(7).str("\x80").bytes(), 1},
      {"a symbol", Wire().str("/a").str(",S").str("a\xfe").bytes(), 0},
      {"the first of two", Wire().str("/a").str(",ss").str("\xc0\xaf").str("\xff").bytes(), 0},
      {"inside an array: the array", Wire().str("/a").str(",i[s]").be32(1).str("\xed\xa0\x80").bytes(), 1},
      {"every text UTF-8: nothing to find", Wire().str("/a").str(",s").str("ok").bytes(), std::nullopt},
      {"an address that is not UTF-8 names nothing", Wire().str("/\xff").str(",s").str("\xff").bytes(), std::nullopt},
      {"a text that is not UTF-8 in a message cut short", Wire().str("/a").str(",si").str("\xff").bytes(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<osc_codec::OscTextNotUtf8> found = osc_codec::osc_find_text_not_utf8(c.bytes);
    ASSERT_EQ(found.has_value(), c.argument.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(found->argument, *c.argument) << c.name;
    EXPECT_EQ(found->message.address, "/a") << c.name;
  }
}

}  // namespace
}  // namespace orvane
