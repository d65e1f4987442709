// The one reader of control command arguments ("/orvane/", "/clock/",
// "/midi/", "/gamepad/", "/osc/"), in order, by the rule the command's row
// names (control_command_row.h).
//
// ArgRule::OwnTypeOnly: every field is optional and takes the next unread
// argument only when its kind is the field's own ('s', 'f' or 'i');
// otherwise the field keeps its default and that argument is offered to the
// next field. Nothing is converted: an 'i' never fills a float field, an
// 'f' never an integer one.
//
// ArgRule::AnyNumber: every field reads the next argument, whatever its
// kind, and reads it as osc/src/osc/arg_coercion.h does: a number as any of
// 'i', 'f', 'h' or 'd', a name as 's' or 'S'; a field whose argument does
// not convert (or is missing) is none.
//
// ArgRule::EachInTurn: a number or flag field reads the next argument,
// whatever its kind, and one of another kind leaves the field as it was; a
// number is an 'i', an 'h' (its low 32 bits) or an 'f' (cut toward zero,
// INT32_MIN when it does not fit), never a 'd'; a flag is T or F, or an 'i'
// or 'f' that is not 0 (a NaN is on). A text field reads only an 's', as by
// OwnTypeOnly.
//
//   ControlArgs args(message.args, ArgRule::OwnTypeOnly);
//   const std::string output = args.text().value_or("");
//   const float rate = args.float32().value_or(0.f);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "osc/src/osc/osc_arg.h"
#include "osc/src/osc/osc_decoder.h"

namespace orvane {

enum class ArgRule : uint8_t {
  OwnTypeOnly,
  AnyNumber,
  EachInTurn,
};

class ControlArgs {
 public:
  ControlArgs(std::span<const osc_codec::OscArg> args, ArgRule rule) : mArgs(args), mRule(rule) {}

  // The next unread argument when it is a string, a 32-bit float or a
  // 32-bit integer; nothing (and the argument stays unread) otherwise.
  std::optional<std::string> text();
  std::optional<float> float32();
  std::optional<int32_t> int32();
  // The next argument when it is a number of any kind ('i', 'f', 'h' or
  // 'd'), by any rule: for a value such as a rate or an offset, which a
  // client sends in whatever kind its language gives it.
  std::optional<double> number();
  // The next argument when it is an 'h', by either rule.
  std::optional<int64_t> int64();
  // On or off. By AnyNumber from any number: whatever is not 0 is on, so a
  // 0.5 does not become 0 by the int conversion; a NaN is none.
  std::optional<bool> flag();
  // The next argument's bytes when it is a 'b', by any rule.
  const std::vector<uint8_t>* blob();

  bool nextIs(osc_codec::OscKind kind) const { return mNext < mArgs.size() && mArgs[mNext].kind() == kind; }
  bool atEnd() const { return mNext >= mArgs.size(); }

 private:
  // The next argument, read (AnyNumber) or left unread (OwnTypeOnly) when
  // it is not of kind; none at the end.
  const osc_codec::OscArg* next(osc_codec::OscKind kind);

  std::span<const osc_codec::OscArg> mArgs;
  ArgRule mRule;
  size_t mNext = 0;
};

// Why a command does not take its arguments, said before it runs, or empty:
// a text argument longer than longestText bytes (0: any length) is named,
// counted from 1, with the bound. A command whose replies echo a text (now
// or later) bounds it so that every reply fits its buffer.
[[nodiscard]] std::string textPastBound(std::span<const osc_codec::OscArg> args, uint32_t longestText);
// The refusal of a text argument (counted from 0) that is not UTF-8.
[[nodiscard]] std::string textNotUtf8(size_t argument);

// The refusal of an address that is not UTF-8.
inline constexpr std::string_view kAddressNotUtf8 = "the address is not UTF-8";

// A control message as its command is given it: decoded whole (refusal
// empty), or, when its only fault is a text that is not UTF-8, its address
// with no arguments and the refusal naming that argument, so that a command
// that reads no argument still runs and one that reads them can say which it
// refuses instead of leaving its client waiting. A whole message whose
// address is not UTF-8 comes as that address, as it came, with no arguments
// and kAddressNotUtf8: no command has it, but its client is told why. None
// for any other fault.
struct ControlMessage {
  osc_codec::DecodedOscMessage message;
  std::string refusal;
};
[[nodiscard]] std::optional<ControlMessage> readControlMessage(std::span<const uint8_t> bytes);

// The request id: the last argument, when it is a 32-bit integer.
[[nodiscard]] std::optional<int32_t> lastInt32Argument(std::span<const osc_codec::OscArg> args);

}  // namespace orvane
