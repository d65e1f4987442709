#include "osc-net/src/stream/conn_writer.h"

namespace orvane::osc_net {

ConnWriter::Written SocketConnWriter::write(std::span<const uint8_t> bytes) {
  const auto r = mSocket.send(bytes);
  return {r.size, r.error};
}

void SocketConnWriter::setWriteTimeout(std::chrono::microseconds timeout) { (void)mSocket.setSendTimeout(timeout); }

}  // namespace orvane::osc_net
