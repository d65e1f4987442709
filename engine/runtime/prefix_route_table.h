// Routing of OSC packets by address prefix: the table type of both route
// tables of the engine, the real-time one read by the audio thread's router
// and the control one read by the gateway thread's dispatch.
//
// A lookup picks, among the registered prefixes that begin the packet's
// address, the longest; of equal lengths the one registered first. Prefixes
// match bytes, not path segments: "/orvane/" does not match "/orvane" nor
// "/orvanex". An entry that does not end in '/' ("/sched/flush") names one
// address and matches only that address whole, not "/sched/flushall". A
// bundle goes to the default handler. Packets without an
// address the table can read (under 4 bytes, first byte not '/', no
// terminating zero within the length) have no route.
//
// Tables are filled during boot, before the threads that read them start,
// and read without locks afterwards.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/runtime/ntp_time.h"

namespace orvane {

// What a route handler receives besides the packet. On the real-time side:
// the sender's client id, the packet's time (0 for an immediate packet), the
// start of the block that performs it (0 for an immediate packet), and the
// sequence number of the IN record the packet is performed as it is taken
// from (none for one the scheduler or a wait releases). The control side
// passes the client id and zero times.
struct RouteCallCtx {
  uint32_t sourceId = 0;
  NtpTime time{};
  NtpTime blockStart{};
  std::optional<uint32_t> inRecord{};
};
using DrainCallCtx = RouteCallCtx;

// Answers true when it handled the packet.
using RouteHandler = bool (*)(void* context, const RouteCallCtx* call, const uint8_t* packet, uint32_t length);
// Whether the handler can take a packet of that length now without losing
// it (a queue with room for it); a caller that can keep the packet offers it
// again later when not. Same context as the handler.
using RouteRoom = bool (*)(void* context, uint32_t length);
// The most bytes one answer of a message the route takes may take (its OSC
// bytes), 0 when it answers nothing, however its answers travel (a control
// component answers through the notify ring). Called on the audio thread:
// it neither waits nor allocates.
using RouteAnswerBytes = uint32_t (*)(void* context, const uint8_t* message, uint32_t length);
// Whether the sender of a message the route takes waits for its answer (a
// query): a message dropped on its behalf (a flush) is then answered
// "/fail" (discarded_commands.h). Same context; any thread once the table is
// installed: it neither waits nor allocates.
using RouteAnswerOwed = bool (*)(void* context, const uint8_t* message, uint32_t length);
// A route's answer bound and its context; none: the route does not say.
struct RouteAnswers {
  RouteAnswerBytes bytes = nullptr;
  void* context = nullptr;
  RouteAnswerOwed owed = nullptr;  // none: no sender of the route waits
};

inline constexpr uint32_t kPrefixRouteCapacity = 16;
inline constexpr uint32_t kPrefixMaxBytes = 64;  // prefixes are 1 to 63 bytes

struct PrefixRoute {
  char prefix[kPrefixMaxBytes];  // zero-padded
  uint64_t length;
  RouteHandler handler;
  void* context;
  RouteRoom room;  // none: always room
  RouteAnswers answers;
};

// The handler chosen for a packet; handler may be none (a route registered
// without one, or no default), which the caller treats as unrouted.
struct RouteTarget {
  RouteHandler handler = nullptr;
  void* context = nullptr;
  RouteRoom room = nullptr;  // none: always room
  RouteAnswers answers{};
};

class PrefixRouteTable {
 public:
  PrefixRouteTable() = default;

  // Appends a route when the table holds fewer than 16 and the prefix (up to
  // its first zero byte) is 1 to 63 bytes long; otherwise does nothing.
  // Answers whether the route was added. A route may have no handler: its
  // packets are then unrouted instead of reaching the default.
  bool add(const char* prefix, RouteHandler handler, void* context, RouteRoom room = nullptr,
           RouteAnswers answers = {});

  void setDefault(RouteHandler handler, void* context);
  // The default route (a bundle's, and a message's no prefix takes).
  [[nodiscard]] RouteTarget defaultRoute() const { return RouteTarget{mDefaultHandler, mDefaultContext}; }

  // The route for a packet; false when the packet has no route at all
  // (*target is then left alone).
  [[nodiscard]] bool lookup(const uint8_t* packet, uint32_t length, RouteTarget* target) const;

  // What the route a message goes to says one such message may answer
  // (RouteAnswers); none where no route takes it or its route does not say
  // (the World's default route, whose answers the command table bounds).
  [[nodiscard]] std::optional<uint32_t> answerBytes(const uint8_t* message, uint32_t length) const;
  // Whether the route a message goes to says its sender waits for its
  // answer (RouteAnswerOwed); false where no route takes it or its route
  // does not say.
  [[nodiscard]] bool answerOwed(const uint8_t* message, uint32_t length) const;

  uint32_t count() const { return static_cast<uint32_t>(mCount); }
  const PrefixRoute& route(uint32_t i) const { return mRoutes[i]; }

 private:
  RouteHandler mDefaultHandler = nullptr;
  void* mDefaultContext = nullptr;
  PrefixRoute mRoutes[kPrefixRouteCapacity] = {};
  uint64_t mCount = 0;
};

}  // namespace orvane
