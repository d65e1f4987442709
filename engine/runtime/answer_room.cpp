#include "engine/runtime/answer_room.h"

#include <algorithm>
#include <optional>

#include "engine/runtime/rt_route_table.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring.h"
#include "engine/services/shared_segment_layout.h"
#include "server/command_library.h"
#include "server/commands/command_args.h"
#include "server/commands/command_table.h"
#include "server/osc_arg_reader.h"
#include "server/packet_walk.h"

namespace orvane {
namespace {

// An echoed answer's bytes per request byte: "b_query" answers four words
// (and four tags) for each buffer number (a word and a tag).
constexpr uint64_t kEchoFactor = 4;
// A counted value: the float and its type tag.
constexpr uint64_t kBytesPerCountedValue = 5;
// What a data answer adds to its values and echoes: address, tag words.
constexpr uint64_t kAnswerFrameBytes = 64;

// The values a counted request asks for: the second of each pair after the
// leading arguments (enough of them to fill the largest reply, at most).
uint64_t counted_values(OscArgReader& args, int32_t leading) {
  constexpr auto kEnough = static_cast<uint64_t>(kHandlerReplyMaxBytes);
  for (int32_t i = 0; i < leading && !args.atEnd(); ++i) args.skip();
  uint64_t values = 0;
  // Every turn steps over two arguments or ends them.
  while (!args.atEnd() && values < kEnough) {
    args.skip();
    const int32_t count = args.nextInt(0);
    if (count > 0) values += static_cast<uint64_t>(count);
  }
  return values;
}

// The largest answer of one message, its OSC bytes, as its command's row in
// the command table bounds it; for one the router hands on (routed: outside
// every bundle) to one of the engine's own routes, what the route says (0:
// it answers nothing). A message no command or route bounds is given a
// status answer's room.
uint64_t message_answer_bytes(const uint8_t* message, uint32_t length, bool routed) {
  constexpr uint64_t kStatus = kReplyBufferBytes;
  if (routed)
    if (const PrefixRouteTable* table = engine_rt_route_table())
      if (const std::optional<uint32_t> answers = table->answerBytes(message, length)) return *answers;
  const MessageCommand found = CommandLibrary_FindForMessage(message, length);
  const CommandFacts* facts = found.facts;
  if (!facts) return kStatus;
  // A short answer, or a "/fail" of a fixed text with what it echoes of the
  // request; a data answer may be that "/fail" instead.
  const uint64_t shortAnswer = kShortAnswerBytes + length;
  uint64_t data = kHandlerReplyMaxBytes;
  switch (facts->answer.form) {
    case AnswerForm::Short: return shortAnswer;
    case AnswerForm::Status: return kStatus;
    case AnswerForm::Counted: {
      OscArgReader args = found.arguments();
      data = kBytesPerCountedValue * counted_values(args, facts->answer.leading) + length + kAnswerFrameBytes;
      break;
    }
    case AnswerForm::Echoed: data = kEchoFactor * length + kAnswerFrameBytes; break;
    case AnswerForm::Whole: break;
  }
  return std::max(shortAnswer, std::min<uint64_t>(data, kHandlerReplyMaxBytes));
}

uint64_t past_limit_answer_bytes(const uint8_t* message, uint32_t length) {
  const CommandFacts* facts = CommandLibrary_FindForMessage(message, length).facts;
  return facts && facts->answered == Answered::Always ? kShortAnswerBytes + length : 0;
}

// Audio thread, but for the counts of lost replies read by host threads.
OutRingRoom gRoom;

uint32_t current_block() {
  const EngineMetrics* m = engine_metrics();
  return m ? m->blocksProcessed.load(std::memory_order_relaxed) : 0;
}

uint64_t record_bytes(uint64_t answer) { return ring_record_bytes(kEgressRingHeaderBytes + answer); }

// The records of the answers of messages, as a walk shows them, and what
// they may take in the ring.
class AnswerRecords {
 public:
  explicit AnswerRecords(PerformedBy by) : mBy(by) {}

  void operator()(const uint8_t* message, uint32_t size, PacketLevel level) {
    const bool routed = mBy == PerformedBy::Router && level.bundle < 0 && level.completion == 0;
    // What lies past a bundle's element limit answers at most its short
    // "/fail" (when its sender waits for an answer).
    const uint64_t answer =
        level.pastLimit ? past_limit_answer_bytes(message, size) : message_answer_bytes(message, size, routed);
    if (answer == 0) return;
    const uint64_t record = record_bytes(answer);
    mTotal += record;
    mLargest = std::max(mLargest, record);
  }

