#include "engine/runtime/answer_room.h"

#include <algorithm>

#include "engine/runtime/notify_fan_out.h"
#include "engine/runtime/packet_walk.h"
#include "engine/services/ring.h"
#include "engine/services/shared_segment_layout.h"
#include "osc/src/osc/wire_format.h"
#include "osc/src/osc/wire_predicates.h"
#include "server/command_library.h"
#include "server/commands/buffer_commands.h"
#include "server/commands/bus_commands.h"
#include "server/commands/command_args.h"
#include "server/commands/group_commands.h"
#include "server/commands/synth_commands.h"
#include "server/osc_arg_reader.h"

namespace orvane {
namespace {

// How a command's data answer grows with its request.
enum class AnswerForm {
  Counted,  // a value per count asked: (start, count) pairs after `leading` arguments
  Echoed,   // a few words per word asked
  Whole,    // as large as a handler's reply may be
};

struct AnswerRow {
  CmdFunc command;
  AnswerForm form;
  int32_t leading;  // Counted: arguments before the pairs
};

constexpr AnswerRow kDataAnswers[] = {
    {Cmd_b_getn, AnswerForm::Counted, 1}, {Cmd_c_getn, AnswerForm::Counted, 0},    {Cmd_s_getn, AnswerForm::Counted, 1},
    {Cmd_b_get, AnswerForm::Echoed, 0},   {Cmd_c_get, AnswerForm::Echoed, 0},      {Cmd_s_get, AnswerForm::Echoed, 0},
    {Cmd_b_query, AnswerForm::Echoed, 0}, {Cmd_g_queryTree, AnswerForm::Whole, 0},
};

// An echoed answer's bytes per request byte: "b_query" answers four words
// (and four tags) for each buffer number (a word and a tag).
constexpr uint64_t kEchoFactor = 4;
// A counted value: the float and its type tag.
constexpr uint64_t kBytesPerCountedValue = 5;
// What a data answer adds to its values and echoes: address, tag words.
constexpr uint64_t kAnswerFrameBytes = 64;

// A message's command (none when its address names none) and its arguments.
struct Request {
  const HX_LibCmd* command = nullptr;
  OscArgReader args;
};

Request request_of(const uint8_t* message, uint32_t length) {
  Request request;
  uint64_t addressBytes = 4;
  if (message[0] == 0) {
    request.command = CommandLibrary_FindByNumber(message[3]);
  } else {
    const int64_t address = osc_codec::address_length(message, length);
    if (address < 0) return request;
    addressBytes = osc_codec::padded4(static_cast<uint64_t>(address) + 1);
    if (addressBytes > length) return request;
    request.command =
        CommandLibrary_FindByName(reinterpret_cast<const char*>(message), static_cast<int32_t>(addressBytes));
  }
  request.args.init(reinterpret_cast<const char*>(message + addressBytes), static_cast<int32_t>(length - addressBytes));
  return request;
}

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

// The largest answer of one message, its OSC bytes.
uint64_t message_answer_bytes(const uint8_t* message, uint32_t length) {
  const uint64_t status = kReplyBufferBytes;
  Request request = request_of(message, length);
  if (!request.command) return status;
  for (const AnswerRow& row : kDataAnswers) {
    if (row.command != request.command->mFunc) continue;
    uint64_t data = kHandlerReplyMaxBytes;
    if (row.form == AnswerForm::Counted)
      data = kBytesPerCountedValue * counted_values(request.args, row.leading) + length + kAnswerFrameBytes;
    else if (row.form == AnswerForm::Echoed)
      data = kEchoFactor * length + kAnswerFrameBytes;
    return std::max(status, std::min<uint64_t>(data, kHandlerReplyMaxBytes));
  }
  return status;
}

uint64_t record_bytes(uint64_t answer) { return osc_codec::padded4(kEgressRingHeaderBytes + answer); }

}  // namespace

uint64_t answer_room_needed(const uint8_t* packet, uint32_t length) {
  uint64_t total = 0;
  uint64_t largest = 0;
  for_each_message(packet, length, [&](const uint8_t* message, uint32_t size) {
    const uint64_t record = record_bytes(message_answer_bytes(message, size));
    total += record;
    largest = std::max(largest, record);
  });
  // A record that does not fit before the ring's end starts again at its
  // beginning, and what it leaves at the end is lost to the others: once at
  // most while the answers take less than the whole ring.
  return total + largest;
}

bool out_ring_room_for(const uint8_t* packet, uint32_t length) {
  const uint32_t free = engine_out_ring_free_bytes();
  // Before bring-up (no ring) or with the ring empty, nothing would be gained
  // by waiting.
  if (free == 0 || free == kOutRingSize) return true;
  // One byte of the ring always stays free.
  if (answer_room_needed(packet, length) <= uint64_t{free} - 1) return true;
  notify_fan_out_yield_to_commands();
  return false;
}

}  // namespace orvane
