// Every message a packet will have performed, walked as the performer walks
// it (server/perform_osc.cpp), for the looks the engine takes at a packet
// before it runs it or instead of running it: the room its answers will take
// in the OUT ring, the buffers it touches, the buffer memory it will need,
// the answers a cold switch owes for it.
//
// A packet is a message or a bundle; a bundle holds messages and bundles, and
// a message may carry a completion message (its last argument, a blob: a
// message or a bundle) that its command performs. The walk visits each
// message in the order it is performed, a message before what its completion
// message holds, with the level it lies at, and opens bundles and completion
// messages as deep as the performer performs them: bundles kMaxBundleDepth
// below the top one (counted afresh inside each completion message, as the
// performer counts them), completion messages kMaxCompletionDepth inside one
// another. The performer skips what lies deeper with a log line; the walk
// says that it met such a level (PacketDepth::Deeper), and every caller
// takes the answer that is safe for what it cannot see. The walk also keeps
// to the performer's other limits: kMaxBundleElements elements of a bundle
// (a visitor that takes the level is also shown the messages past it,
// marked, since the performer answers those that wait for an answer),
// kMaxOscPacketBytes a message or bundle, and no element past one whose size
// is wrong. Every size is checked against the bytes given, so a hostile
// packet is walked safely and the walk always ends. The elements of a
// bundle are found by one loop, which for_each_bundle_element (and
// for_each_bundle_element_past_the_limit) also offers to what cuts a bundle
// between its elements.
//
//   if (for_each_message(packet, length, [&](const uint8_t* message, uint32_t size, PacketLevel level) { ... }) ==
//       PacketDepth::Deeper) { ... }
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "osc/src/osc/wire_format.h"
#include "osc/src/osc/wire_predicates.h"
#include "server/osc_arg_reader.h"
#include "server/perform_osc.h"

namespace orvane {

// Where a message lies in its packet.
struct PacketLevel {
  // The depth of the bundle it lies in, as the performer numbers it: 0 for
  // the top bundle of the packet or of a completion message, -1 for a
  // message outside every bundle.
  int32_t bundle = -1;
  // Completion messages it lies in: 0 for a message of the packet itself.
  int32_t completion = 0;
  // It lies past the element limit of a bundle it is in: the performer does
  // not perform it, and answers it "/fail" when its sender waits for an
  // answer. Only visitors that take the level are shown such messages.
  bool pastLimit = false;
};

// Whether a walk saw every level the packet holds.
enum class PacketDepth {
  Within,
  // Bundles or completion messages lie deeper than the performer performs:
  // not looked into.
  Deeper,
};

// How the performer's loop over a bundle's elements ends: after the last,
// at the element limit (the performer says so in a line), or at an element
// whose size is wrong (so does it; nothing from there on is performed).
enum class BundleEnd { AtItsEnd, AtTheLimit, BadSize };

// What the walk opens: the cold switch throws a command away with its
// completion message, so it looks only into bundles.
enum class PacketWalkInto { BundlesAndCompletions, Bundles };

namespace packet_walk_detail {

// How a piece of bytes came to be walked: the packet as the router hands it
// to the World, an element of a bundle, or a completion message. Each tells a
// bundle from a message as the performer does there.
enum class Part { Packet, Element, Completion };

inline bool is_bundle(const uint8_t* bytes, uint32_t length, Part part) {
  switch (part) {
    case Part::Packet: return osc_codec::begins_with_bundle_name(bytes, length, osc_codec::kBundleHeaderBytes);
    case Part::Element: return osc_codec::begins_with_bundle_name(bytes, length, 8);
    case Part::Completion: return length >= osc_codec::kBundleHeaderBytes && std::memcmp(bytes, "#bun", 4) == 0;
  }
  return false;
}

// The elements of one bundle that the performer performs, in order: at most
// kMaxBundleElements of them, and none from the first whose size is wrong.
// Returns how the list ended.
template <class Visit>
BundleEnd bundle_elements(const uint8_t* bytes, uint32_t length, Visit&& visit) {
  if (length < osc_codec::kBundleHeaderBytes || length > static_cast<uint32_t>(kMaxOscPacketBytes))
    return BundleEnd::BadSize;
  uint32_t at = osc_codec::kBundleHeaderBytes;
  // Every turn steps over at least the size word.
  for (int32_t count = 0; count < kMaxBundleElements; ++count) {
    if (at == length) return BundleEnd::AtItsEnd;
    if (length - at < 4) return BundleEnd::BadSize;
    const uint32_t elementSize = osc_codec::read_be32(bytes + at);
    if (elementSize == 0 || elementSize > static_cast<uint32_t>(kMaxOscPacketBytes) || elementSize > length - at - 4)
      return BundleEnd::BadSize;
    visit(bytes + at + 4, elementSize);
    at += 4 + elementSize;
  }
  return BundleEnd::AtTheLimit;
}

// The elements of one bundle past the first kMaxBundleElements, in order,
// up to its end or the first whose size is wrong: those the performer does
// not perform.
template <class Visit>
void elements_past_the_limit(const uint8_t* bytes, uint32_t length, Visit&& visit) {
  int32_t count = 0;
  uint32_t at = osc_codec::kBundleHeaderBytes;
  // Every turn steps over at least the size word.
  while (at < length && length - at >= 4) {
    const uint32_t elementSize = osc_codec::read_be32(bytes + at);
    if (elementSize == 0 || elementSize > static_cast<uint32_t>(kMaxOscPacketBytes) || elementSize > length - at - 4)
      return;
    if (count++ >= kMaxBundleElements) visit(bytes + at + 4, elementSize);
    at += 4 + elementSize;
  }
}

template <class Visit>
class Walk {
 public:
  Walk(Visit& visit, PacketWalkInto into) : mVisit(visit), mInto(into) {}

