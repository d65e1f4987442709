/*
 * Passes one non-waiting socket send through, handing back its byte count and error.
 */
#include "osc-net/src/stream/conn_writer.h"

namespace orvane::osc_net {

ConnWriter::Written SocketConnWriter::write(std::span<const uint8_t> bytes) {
  const auto r = mSocket.sendWithoutWaiting(bytes);
  return {r.size, r.error};
}

}  // namespace orvane::osc_net
