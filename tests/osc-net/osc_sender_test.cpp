// The outbound sender, over real UDP sockets on loopback with ports the
// system picks.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/udp_peer.h"
#include "osc-net/src/udp/osc_sender.h"
#include "osc/src/osc/osc_encoder.h"
#include "platform/host_log.h"
#include "platform/socket_address.h"
#include "platform/udp_socket.h"

namespace orvane::osc_net {
namespace {

using platform::AddressFamily;
using platform::SocketAddress;
using platform::UdpSocket;
using test_support::Bytes;
using test_support::kAbsent;
using test_support::kArrive;
using Receiver = test_support::UdpPeer;

class OscSenderTest : public testing::Test {
 protected:
  void send(const std::string& host, uint32_t port, const Bytes& data) { sender->sendTo(host, port, data); }

  // IPv6 on loopback may be missing on a machine; those cases are skipped.
  static std::optional<Receiver> v6Receiver() {
    Receiver r(platform::ipv6Loopback(0));
    if (!r.ok()) return std::nullopt;
    return r;
  }

  std::unique_ptr<OscSender> sender = std::make_unique<OscSender>();
};

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

TEST_F(OscSenderTest, SendToReachesTheReceiverByteExactFromTheOutboundPort) {
  Receiver rx(platform::ipv4Loopback(0));
  ASSERT_TRUE(rx.ok());
  const osc_codec::OscArg args[] = {osc_codec::OscArg::int32(5), osc_codec::OscArg::string("reply")};
  const std::vector<Bytes> payloads = {osc_codec::osc_encode_message("/done", args), pattern(5), {}, pattern(60000)};
  for (const Bytes& p : payloads) {
    send("127.0.0.1", rx.port(), p);
    const auto got = rx.next(kArrive);
    ASSERT_TRUE(got) << p.size() << " bytes";
    EXPECT_EQ(got->bytes, p);
    EXPECT_EQ(platform::ipText(got->from), "127.0.0.1");
    EXPECT_EQ(got->from.port, sender->socket(AddressFamily::IPv4).localAddress()->port);
  }
}

TEST_F(OscSenderTest, SendToIpv6Loopback) {
  auto rx = v6Receiver();
  if (!rx || !sender->socket(AddressFamily::IPv6).isOpen()) GTEST_SKIP() << "no IPv6 loopback here";
  const Bytes p = pattern(33);
  send("::1", rx->port(), p);
  const auto got = rx->next(kArrive);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, p);
  EXPECT_EQ(platform::ipText(got->from), "::1");
}

// A resolver that does not answer (a name server gone quiet) until the test
// lets it, then gives 127.0.0.1; it records whether it was still waiting.
class BlockingResolver {
 public:
  platform::ResolvedAddresses operator()(std::string_view, uint16_t port) {
    std::unique_lock<std::mutex> lock(mMutex);
    ++mWaiting;
    mChanged.notify_all();
    mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mReleased; });
    --mWaiting;
    return {{platform::ipv4Loopback(port)}, {}};
  }
  bool waitUntilWaiting(int n) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mWaiting >= n; });
  }
  int waiting() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mWaiting;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mMutex);
    mReleased = true;
    mChanged.notify_all();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mWaiting = 0;
  bool mReleased = false;
};