  void part(const uint8_t* bytes, uint32_t length, Part part, PacketLevel level) {
    if (!bytes) return;
    if (is_bundle(bytes, length, part)) {
      bundle(bytes, length,
             PacketLevel{part == Part::Element ? level.bundle + 1 : 0, level.completion, level.pastLimit});
      return;
    }
    message(bytes, length, level);
  }

  PacketDepth depth() const { return mDeeper ? PacketDepth::Deeper : PacketDepth::Within; }

 private:
  void bundle(const uint8_t* bytes, uint32_t length, PacketLevel level) {
    if (level.bundle > kMaxBundleDepth) {
      mDeeper = true;
      return;
    }
    const BundleEnd end = bundle_elements(
        bytes, length, [&](const uint8_t* element, uint32_t size) { part(element, size, Part::Element, level); });
    if constexpr (kShowsPastLimit) {
      if (end == BundleEnd::AtTheLimit) {
        PacketLevel past = level;
        past.pastLimit = true;
        elements_past_the_limit(
            bytes, length, [&](const uint8_t* element, uint32_t size) { part(element, size, Part::Element, past); });
      }
    }
  }

  void message(const uint8_t* bytes, uint32_t length, PacketLevel level) {
    if (length < 4 || length > static_cast<uint32_t>(kMaxOscPacketBytes)) return;
    if constexpr (kShowsPastLimit)
      mVisit(bytes, length, level);
    else
      mVisit(bytes, length);
    // What is not performed performs no completion message.
    if (mInto == PacketWalkInto::BundlesAndCompletions && !level.pastLimit) completionOf(bytes, length, level);
  }

  // A visitor that takes the level is shown the messages past a bundle's
  // element limit too.
  static constexpr bool kShowsPastLimit = std::is_invocable_v<Visit&, const uint8_t*, uint32_t, PacketLevel>;

