// What the engine must know of a server command before it runs it, besides
// its names and handler: the most it may answer its client, the buffers it
// names, whether its sender always waits for an answer, and the sample
// memory it will ask for. Each command's row in the command table
// (server/commands/command_table.cpp) says them, and the library entries the
// row registers carry them (server/command_library.h), so that a command
// cannot be added without saying the first three, every entry of a command
// says the same, and nobody decides by a command's name what it does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

struct OscArgReader;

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

// What a command answers later, when the work it started in the background
// comes back (a load), besides what its completion message answers then:
// that many short answers, each with a reason text of up to reasonBytes.
// None for a command that answers only at once.
struct LaterAnswerBound {
  uint32_t answers = 0;
  uint32_t reasonBytes = 0;

  friend constexpr bool operator==(const LaterAnswerBound&, const LaterAnswerBound&) = default;
};

// How a command names buffers.
enum class BufferNames {
  None,                     // it names none, so it never waits for a load
  First,                    // its first argument
  Every,                    // every argument ("b_query")
  FirstAndGeneratorSource,  // its first argument, and the buffer its generator reads ("copy"'s source)
  Load,                     // its first argument, loaded in the background
  AfterEarlier,             // none, but after every earlier waiting packet of its client ("sync")
};

// When a command answers its sender.
enum class Answered {
  // Always: "/done", "/synced" or a reply of its own, or "/fail". Its sender
  // waits for that answer, so a message of it that is thrown away unperformed
  // (by a cold switch) is answered "/fail" in its place.
  Always,
  // Only when it fails ("n_set", "s_new"), or as a plug-in's command decides:
  // its sender waits for nothing.
  OnFailure,
};

// Bytes of sample memory a message of the command will ask the engine heap
// for, read from its arguments (from the first); 0 for a shape the command
// refuses. The engine has large memory mapped before such a message runs
// (engine/runtime/buffer_memory_lookahead.h). Any thread; reads only the
// arguments.
using MemoryAhead = size_t (*)(OscArgReader& args);

// What the engine must know of a command before it runs. The first three
// parts are required of every row; the later answer only a command that
// answers again when its background work comes back has, and the memory to
// prepare ahead only the few commands that take large memory on the audio
// thread give ("b_alloc"), as a function of their arguments.
struct CommandFacts {
  constexpr CommandFacts(AnswerBound answerBound, BufferNames bufferNames, Answered whenAnswered,
                         LaterAnswerBound laterBound = {}, MemoryAhead memoryAheadOf = nullptr)
      : answer(answerBound),
        buffers(bufferNames),
        answered(whenAnswered),
        later(laterBound),
        memoryAhead(memoryAheadOf) {}

  AnswerBound answer;
  BufferNames buffers;
  Answered answered;
  LaterAnswerBound later;
  // None for a command that asks for no sample memory before it runs.
  MemoryAhead memoryAhead;

  friend constexpr bool operator==(const CommandFacts&, const CommandFacts&) = default;
};

}  // namespace orvane
