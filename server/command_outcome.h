// The message that ends a command for its client: "/done" or "/fail", the
// command's name, then a text and an int when it carries them.
//
// Every "/done" and "/fail" the server writes is built here, whoever sends
// it (a handler's reply, a background load's broadcast, the answer of a
// command that was discarded, refused or lost on its way), so that a client
// reads one layout however its command ended: the type tags are ",s", ",ss",
// ",si" or ",ssi" as the text and the int are there.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "server/packet_writer.h"

namespace orvane {

enum class CommandOutcome : uint8_t { Done, Fail };

// Writes the message into w. A text of none is left out (not written as an
// empty string); a text goes without the line ends it may end in, and one
// too long for what w has left is cut to fit (never inside a character), so
// that a reason echoing a long path still answers its command. A message
// that does not fit even so leaves w overflowed() and must not be sent.
void write_command_outcome(PacketWriter& w, CommandOutcome outcome, std::string_view command, const char* text,
                           std::optional<int32_t> value);

// "/fail" <command> <reason> [<first>]: the command was not performed, or
// did not succeed, for the reason given.
inline void write_fail(PacketWriter& w, std::string_view command, const char* reason,
                       std::optional<int32_t> first = std::nullopt) {
  write_command_outcome(w, CommandOutcome::Fail, command, reason, first);
}

}  // namespace orvane
