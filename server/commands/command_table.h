// The numbered table of server commands, and what each command's row says
// of it besides its names and handler: the most it may answer its client and
// the buffers it names. Whoever must know that of a message before it runs
// (the engine, weighing the room in the OUT ring for a packet's answers and
// keeping the commands on one buffer in order while a load runs) asks the
// table, so that a command cannot be added without saying both.
#pragma once

#include <cstdint>

#include "server/command_library.h"

namespace orvane {

struct World;
struct ReplyRoute;

// How large a command's one answer may grow. What its completion message
// answers is that message's own.
enum class AnswerForm {
  // A "/done", "/synced" or a short report of numbers, or a "/fail" of a
  // fixed text: at most kShortAnswerBytes and what it echoes of its request.
  // A command that answers only when it fails ("n_set") is one of them.
  Short,
  // A "/done" or "/fail" whose text comes from elsewhere (a file, a
  // definition, a plug-in): a whole reply buffer (kReplyBufferBytes).
  Status,
  // A value per count asked: (start, count) pairs after `leading` arguments.
  Counted,
  // A few words per word asked.
  Echoed,
  // As large as a handler's reply may be.
  Whole,
};

// Every short answer fits this with its record header: a "/fail" naming the
// command (36 bytes at most) with an error text (kErrorTextBytes), a
// "/status.reply" or "/version.reply" (built in 128 bytes), or the two short
// "/fail"s of a command that answers its own failure and then fails.
inline constexpr uint64_t kShortAnswerBytes = 256;

struct AnswerBound {
  AnswerForm form;
  int32_t leading = 0;  // Counted: arguments before the pairs

  friend constexpr bool operator==(const AnswerBound&, const AnswerBound&) = default;
};

// How a command names buffers.
enum class BufferNames {
  None,              // it names none, so it never waits for a load
  First,             // its first argument
  Every,             // every argument ("b_query")
  FirstAndCopyFrom,  // its first argument, and the source of the "copy" generator
  Load,              // its first argument, loaded in the background
  AfterEarlier,      // none, but after every earlier waiting packet of its client ("sync")
};

// What the engine must know of a command before it runs. Both parts are
// required of every row.
struct CommandFacts {
  constexpr CommandFacts(AnswerBound answerBound, BufferNames bufferNames)
      : answer(answerBound), buffers(bufferNames) {}

  AnswerBound answer;
  BufferNames buffers;

  friend constexpr bool operator==(const CommandFacts&, const CommandFacts&) = default;
};

// Enters every server command into the command library under "/" + name, the
// bare name and its number (0 to 67; 13 is never used). Called once by
// PluginRegistry_Init after the library exists; later calls do nothing.
void Commands_RegisterAll();

// The facts of the command a library entry runs; none for an entry that no
// row of the table registered. Any thread; reads only the constant table.
const CommandFacts* CommandTable_FactsOf(const HX_LibCmd* command);

// The handler of "none" and "clearSched": succeeds and does nothing.
int32_t Cmd_none(World* world, int32_t size, const char* args, const ReplyRoute* route);

}  // namespace orvane
