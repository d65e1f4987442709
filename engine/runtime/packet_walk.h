// Every message a packet will have performed, for the looks the IN reader
// takes at a packet before it runs it (the buffer memory it will need, the
// room its answers will take): the messages of a bundle, nested bundles
// included, and the completion message a message carries as its last
// argument (a blob), each visited in turn. Bundles and completion messages
// are looked into down to kPacketWalkDepth levels together; every size is
// checked against the bytes given, so a hostile packet is walked safely and
// the walk always ends.
//
//   for_each_message(packet, length, [&](const uint8_t* message, uint32_t size) { ... });
#pragma once

#include <cstdint>

#include "osc/src/osc/wire_format.h"
#include "osc/src/osc/wire_predicates.h"
#include "server/osc_arg_reader.h"

namespace orvane {

inline constexpr int32_t kPacketWalkDepth = 8;

template <class Visit>
void for_each_message(const uint8_t* packet, uint32_t length, Visit&& visit, int32_t depth = 0);

// The completion message of a message: its last argument, when that is a blob.
template <class Visit>
void for_each_completion_message(const uint8_t* message, uint32_t length, Visit&& visit, int32_t depth) {
  const int64_t address = osc_codec::address_length(message, length);
  if (address < 0) return;
  const uint64_t addressBytes = osc_codec::padded4(static_cast<uint64_t>(address) + 1);
  if (addressBytes >= length) return;
  OscArgReader args(reinterpret_cast<const char*>(message + addressBytes), static_cast<int32_t>(length - addressBytes));
  if (!args.hasTypeTags()) return;
  const char* blob = nullptr;
  int64_t blobSize = 0;
  // Every turn steps over one argument or ends them.
  while (args.nextTag() != '\0') {
    blob = args.nextTag() == 'b' ? args.blobData() : nullptr;
    blobSize = blob ? args.blobSize() : 0;
    args.skip();
  }
  if (blob && blobSize > 0)
    for_each_message(reinterpret_cast<const uint8_t*>(blob), static_cast<uint32_t>(blobSize), visit, depth + 1);
}

template <class Visit>
void for_each_message(const uint8_t* packet, uint32_t length, Visit&& visit, int32_t depth) {
  if (!packet || depth >= kPacketWalkDepth) return;
  if (osc_codec::begins_with_bundle_tag(packet, length)) {
    if (length < osc_codec::kBundleHeaderBytes) return;
    uint32_t at = osc_codec::kBundleHeaderBytes;
    // Every turn steps over at least the size word.
    while (length - at >= 4) {
      const uint32_t elementSize = osc_codec::read_be32(packet + at);
      at += 4;
      if (elementSize > length - at) return;
      for_each_message(packet + at, elementSize, visit, depth + 1);
      at += elementSize;
    }
    return;
  }
  if (length > INT32_MAX || length < 4) return;
  visit(packet, length);
  for_each_completion_message(packet, length, visit, depth);
}

}  // namespace orvane
