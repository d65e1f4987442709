// Building the command transport: each row is a command line and the one
// transport it must build, with the endpoint the line names. A wrong row is
// a server that listens where nobody sends.
#include "app/transport_factory.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/command_line.h"
#include "transport/shm_transport.h"
#include "transport/stream_osc_transport.h"
#include "transport/udp_osc_transport.h"
#include "transport/uds_dgram_osc_transport.h"

namespace orvane {
namespace {

// The check gets the transport through its base type, so each row can test for its own concrete
// class while one loop drives them all.
struct Row {
  Arguments args;
  std::function<void(CommandTransport&)> check;
};

TEST(TransportFactory, BuildsTheChosenTransportWithItsEndpoint) {
  const Row rows[] = {
      {{"-u", "9123"},
       [](CommandTransport& t) {
         // Casting the pointer gives null on a wrong class, which the next assertion reports; a
         // cast of the reference would throw instead.
         auto* udp = dynamic_cast<UdpOscTransport*>(&t);
         ASSERT_NE(udp, nullptr);
         // This row never starts the transport, so 9123 is read back from the object and need not
         // be free on the machine.
         EXPECT_EQ(udp->port(), 9123);
       }},
      // "-u 0" asks for no listener: nothing to start, and no failure.
      {{"-u", "0"},
       [](CommandTransport& t) {
         auto* udp = dynamic_cast<UdpOscTransport*>(&t);
         ASSERT_NE(udp, nullptr);
         EXPECT_TRUE(udp->startBeforeBoot());
         // A true start would also fit a socket that had opened; this tells the two apart.
         EXPECT_FALSE(udp->listening());
       }},
      {{"--tcp", "9124"},
       [](CommandTransport& t) {
         auto* stream = dynamic_cast<StreamOscTransport*>(&t);
         ASSERT_NE(stream, nullptr);
         // TCP, UDS stream and pipe share one class, so the cast alone cannot tell their rows
         // apart and the mode has to.
         EXPECT_EQ(stream->mode(), StreamOscTransport::Mode::Tcp);
         EXPECT_TRUE(stream->startBeforeBoot()) << "a stream server starts only once the engine runs";
       }},
      {{"--uds", "/tmp/orvane-factory-test.sock"},
       [](CommandTransport& t) {
         auto* stream = dynamic_cast<StreamOscTransport*>(&t);
         ASSERT_NE(stream, nullptr);
         EXPECT_EQ(stream->mode(), StreamOscTransport::Mode::UdsStream);
       }},
      {{"--pipe", "orvane-factory-test"},
       [](CommandTransport& t) {
         auto* stream = dynamic_cast<StreamOscTransport*>(&t);
         ASSERT_NE(stream, nullptr);
         EXPECT_EQ(stream->mode(), StreamOscTransport::Mode::Pipe);
       }},
      {{"--uds-dgram", "/tmp/orvane-factory-test.dg"},
       [](CommandTransport& t) { EXPECT_NE(dynamic_cast<UdsDgramOscTransport*>(&t), nullptr); }},
      {{"--shm-commands"},
       [](CommandTransport& t) {
         auto* shm = dynamic_cast<ShmTransport*>(&t);
         ASSERT_NE(shm, nullptr);
         EXPECT_FALSE(shm->hasPlane()) << "the plane comes with the engine";
       }},
  };
  for (const Row& row : rows) {
    // Names the row by its first argument, so the list must not be empty; both "-u" rows show the
    // same trace.
    SCOPED_TRACE(row.args.front());
    const ProgramOptions options = readCommandLine(row.args);
    // A refused combination of options ends the test here, before anything is built from it.
    ASSERT_FALSE(transportChoiceError(options));
    const std::unique_ptr<CommandTransport> transport =
        makeCommandTransport(options, chooseTransport(options).kind, PacketIntake{});
    ASSERT_NE(transport, nullptr);
    // A fatal assertion inside the check returns only from the lambda, so stop() below still runs
    // and the later rows are still tried.
    row.check(*transport);
    transport->stop();
  }
}

}  // namespace
}  // namespace orvane
