// The one command transport the command line chose, built with its endpoint
// and told where its packets go. Only the chosen transport is built: no
// sockets are made for the others.
//
// Where the packets go depends on when the transport starts and whether its
// clients can be slowed down: the UDP listener starts before the boot, so
// its packets wait in the boot queue; Unix datagrams go straight to the
// engine and are dropped when it cannot take them; a stream connection's
// packet waits instead, for its client to take enough of its replies
// (transport/stream_pacing.h) and for room (the connection is read ahead
// meanwhile, up to its bound, then its flow control slows the client down),
// and a false answer
// ends the connection. The shared segment's peer writes its commands into the
// segment, which the engine drains itself.
//
//   auto transport = makeCommandTransport(options, choice.kind, intake);
//   if (!transport->startBeforeBoot()) ...  // then boot, startAfterBoot, ...
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "app/command_line.h"
#include "transport/command_transport.h"
#include "transport/stream_osc_transport.h"

namespace orvane {

struct PacketIntake {
  using Drop = std::function<void(const uint8_t* data, uint32_t length, uint32_t clientId)>;
  using Wait = std::function<bool(const uint8_t* data, uint32_t length, uint32_t clientId)>;
  using Closed = std::function<void(uint32_t clientId)>;
  using Stream = StreamOscTransport::PacketHandler;
  using Read = StreamOscTransport::ReadHandler;
  using Idle = std::function<bool(uint32_t clientId)>;

  Drop duringBoot;          // UDP: into the boot queue
  Drop datagram;            // Unix datagrams: to the engine, or dropped
  Idle datagramGone;        // a Unix datagram client's socket is gone: true once the engine has its end
  Stream stream;            // TCP, Unix stream, named pipe: to the engine, waiting for room
  Closed streamClosed;      // a stream's connection ended: the engine hears of it after its last packet
  Idle streamIdle;          // a stream's reader woke between packets: what it holds for its client may go
  Idle streamTimedPending;  // whether something a stream's client timed is still to come (its end waits)
  Read streamRead;          // bytes of a stream were read: the packets they complete were sent to the World of now
};

[[nodiscard]] std::unique_ptr<CommandTransport> makeCommandTransport(const ProgramOptions& options, TransportKind kind,
                                                                     const PacketIntake& intake);

}  // namespace orvane
