/*
 * Compares reply routes, sends messages through them and builds the route of an engine client.
 * Equality and order look at the same fields, so two routes of which neither sorts first are
 * equal; the reply function counts in neither.
 */
#include "server/reply_route.h"

#include <cstring>

namespace orvane {

bool ReplyRoute_Equals(const ReplyRoute& a, const ReplyRoute& b) {
  return std::memcmp(a.mAddress, b.mAddress, sizeof a.mAddress) == 0 && a.mKind == b.mKind && a.mExtra0 == b.mExtra0 &&
         a.mExtra1 == b.mExtra1 && a.mReplyData == b.mReplyData;
}

bool ReplyRoute_Compare(const ReplyRoute& a, const ReplyRoute& b) {
  // memcmp compares as unsigned bytes.
  const int addr = std::memcmp(a.mAddress, b.mAddress, sizeof a.mAddress);
  if (addr != 0) return addr < 0;
  if (a.mExtra0 != b.mExtra0) return a.mExtra0 < b.mExtra0;
  if (a.mExtra1 != b.mExtra1) return a.mExtra1 < b.mExtra1;
  if (a.mKind != b.mKind) return a.mKind < b.mKind;
  return a.mReplyData < b.mReplyData;
}

void ReplyRoute_Send(const ReplyRoute& route, const char* msg, int32_t length) {
  if (!route.mReplyFunc || !msg || length < 1) return;
  // The function gets a pointer to this copy, which stays valid through the call even if the
  // caller's route is removed meanwhile.
  const ReplyRoute copy = route;
  route.mReplyFunc(&copy, msg, length);
}

ReplyRoute ReplyRoute_ForClient(ReplyFunc func, uint32_t clientId) {
  // Zeroed first, so routes made for the same client compare equal in address and further words.
  ReplyRoute r{};
  r.mKind = kReplyRouteKindEngine;
  r.mReplyFunc = func;
  r.mReplyData = clientId;
  return r;
}

}  // namespace orvane
