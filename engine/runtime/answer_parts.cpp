#include "engine/runtime/answer_parts.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "engine/runtime/answer_room.h"
#include "engine/runtime/router.h"
#include "engine/services/ring.h"
#include "engine/services/shared_segment_layout.h"
#include "osc/src/osc/wire_format.h"
#include "osc/src/osc/wire_predicates.h"
#include "server/command_library.h"
#include "server/packet_walk.h"
#include "server/reply_route.h"

namespace orvane {
namespace {

// What the answers of one part may take: all of the OUT ring but the byte
// that always stays free.
constexpr uint64_t kPartAnswerBytes = kOutRingSize - 1;

// The most answer_room_needed may say of a packet that an empty OUT ring
// still holds whole. It counts the room a wrap may leave unused as the
// largest record, but a record that wraps leaves less than itself, at least
// 4 bytes less (records are padded to 4): one "g_queryTree", which may
// answer half the ring, runs when the ring is empty.
constexpr uint64_t kEmptyRingAnswerBytes = kPartAnswerBytes + 4;

// Whether performing the packet may start a background load
// ("b_allocRead"). What follows the load in the packet and uses its buffer
// waits for the load while the rest goes on (load_order.h) or, in the same
// packet, reads the file in place: cut into parts, the bundle's answers
// would come in another order. Such a bundle is not cut, nor one with levels
// deeper than the walk looks into, where a load may hide.
bool may_start_a_load(const uint8_t* packet, uint32_t length) {
  constexpr char kLoadName[16] = "/b_allocRead";
  const HX_LibCmd* load = CommandLibrary_FindByName(kLoadName, sizeof kLoadName);
  bool found = false;
  const PacketDepth depth = for_each_message(packet, length, [&](const uint8_t* message, uint32_t size) {
    found = found || (load && CommandLibrary_FindForMessage(message, size).command == load);
  });
  return found || depth == PacketDepth::Deeper;
}

}  // namespace

void AnswerParts::cut(const uint8_t* packet, uint32_t length) {
  mParts.clear();
  mBytes.clear();
  constexpr uint32_t head = osc_codec::kBundleHeaderBytes;
  if (!osc_codec::begins_with_bundle_name(packet, length, head) ||
      answer_room_needed(packet, length) <= kPartAnswerBytes || may_start_a_load(packet, length)) {
    mParts.emplace_back(packet, length);
    return;
  }
  // Where each part starts in mBytes, and its length; spans are made once
  // mBytes no longer grows.
  std::vector<std::pair<size_t, size_t>> spans;
  uint64_t answers = 0;
  uint32_t at = head;
  // Every turn steps over at least the size word.
  while (length - at >= 4) {
    const uint32_t size = osc_codec::read_be32(packet + at);
    if (size > length - at - 4) break;  // what is left is not an element: the last part keeps it
    // An element's own bound counts the room a wrap may leave for each, so
    // their sum bounds the part's answers from above.
    const uint64_t element = answer_room_needed(packet + at + 4, size);
    if (spans.empty() || answers + element > kPartAnswerBytes) {
      if (!spans.empty()) spans.back().second = mBytes.size() - spans.back().first;
      spans.emplace_back(mBytes.size(), 0);
      mBytes.insert(mBytes.end(), packet, packet + head);
      answers = 0;
    }
    mBytes.insert(mBytes.end(), packet + at, packet + at + 4 + size);
    answers += element;
    at += 4 + size;
  }
  if (spans.empty()) {
    mParts.emplace_back(packet, length);
    return;
  }
  mBytes.insert(mBytes.end(), packet + at, packet + length);
  spans.back().second = mBytes.size() - spans.back().first;
  for (const auto& [from, bytes] : spans) mParts.emplace_back(mBytes.data() + from, bytes);
}

bool write_in_ring_in_parts(const uint8_t* packet, uint32_t length, uint32_t sourceId, uint32_t* lastSequence,
                            const std::atomic<bool>* stop) {
  thread_local AnswerParts parts;
  parts.cut(packet, length);
  return write_in_ring_all(parts.parts(), sourceId, lastSequence, stop);
}

bool refuse_beyond_answer_room(const uint8_t* packet, uint32_t length, uint32_t sourceId) {
  const uint64_t needed = answer_room_needed(packet, length);
  if (needed <= kEmptyRingAnswerBytes) return false;
  char text[160];
  std::snprintf(text, sizeof text,
                "Its answers may take %" PRIu64
                " bytes, more than the reply ring holds (%u): nothing of it was performed.",
                needed, kOutRingSize);
  const ReplyRoute route = ReplyRoute_ForClient(reply_to_out_ring, sourceId);
  const bool bundle = osc_codec::begins_with_bundle_tag(packet, length);
  const bool named = !bundle && packet[0] == '/' && std::memchr(packet, 0, length) != nullptr;
  (void)Reply_SendFail(&route, named ? reinterpret_cast<const char*>(packet) : "#bundle", text);
  return true;
}

}  // namespace orvane