// The sender is the gateway thread that answers every client: a name lookup
// that hangs must hold up neither the call nor later sends to addresses. The
// datagram to the name goes out once the lookup answers; a sender destroyed
// meanwhile sends nothing later.
TEST_F(OscSenderTest, ANameLookupThatHangsHoldsUpNeitherTheCallerNorAddressSends) {
  auto resolver = std::make_shared<BlockingResolver>();
  sender =
      std::make_unique<OscSender>([resolver](std::string_view host, uint16_t port) { return (*resolver)(host, port); });
  Receiver rx(platform::ipv4Loopback(0));
  ASSERT_TRUE(rx.ok());
  const Bytes toName = pattern(8), toAddress = pattern(12);

  send("synth.example", rx.port(), toName);
  // Returned while the lookup still hangs (a sender that waited for it would
  // find it answered).
  ASSERT_TRUE(resolver->waitUntilWaiting(1));
  send("127.0.0.1", rx.port(), toAddress);
  auto got = rx.next(kArrive);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, toAddress) << "the address is sent at once, before the name";
  EXPECT_EQ(resolver->waiting(), 1);

  resolver->release();
  got = rx.next(kArrive);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, toName);

  // A lookup still hanging when the sender goes: no send through the freed
  // sender, and the destruction does not wait for it.
  auto late = std::make_shared<BlockingResolver>();
  sender = std::make_unique<OscSender>([late](std::string_view host, uint16_t port) { return (*late)(host, port); });
  send("synth.example", rx.port(), toName);
  ASSERT_TRUE(late->waitUntilWaiting(1));
  sender.reset();
  late->release();
  EXPECT_FALSE(rx.next(kAbsent)) << "nothing is sent for a destroyed sender";
  // The lookup thread ends on its own; wait for it so that it does not
  // outlive the test's objects.
  for (int i = 0; i < 500 && late->waiting() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A host name goes through the resolver; "localhost" is answered from the
// hosts file, so nothing leaves the machine.
TEST_F(OscSenderTest, HostNameIsResolved) {
  const auto resolved = platform::resolveHost("localhost", 1);
  if (resolved.addresses.empty()) GTEST_SKIP() << "localhost does not resolve here";
  SocketAddress first = resolved.addresses[0];
  first.port = 0;
  Receiver rx(first);
  ASSERT_TRUE(rx.ok());
  const Bytes p = pattern(12);
  send("localhost", rx.port(), p);
  const auto got = rx.next(kArrive);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, p);
}

// Every bad call is silent and sends nothing: the first datagram that arrives
// is the marker sent after them.
TEST_F(OscSenderTest, BadArgumentsSendNothing) {
  Receiver rx(platform::ipv4Loopback(0));
  ASSERT_TRUE(rx.ok());
  const uint32_t port = rx.port();
  const Bytes bad = {'b', 'a', 'd', '!'};
  const std::string nulInside("127.0.0.1\0x", 11);

  send("127.0.0.1", 0, bad);
  send("127.0.0.1", 65536, bad);
  send("127.0.0.1", 0xFFFFFFFFu, bad);
  send("127.0.0.1", port + 65536, bad);  // not cut to its low 16 bits
  send("127.0.0.1" + std::to_string(port) + "\xff", port, bad);
  send("127.0.0.1\xc0\xaf", port, bad);
  send(nulInside, port, bad);
  send("", port, bad);

  const Bytes marker = pattern(8);
  send("127.0.0.1", port, marker);
  const auto got = rx.next(kArrive);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, marker);
  EXPECT_FALSE(rx.next(kAbsent));
}

TEST_F(OscSenderTest, Port65535IsAccepted) {
  Receiver rx(platform::ipv4Loopback(65535));
  if (!rx.ok()) GTEST_SKIP() << "port 65535 is taken";
  send("127.0.0.1", 65535, pattern(4));
  const auto got = rx.next(kArrive);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, pattern(4));
}

TEST_F(OscSenderTest, AnAddressWhoseFamilyHasNoSocketIsSkipped) {
  auto rx6 = v6Receiver();
  if (!rx6 || !sender->socket(AddressFamily::IPv6).isOpen()) GTEST_SKIP() << "no IPv6 loopback here";
  Receiver rx4(platform::ipv4Loopback(0));
  ASSERT_TRUE(rx4.ok());
  const SocketAddress to4 = rx4.address(), to6 = rx6->address();

  // Without the IPv4 socket: an IPv4 destination gets nothing, and in a list
  // the IPv6 address after it is the one used.
  sender->closeSocket(AddressFamily::IPv4);
  send("127.0.0.1", to4.port, pattern(4));
  const SocketAddress v4First[] = {to4, to6};
  EXPECT_EQ(sender->sendToFirstUsable(v4First, pattern(6)), 1u);
  const auto got6 = rx6->next(kArrive);
  ASSERT_TRUE(got6);
  EXPECT_EQ(got6->bytes, pattern(6));
  EXPECT_FALSE(rx4.next(kAbsent));

  // Without either socket nothing is sent anywhere.
  sender->closeSocket(AddressFamily::IPv6);
  EXPECT_EQ(sender->sendToFirstUsable(v4First, pattern(6)), std::nullopt);
  send("::1", to6.port, pattern(4));
  EXPECT_FALSE(rx6->next(kAbsent));
}

