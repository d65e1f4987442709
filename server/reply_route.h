// The reply address that travels with every command the server performs.
//
// A command answers only through the route its packet came with; a
// notification goes to each client registered with "notify" through the route
// that client registered with. For the engine's clients the address and the
// two further words are zero, the kind is 2 and the reply data holds the
// client id; the reply function writes into the OUT ring.
#pragma once

#include <cstdint>

namespace orvane {

struct ReplyRoute;

// Delivers one reply message. The route is a copy owned by the caller; the
// message bytes are valid only for the duration of the call.
using ReplyFunc = void (*)(const ReplyRoute* route, const char* msg, int32_t length);

// Kind of route used by the engine's clients.
inline constexpr int32_t kReplyRouteKindEngine = 2;

struct ReplyRoute {
  uint8_t mAddress[16];  // transport address of the sender; zero for engine clients
  int32_t mKind;         // 2 for engine clients
  int32_t mExtra0;       // further words, 0 for engine clients
  int32_t mExtra1;
  ReplyFunc mReplyFunc;  // none: replies through this route are dropped
  uint64_t mReplyData;   // engine clients: the client id
};

// True when address, kind, both further words and reply data are equal; the
// reply function is not compared.
bool ReplyRoute_Equals(const ReplyRoute& a, const ReplyRoute& b);

// Strict weak order of the client set: address bytes (unsigned), then the
// first and second further words and the kind (signed), then the reply data
// (unsigned). For engine clients this orders by client id.
bool ReplyRoute_Compare(const ReplyRoute& a, const ReplyRoute& b);

// Comparator for ordered containers of routes (the notified clients).
struct ReplyRouteLess {
  bool operator()(const ReplyRoute& a, const ReplyRoute& b) const { return ReplyRoute_Compare(a, b); }
};

// Hands one message to the route's reply function with a copy of the route.
// A route without a function, a missing message or a length below 1 sends
// nothing.
void ReplyRoute_Send(const ReplyRoute& route, const char* msg, int32_t length);

// The route of an engine client: kind 2, zero address and further words.
ReplyRoute ReplyRoute_ForClient(ReplyFunc func, uint32_t clientId);

}  // namespace orvane
