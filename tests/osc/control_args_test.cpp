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

#include "osc/src/osc/control_args.h"

namespace orvane {
namespace {

using osc_codec::OscArg;

// Reads one field per letter of reads ('s' text, 'f' float32, 'i' int32,
// 'h' int64, 'b' flag) and writes what each gave, "-" for none.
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
  };
  for (const Row& row : rows) EXPECT_EQ(readAll(row.args, row.rule, row.reads), row.want) << row.fault;
}

}  // namespace
}  // namespace orvane
