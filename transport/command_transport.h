// CommandTransport: a command transport as the program runs it. The program
// builds the one its command line chose (app/transport_factory.h) and takes
// it through the same steps, whichever it is:
//
//   startBeforeBoot()   what must listen while the engine boots: the UDP
//                       listener, whose packets wait in the boot queue;
//   startAfterBoot(e)   what starts once the engine runs: the stream and
//                       Unix-datagram servers, the shared segment's plane;
//   stopReceiving()     before the engine shuts down: no packet comes in
//                       from here on (the UDP listener stops; the others
//                       keep running and their intake gate drops packets);
//   stop()              after the engine: the servers stop, and replies sent
//                       later are dropped. Also from the destructor.
//
// Each start answers false when the transport cannot serve (the failure line
// is printed); a step a transport has nothing to do in answers true.
//
// Threads: all four steps run on the owner's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/runtime/osc_transport.h"

namespace orvane {

class OrvaneEngine;

class CommandTransport : public IOscTransport {
 public:
  [[nodiscard]] virtual bool startBeforeBoot() { return true; }
  [[nodiscard]] virtual bool startAfterBoot(const OrvaneEngine& /*engine*/) { return true; }
  virtual void stopReceiving() {}
  virtual void stop() {}
  // The bytes of replies waiting in the program for a client of a stream
  // transport, not yet handed to the system; 0 for other transports (their
  // replies never wait). From the transport's own packet handler.
  [[nodiscard]] virtual size_t unsentReplyBytes(uint32_t /*clientId*/) const { return 0; }
  // Whether a stream client's connection was dropped by the server (a reply
  // that could not be written: a reset); false for other transports. From
  // the transport's own packet and idle handlers.
  [[nodiscard]] virtual bool clientDropped(uint32_t /*clientId*/) const { return false; }
};

}  // namespace orvane