  uint64_t needed(PacketDepth depth) const {
    // A record that does not fit before the ring's end starts again at its
    // beginning, and what it leaves at the end is lost to the others: once
    // at most while the answers take less than the whole ring.
    const uint64_t needed = mTotal + mLargest;
    // What lies deeper than it is performed answers nothing, but a packet
    // that holds it is not weighed further: it is given what an empty ring
    // holds, so that it runs alone once the ring is empty (and is refused
    // only when what it performs may answer more).
    if (depth == PacketDepth::Deeper) return std::max<uint64_t>(needed, kOutRingSize - 1);
    return needed;
  }

 private:
  PerformedBy mBy;
  uint64_t mTotal = 0;
  uint64_t mLargest = 0;
};

}  // namespace

uint64_t answer_room_needed(const uint8_t* packet, uint32_t length, PerformedBy by) {
  AnswerRecords records(by);
  return records.needed(for_each_message(packet, length, records));
}

uint64_t past_limit_answer_room_needed(const uint8_t* element, uint32_t size) {
  AnswerRecords records(PerformedBy::World);
  return records.needed(for_each_message_past_the_limit(element, size, records));
}

uint64_t load_return_room_needed(const uint8_t* completion, uint32_t size) {
  constexpr char kLoadName[16] = "/b_allocRead";
  const CommandFacts* facts = CommandTable_FactsOf(CommandLibrary_FindByName(kLoadName, sizeof kLoadName));
  const LaterAnswerBound later = facts ? facts->later : LaterAnswerBound{};
  const uint64_t answers = later.answers * (kEgressRingHeaderBytes + kShortAnswerBytes + later.reasonBytes);
  return answers + (completion ? answer_room_needed(completion, size, PerformedBy::World) : 0);
}

bool OutRingRoom::admits(const uint8_t* packet, uint32_t length, uint64_t keptBack) {
  const uint32_t free = engine_out_ring_free_bytes();
  // Before bring-up (no ring) or with the ring empty, nothing would be gained
  // by waiting.
  if (free == 0 || free == kOutRingSize) return true;
  return admits(free, answer_room_needed(packet, length), keptBack);
}

bool OutRingRoom::admits(uint64_t answerBytes) {
  const uint32_t free = engine_out_ring_free_bytes();
  if (free == 0 || free == kOutRingSize) return true;
  return admits(free, answerBytes, 0);
}

bool OutRingRoom::admits(uint32_t free, uint64_t answerBytes, uint64_t keptBack) {
  // What writes nothing into the ring takes nothing from anyone.
  if (answerBytes == 0) return true;
  // One byte of the ring always stays free.
  if (answerBytes <= uint64_t{free} - 1 && keptBack <= uint64_t{free} - 1 - answerBytes) return true;
  mCommandWaitedAfter.store(current_block() + 1, std::memory_order_relaxed);
  return false;
}

uint32_t OutRingRoom::used() { return kOutRingSize - engine_out_ring_free_bytes(); }

uint64_t OutRingRoom::boundOfOffered(const uint8_t* packet, uint32_t length) {
  return std::min<uint64_t>(answer_room_needed(packet, length), kOutRingSize);
}

bool OutRingRoom::commandWaits() const {
  const uint32_t after = mCommandWaitedAfter.load(std::memory_order_relaxed);
  return after != 0 && current_block() - (after - 1) <= 1;
}

uint64_t OutRingRoom::notificationAllowance() const {
  if (commandWaits()) return 0;
  const uint32_t inUse = used();
  return inUse >= kNotificationShareBytes ? 0 : kNotificationShareBytes - inUse;
}

void OutRingRoom::replyLost(uint32_t clientId) {
  mRepliesLost.fetch_add(1, std::memory_order_relaxed);
  if (clientId == 0) return;
  for (CountedClient& c : mCounted)
    if (c.id.load(std::memory_order_relaxed) == clientId) c.lost.fetch_add(1, std::memory_order_relaxed);
}

bool OutRingRoom::countRepliesLostOf(uint32_t clientId) {
  if (clientId == 0) return false;
  for (CountedClient& c : mCounted) {
    uint32_t id = c.id.load(std::memory_order_relaxed);
    if (id == 0 && c.id.compare_exchange_strong(id, clientId, std::memory_order_relaxed)) return true;
    if (id == clientId) return true;
  }
  return false;
}

uint64_t OutRingRoom::repliesLostOf(uint32_t clientId) const {
  if (clientId == 0) return 0;
  for (const CountedClient& c : mCounted)
    if (c.id.load(std::memory_order_relaxed) == clientId) return c.lost.load(std::memory_order_relaxed);
  return 0;
}

OutRingRoom& engine_out_ring_room() { return gRoom; }

}  // namespace orvane