  // The completion message of a message: its last argument, when that is a
  // blob.
  void completionOf(const uint8_t* message, uint32_t length, PacketLevel level) {
    uint64_t addressBytes = 4;
    if (message[0] != 0) {
      const int64_t address = osc_codec::address_length(message, length);
      if (address < 0) return;
      addressBytes = osc_codec::padded4(static_cast<uint64_t>(address) + 1);
    }
    if (addressBytes >= length) return;
    OscArgReader args(reinterpret_cast<const char*>(message + addressBytes),
                      static_cast<int32_t>(length - addressBytes));
    if (!args.hasTypeTags()) return;
    const char* blob = nullptr;
    int64_t blobSize = 0;
    // Every turn steps over one argument or ends them.
    while (args.nextTag() != '\0') {
      blob = args.nextTag() == 'b' ? args.blobData() : nullptr;
      blobSize = blob ? args.blobSize() : 0;
      args.skip();
    }
    if (!blob || blobSize <= 0) return;
    if (level.completion >= kMaxCompletionDepth) {
      mDeeper = true;
      return;
    }
    part(reinterpret_cast<const uint8_t*>(blob), static_cast<uint32_t>(blobSize), Part::Completion,
         PacketLevel{-1, level.completion + 1});
  }

  Visit& mVisit;
  PacketWalkInto mInto;
  bool mDeeper = false;
};

}  // namespace packet_walk_detail

// Visits every message of the packet (length bytes) that the performer
// performs, as visit(message, size, level) or visit(message, size), and
// tells whether the packet holds levels deeper than that.
template <class Visit>
PacketDepth for_each_message(const uint8_t* packet, uint32_t length, Visit&& visit,
                             PacketWalkInto into = PacketWalkInto::BundlesAndCompletions) {
  packet_walk_detail::Walk<std::remove_reference_t<Visit>> walk(visit, into);
  walk.part(packet, length, packet_walk_detail::Part::Packet, PacketLevel{});
  return walk.depth();
}

// Visits the elements of a bundle (the packet itself, as the router hands it
// to the World) that the performer performs, as visit(element, size), in
// order, and says how their list ended. For a packet that is no bundle it
// visits nothing and says BadSize.
template <class Visit>
BundleEnd for_each_bundle_element(const uint8_t* packet, uint32_t length, Visit&& visit) {
  if (!packet || !packet_walk_detail::is_bundle(packet, length, packet_walk_detail::Part::Packet))
    return BundleEnd::BadSize;
  return packet_walk_detail::bundle_elements(packet, length, visit);
}

// The elements of a bundle (the packet itself) past its first
// kMaxBundleElements, which the performer does not perform, as
// visit(element, size), in order, up to its end or the first whose size is
// wrong: for what cuts such a bundle and must put them past the limit again.
template <class Visit>
void for_each_bundle_element_past_the_limit(const uint8_t* packet, uint32_t length, Visit&& visit) {
  if (!packet || !packet_walk_detail::is_bundle(packet, length, packet_walk_detail::Part::Packet)) return;
  packet_walk_detail::elements_past_the_limit(packet, length, visit);
}

// The messages of one such element, each at the level the walk of its
// packet shows it (past the limit of the top bundle).
template <class Visit>
PacketDepth for_each_message_past_the_limit(const uint8_t* element, uint32_t size, Visit&& visit) {
  packet_walk_detail::Walk<std::remove_reference_t<Visit>> walk(visit, PacketWalkInto::BundlesAndCompletions);
  walk.part(element, size, packet_walk_detail::Part::Element, PacketLevel{0, 0, true});
  return walk.depth();
}

// The same for a completion message that its command performs on its own
// (a background load's, when the load is installed): its messages lie one
// completion message deep.
template <class Visit>
PacketDepth for_each_completion_message(const uint8_t* completion, uint32_t length, Visit&& visit) {
  packet_walk_detail::Walk<std::remove_reference_t<Visit>> walk(visit, PacketWalkInto::BundlesAndCompletions);
  walk.part(completion, length, packet_walk_detail::Part::Completion, PacketLevel{-1, 1});
  return walk.depth();
}

}  // namespace orvane