TEST_F(OscSenderTest, WithoutTheIpv6SocketIpv6DestinationsGetNothing) {
  auto rx6 = v6Receiver();
  if (!rx6) GTEST_SKIP() << "no IPv6 loopback here";
  sender->closeSocket(AddressFamily::IPv6);
  send("::1", rx6->port(), pattern(4));
  EXPECT_FALSE(rx6->next(kAbsent));
}

// The resolver may give several addresses: only the first usable one gets the
// datagram, once, even though the later one would work too.
TEST_F(OscSenderTest, OnlyTheFirstUsableAddressGetsTheDatagram) {
  auto rx6 = v6Receiver();
  if (!rx6 || !sender->socket(AddressFamily::IPv6).isOpen()) GTEST_SKIP() << "no IPv6 loopback here";
  Receiver rx4(platform::ipv4Loopback(0));
  ASSERT_TRUE(rx4.ok());

  const SocketAddress v6First[] = {rx6->address(), rx4.address()};
  EXPECT_EQ(sender->sendToFirstUsable(v6First, pattern(10)), 0u);
  ASSERT_TRUE(rx6->next(kArrive));
  EXPECT_FALSE(rx4.next(kAbsent));

  const SocketAddress v4First[] = {rx4.address(), rx6->address()};
  EXPECT_EQ(sender->sendToFirstUsable(v4First, pattern(10)), 0u);
  ASSERT_TRUE(rx4.next(kArrive));
  EXPECT_FALSE(rx6->next(kAbsent));
}

// Sends to a port nobody listens on draw ICMP errors; with SIGPIPE at its
// default action they must neither kill the process nor spoil the socket for
// the next destination.
TEST_F(OscSenderTest, ClosedDestinationIsSilentAndHarmless) {
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);

  uint16_t closedPort;
  {
    Receiver gone(platform::ipv4Loopback(0));
    ASSERT_TRUE(gone.ok());
    closedPort = gone.port();
  }
  Receiver rx(platform::ipv4Loopback(0));
  ASSERT_TRUE(rx.ok());
  for (int i = 0; i < 50; ++i) send("127.0.0.1", closedPort, pattern(16));
  if (auto rx6 = v6Receiver()) {
    const uint16_t closed6 = rx6->port();
    rx6.reset();
    for (int i = 0; i < 50; ++i) send("::1", closed6, pattern(16));
  }
  send("127.0.0.1", rx.port(), pattern(20));
  const auto got = rx.next(kArrive);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, pattern(20));

  sigaction(SIGPIPE, &old, nullptr);
}

// With no descriptor left for a socket the sender still comes back, says so
// once, and sends nothing. Runs in a child process, which exits 0 when the
// sender had no socket.
[[noreturn]] void createWithoutDescriptors() {
  // The console writer's thread is started while descriptors remain: the
  // sanitizer's checks of a new thread need a pipe of their own.
  (void)platform::flushHostLog();
  const int next = dup(0);
  close(next);
  rlimit before{};
  getrlimit(RLIMIT_NOFILE, &before);
  const rlimit limit{static_cast<rlim_t>(next), before.rlim_max};
  setrlimit(RLIMIT_NOFILE, &limit);
  auto sender = std::make_unique<OscSender>();
  // Descriptors again for what follows (the sanitizer's checks need a pipe
  // of their own); the sender keeps having no socket.
  setrlimit(RLIMIT_NOFILE, &before);
  const bool none = !sender->socket(AddressFamily::IPv4).isOpen() && !sender->socket(AddressFamily::IPv6).isOpen();
  const uint8_t data[4] = {1, 2, 3, 4};
  sender->sendTo("127.0.0.1", 9, data);
  sender.reset();
  (void)platform::flushHostLog();
  _exit(none ? 0 : 1);
}

TEST(OscSenderCreate, NoOutboundSocketStillGivesAWorkingSender) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(createWithoutDescriptors(), testing::ExitedWithCode(0),
              "^\\[osc\\] failed to open any outbound socket\n$");
}

}  // namespace
}  // namespace orvane::osc_net
