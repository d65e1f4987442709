/*
 * Labels a connection by its peer so that connections can be compared by client, trying the
 * address before the process.
 */
#include "osc-net/src/stream/client_origin.h"

namespace orvane::osc_net {

ClientOrigin client_origin(const platform::StreamSocket& socket) {
  if (const auto address = socket.peerAddress()) return {"address " + platform::ipText(*address)};
  if (const auto process = socket.peerProcess()) return {"process " + std::to_string(*process)};
  return {"unknown"};
}

}  // namespace orvane::osc_net
