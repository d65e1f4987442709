// One control command as a row of the table its prefix registers: its exact
// address, the handler that runs it, the arguments it reads and by which
// rule, the replies it may send, the most bytes one of them may take and the
// example a newcomer can send. Whatever a command is, it is said once here:
// the dispatcher finds the row, the handler reads its arguments by the
// row's rule, and the command reference (COMMANDS.md) is held against the
// rows, so a new command is one row and its documentation cannot drift.
//
//   constexpr ControlCommandRow<void (*)(Call&)> kCommands[] = {
//       {{"/orvane/drivers/switch", {"s", ArgRule::OwnTypeOnly}, R"("/orvane/drivers/switch.reply" ,isfi ,is)",
//         1024, ""}, driversSwitch}, ...};
//   if (const auto* row = findControlCommand(kCommands, address)) row->run(call);
//
// A lookup compares whole addresses byte for byte (no OSC pattern matching)
// and takes the first matching row in table order, nullptr when none
// matches. It allocates nothing and takes no lock. The control side's door
// (engine/host/control/control_dispatch.h) looks every message up in the
// rows of its prefix and applies the row's rules before any handler runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "osc/src/osc/control_args.h"

namespace orvane {

// The arguments a command reads, in the reference's notation: each type tag
// in order (`n` any number, `T` a flag), `[x]` where it may be left out;
// and the rule they are read by.
struct ArgLayout {
  std::string_view tags;
  ArgRule rule = ArgRule::OwnTypeOnly;
  // The most bytes a text argument may have (0: any). A command whose
  // replies echo a text it is given, at once or later, bounds it here so
  // that every reply fits answerBytes; the dispatcher refuses a longer one
  // before the handler runs (textPastBound), naming the bound.
  uint32_t longestText = 0;
  // The command reads only its request id, the last int32 wherever it
  // stands (a subscription): nothing else that comes with it, a text that
  // is not UTF-8 or arguments that do not decode, refuses it.
  bool idOnly = false;
};

// The most bytes of a client's address a refusal echoes: an address of any
// length is answered, cut (never inside a character) to its first 255 bytes.
inline constexpr size_t kLongestEchoedAddress = 255;

// What a row says of its command besides its handler.
struct ControlCommandFacts {
  std::string_view address;
  ArgLayout arguments;
  // Each reply's address quoted, then its layouts (`"/x.reply" ,i ,is`),
  // as the reference writes them; empty when the command answers nothing.
  std::string_view replies;
  // The most bytes one reply of the command may take: the buffer it is
  // built in. 0 for a command that answers nothing or whose reply grows
  // with what it lists.
  uint32_t answerBytes = 0;
  // What tools/osc-client takes after the address, or empty.
  std::string_view example;
};

template <typename Handler>
struct ControlCommandRow {
  ControlCommandFacts facts;
  Handler run;
};

template <typename Handler, std::size_t N>
[[nodiscard]] constexpr const ControlCommandRow<Handler>* findControlCommand(
    const ControlCommandRow<Handler> (&table)[N], std::string_view address) {
  for (const ControlCommandRow<Handler>& row : table)
    if (row.facts.address == address) return &row;
  return nullptr;
}

// What one answer of a row's command may take: its reply buffer; 0 for a
// command that answers nothing; none for one whose reply grows with what it
// lists (the caller's own bound holds).
[[nodiscard]] constexpr std::optional<uint32_t> controlAnswerBound(const ControlCommandFacts& facts) {
  if (facts.answerBytes > 0) return facts.answerBytes;
  if (facts.replies.empty()) return 0u;
  return std::nullopt;
}

// Whether the command answers the client that sent it (a query, an
// acknowledgement): one of its replies is a ".reply", as every answer to the
// asker is named; the others go to subscribers or nowhere. Its sender waits
// for that answer, so a message of it dropped on the sender's behalf (a
// flush) still owes a "/fail".
[[nodiscard]] constexpr bool controlAnswersItsSender(const ControlCommandFacts& facts) {
  return facts.replies.find(".reply\"") != std::string_view::npos;
}

// The bound of the row of `address` in a table; none without a row. It
// allocates nothing and takes no lock, for the audio thread, which weighs a
// command's answers before it lets the command in.
template <typename Handler, std::size_t N>
[[nodiscard]] constexpr std::optional<uint32_t> controlAnswerBound(const ControlCommandRow<Handler> (&table)[N],
                                                                   std::string_view address) {
  const ControlCommandRow<Handler>* row = findControlCommand(table, address);
  return row ? controlAnswerBound(row->facts) : std::nullopt;
}

// The facts of every row, in table order, for whoever documents or checks
// the table.
template <typename Handler, std::size_t N>
[[nodiscard]] std::vector<ControlCommandFacts> controlCommandFacts(const ControlCommandRow<Handler> (&table)[N]) {
  std::vector<ControlCommandFacts> facts;
  facts.reserve(N);
  for (const ControlCommandRow<Handler>& row : table) facts.push_back(row.facts);
  return facts;
}

}  // namespace orvane
