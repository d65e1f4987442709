/*
 * Builds the transport for the chosen kind, sets its endpoint and connects it to the intake's
 * handlers. UDP, shared memory and Unix datagrams return from inside the switch; the three stream
 * kinds leave it and share one set-up below.
 */
#include "app/transport_factory.h"

#include "transport/shm_transport.h"
#include "transport/stream_osc_transport.h"
#include "transport/udp_osc_transport.h"
#include "transport/uds_dgram_osc_transport.h"

namespace orvane {

std::unique_ptr<CommandTransport> makeCommandTransport(const ProgramOptions& options, TransportKind kind,
                                                       const PacketIntake& intake) {
  switch (kind) {
    case TransportKind::Udp: {
      auto udp = std::make_unique<UdpOscTransport>();
      udp->setPort(options.config.udpPort);
      udp->setBindAddress(options.config.bindAddress);
      udp->setPacketHandler(intake.duringBoot);
      return udp;
    }
    // The intake goes unused here: no packet handler is set.
    case TransportKind::Shm: return std::make_unique<ShmTransport>();
    case TransportKind::UdsDgram: {
      auto udsDgram = std::make_unique<UdsDgramOscTransport>();
      udsDgram->setPath(options.udsDgramPath);
      udsDgram->setPacketHandler(intake.datagram);
      udsDgram->setGoneHandler(intake.datagramGone);
      return udsDgram;
    }
    // There is no default case: a kind without its own label would also leave the switch and be
    // set up as a pipe.
    case TransportKind::Tcp:
    case TransportKind::UdsStream:
    case TransportKind::Pipe: break;
  }
  auto stream = std::make_unique<StreamOscTransport>();
  stream->setMaxConnections(options.maxConnections);
  if (kind == TransportKind::Tcp)
    stream->setTcp(options.tcpPort, options.config.bindAddress);
  else if (kind == TransportKind::UdsStream)
    stream->setUdsPath(options.udsPath);
  else
    stream->setPipeName(options.pipeName);
  stream->setPacketHandler(intake.stream);
  stream->setClosedHandler(intake.streamClosed);
  // Like the packet handler, this one answers whether the connection's reader goes on.
  stream->setIdleHandler(intake.streamIdle);
  stream->setTimedPendingHandler(intake.streamTimedPending);
  stream->setReadHandler(intake.streamRead);
  return stream;
}

}  // namespace orvane
