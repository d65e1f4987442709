/*
 * Holds routes in a fixed array that add only appends to, and scans it linearly for each addressed
 * packet. answerBytes and answerOwed resolve a message through lookup too, so the route they
 * question is the one lookup names for it.
 */
#include "engine/runtime/prefix_route_table.h"

#include <cstring>

#include "osc/src/osc/wire_predicates.h"

namespace orvane {

bool PrefixRouteTable::add(const char* prefix, RouteHandler handler, void* context, RouteRoom room,
                           RouteAnswers answers) {
  if (!prefix || mCount >= kPrefixRouteCapacity) return false;
  // The count stops at 64, so text of 64 bytes or more is refused rather than cut, and a stored
  // prefix keeps a closing zero.
  const size_t n = strnlen(prefix, kPrefixMaxBytes);
  if (n < 1 || n >= kPrefixMaxBytes) return false;
  PrefixRoute& r = mRoutes[mCount];
  std::memset(r.prefix, 0, sizeof r.prefix);
  std::memcpy(r.prefix, prefix, n);
  r.length = n;
  r.handler = handler;
  r.context = context;
  r.room = room;
  r.answers = answers;
  ++mCount;
  return true;
}

void PrefixRouteTable::setDefault(RouteHandler handler, void* context) {
  mDefaultHandler = handler;
  mDefaultContext = context;
}

bool PrefixRouteTable::lookup(const uint8_t* packet, uint32_t length, RouteTarget* target) const {
  if (!packet || length < 4) return false;
  // Tested before the '/' check, which would turn a bundle away because its tag starts with '#'.
  if (osc_codec::begins_with_bundle_tag(packet, length)) {
    *target = RouteTarget{mDefaultHandler, mDefaultContext};
    return true;
  }
  if (packet[0] != '/') return false;
  const int64_t n = osc_codec::address_length(packet, length);
  if (n < 0) return false;
  const PrefixRoute* best = nullptr;
  uint64_t bestLength = 0;
  for (uint64_t i = 0; i < mCount; ++i) {
    const PrefixRoute& r = mRoutes[i];
    // An entry without a closing '/' names one address, matched whole: a
    // mistyped "/sched/flushall" is no flush.
    const bool whole = r.prefix[r.length - 1] != '/';
    // The strict comparison keeps the earlier of equal lengths, and the length tests keep memcmp
    // inside the address. For "/sched/flushall" (15 bytes), "/sched/flush" (12, whole) fails while
    // "/sched/" (7) matches.
    if (r.length > bestLength &&
        (whole ? r.length == static_cast<uint64_t>(n) : r.length <= static_cast<uint64_t>(n)) &&
        std::memcmp(packet, r.prefix, r.length) == 0) {
      best = &r;
      bestLength = r.length;
    }
  }
  *target = best ? RouteTarget{best->handler, best->context, best->room, best->answers}
                 : RouteTarget{mDefaultHandler, mDefaultContext};
  return true;
}

std::optional<uint32_t> PrefixRouteTable::answerBytes(const uint8_t* message, uint32_t length) const {
  RouteTarget target;
  // lookup succeeds even for a route without a handler, so the handler is tested too.
  if (!message || length <= 3 || !lookup(message, length, &target) || !target.handler || !target.answers.bytes)
    return std::nullopt;
  return target.answers.bytes(target.answers.context, message, length);
}

bool PrefixRouteTable::answerOwed(const uint8_t* message, uint32_t length) const {
  RouteTarget target;
  if (!message || length <= 3 || !lookup(message, length, &target) || !target.handler || !target.answers.owed)
    return false;
  return target.answers.owed(target.answers.context, message, length);
}

}  // namespace orvane
