// What a client is told of a command the engine never performed.
//
// A command dropped on the client's behalf (a cold switch discards what the
// old World did not perform) still owes its sender the answer it waits for: a command whose row
// in the command table says it always answers ("/sync", the buffer and
// definition commands, the queries) is answered "/fail" <command> <reason>,
// followed by its first argument when that is an int (the buffer, the sync
// id). Commands that never answer are dropped silently, as they would have
// been performed.
#pragma once

#include <cstdint>
#include <optional>

namespace orvane {

// Which messages of a discarded packet are answered.
enum class DiscardAnswers {
  // Those a client waits for an answer to (the rule above): what was
  // dropped on the client's behalf.
  Owed,
  // Every one: what the engine refused to take (a full scheduler), so that
  // a client that timed a note's end, which answers nothing, learns that it
  // will not come. A message no command takes is named by its address.
  Every,
};

// A discarded message's "/fail": the command's name (or the address) with
// its slash and the int it echoes.
struct DiscardedCommand {
  char name[64] = "/";
  std::optional<int32_t> first;
};

// The answer a discarded message owes; empty when it owes none (Owed: its
// command answers nothing or no command takes it; Every: it has neither a
// command nor an address).
std::optional<DiscardedCommand> discarded_command(const uint8_t* message, uint32_t length,
                                                  DiscardAnswers which = DiscardAnswers::Owed);

// Audio thread: answers, through the OUT ring, every message of a packet the
// engine refused (a "/schedule"'s inner packet, bundles as deep as the World
// performs them), as DiscardAnswers::Every names it. Allocates nothing.
void answer_discarded_packet(const uint8_t* packet, uint32_t length, uint32_t sourceId, const char* reason);

}  // namespace orvane
