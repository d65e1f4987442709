#include "engine/runtime/answer_parts.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "engine/runtime/answer_room.h"
#include "engine/runtime/packet_facts.h"
#include "engine/runtime/router.h"
#include "engine/services/ring.h"
#include "engine/services/shared_segment_layout.h"
#include "osc/src/osc/wire_format.h"
#include "osc/src/osc/wire_predicates.h"
#include "server/command_library.h"
#include "server/packet_walk.h"
#include "server/reply_route.h"

namespace orvane {
void AnswerParts::cut(const uint8_t* packet, uint32_t length) {
  cut(packet, length, PacketFacts::read(packet, length));
}

void AnswerParts::cut(const uint8_t* packet, uint32_t length, const PacketFacts& facts) {
  mParts.clear();
  mBytes.clear();
  constexpr uint32_t head = osc_codec::kBundleHeaderBytes;
  if (!facts.bundle || facts.answerBound <= OutRingRoom::kPartAnswerBytes || facts.mayStartALoad) {
    mParts.emplace_back(packet, length);
    return;
  }
  // The elements the performer performs, each with the most it may answer
  // alone (what an element's own bound counts for a wrap makes their sum a
  // bound of a part's answers from above).
  struct Element {
    uint32_t at;
    uint32_t size;
    uint64_t answers;
  };
  std::vector<Element> elements;
  bool alonePassesTheRing = false;
  const BundleEnd end = for_each_bundle_element(packet, length, [&](const uint8_t* element, uint32_t size) {
    const uint64_t answers = answer_room_needed(element, size, PerformedBy::World);
    alonePassesTheRing = alonePassesTheRing || answers > OutRingRoom::kPartAnswerBytes;
    elements.push_back({static_cast<uint32_t>(element - packet), size, answers});
  });
  // An element that may answer more than the ring alone cannot be cut from
  // its bundle: the bundle stays whole, to be refused whole before anything
  // of it runs.
  if (alonePassesTheRing || elements.empty()) {
    mParts.emplace_back(packet, length);
    return;
  }
  // Where each part starts in mBytes; spans are made once mBytes no longer
  // grows.
  std::vector<size_t> starts;
  uint64_t answers = 0;
  for (const Element& e : elements) {
    if (starts.empty() || answers + e.answers > OutRingRoom::kPartAnswerBytes) {
      starts.push_back(mBytes.size());
      mBytes.insert(mBytes.end(), packet, packet + head);
      answers = 0;
    }
    mBytes.insert(mBytes.end(), packet + e.at - 4, packet + e.at + e.size);
    answers += e.answers;
  }
  switch (end) {
    case BundleEnd::AtItsEnd: break;
    case BundleEnd::BadSize: {
      // The last part keeps what follows: its performer stops there with the
      // line it says for the bundle.
      const Element& last = elements.back();
      mBytes.insert(mBytes.end(), packet + last.at + last.size, packet + length);
      break;
    }
    case BundleEnd::AtTheLimit: {
      // What lies past the performed elements is answered by the performer
      // ("/fail" for what waits for an answer) after the rest has run: last
      // parts put it past the limit again, each behind as many "/none"
      // (command 0, which does nothing) as the limit performs, and each with
      // as many of those elements as its answers fit beside what the "/none"s
      // are weighed to answer. A bundle of a thousand "/sync"s has more such
      // "/fail"s than one part holds.
      constexpr uint8_t kNone[8] = {0, 0, 0, 4, 0, 0, 0, 0};
      std::vector<uint8_t> pastTheLimit(packet, packet + head);
      for (int32_t i = 0; i < kMaxBundleElements; ++i)
        pastTheLimit.insert(pastTheLimit.end(), kNone, kNone + sizeof kNone);
      const uint64_t noneAnswers =
          answer_room_needed(pastTheLimit.data(), static_cast<uint32_t>(pastTheLimit.size()), PerformedBy::World);
      const Element& last = elements.back();
      const uint8_t* rest = packet + last.at + last.size;
      bool opened = false;
      for_each_bundle_element_past_the_limit(packet, length, [&](const uint8_t* element, uint32_t size) {
        const uint64_t failAnswers = past_limit_answer_room_needed(element, size);
        if (!opened || answers + failAnswers > OutRingRoom::kPartAnswerBytes) {
          starts.push_back(mBytes.size());
          mBytes.insert(mBytes.end(), pastTheLimit.begin(), pastTheLimit.end());
          answers = noneAnswers;
          opened = true;
        }
        mBytes.insert(mBytes.end(), element - 4, element + size);
        answers += failAnswers;
        rest = element + size;
      });
      if (!opened) {
        starts.push_back(mBytes.size());
        mBytes.insert(mBytes.end(), pastTheLimit.begin(), pastTheLimit.end());
      }
      // What follows the last whole element (a size that is wrong) goes with
      // the last part: its performer stops there, as it would.
      mBytes.insert(mBytes.end(), rest, packet + length);
      break;
    }
  }
  starts.push_back(mBytes.size());
  for (size_t i = 0; i + 1 < starts.size(); ++i)
    mParts.emplace_back(mBytes.data() + starts[i], starts[i + 1] - starts[i]);
}

bool write_in_ring_in_parts(const uint8_t* packet, uint32_t length, uint32_t sourceId, uint32_t* lastSequence,
                            const std::atomic<bool>* stop, PacketCame came, InRingClaim* claim) {
  thread_local AnswerParts parts;
  parts.cut(packet, length);
  return write_in_ring_all(parts.parts(), sourceId, lastSequence, stop, came, claim);
}

bool refuse_beyond_answer_room(const uint8_t* packet, uint32_t length, uint32_t sourceId) {
  const uint64_t needed = answer_room_needed(packet, length);
  if (needed <= OutRingRoom::kEmptyRingAnswerBytes) return false;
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
