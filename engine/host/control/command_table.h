// The table the engine's own control commands are looked up in: one row per
// command, its exact OSC address and the handler that runs it. The "/orvane/"
// commands (engine_control.cpp) and the "/clock/" commands the engine serves
// itself (engine_clock_commands.cpp) are each a constant array of rows, so
// that a command is one row and no handler matches addresses on its own.
//
//   constexpr CommandRow<void (*)(Call&)> kCommands[] = {{"/orvane/notify", notify}, ...};
//   if (const auto* row = findCommand(kCommands, address)) row->run(call);
//
// A lookup compares whole addresses byte for byte (no OSC pattern matching)
// and takes the first matching row in table order, nullptr when none matches.
// It allocates nothing and takes no lock.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane {

template <typename Handler>
struct CommandRow {
  std::string_view address;
  Handler run;
};

template <typename Handler, std::size_t N>
[[nodiscard]] constexpr const CommandRow<Handler>* findCommand(const CommandRow<Handler> (&table)[N],
                                                               std::string_view address) {
  for (const CommandRow<Handler>& row : table)
    if (row.address == address) return &row;
  return nullptr;
}

}  // namespace orvane
