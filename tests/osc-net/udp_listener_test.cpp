// The UDP command listener over real sockets. Loopback addresses run in this
// process with ports the system picks; binding every interface (the empty
// address) runs in a child inside a network namespace of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixtures/captured_stderr.h"
#include "fixtures/crash_report_child.h"
#include "fixtures/udp_peer.h"
#include "osc-net/src/udp/receive_threads.h"
#include "osc-net/src/udp/udp_listener.h"
#include "platform/socket_address.h"
#include "platform/udp_socket.h"
#include "test_private_network.h"

namespace orvane::osc_net {
namespace {

using platform::AddressFamily;
using platform::SocketAddress;
using platform::UdpSocket;
using namespace test_support;

using Listener = std::unique_ptr<UdpListener>;

Listener start(Inbox& inbox, uint32_t port, const std::string& address) {
  return UdpListener::start(port, address, inbox.ingress());
}

// A listener on `address` with a port the system picked on probe; another
// program may take the port in between, so a few picks are tried.
Listener startOnFreshPort(Inbox& inbox, const std::string& address, const SocketAddress& probe, uint16_t* port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = pickPort(probe);
    if (Listener l = start(inbox, *port, address)) return l;
  }
  return nullptr;
}

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + seed * 7 + (i >> 8));
  return b;
}

TEST(UdpListener, APortOutsideOneTo65535GivesNullWithoutALine) {
  for (const uint32_t port : {0u, 65536u, 70000u, 0xFFFFFFFFu}) {
    Inbox inbox;
    orvane::test::captureStderr();
    EXPECT_EQ(start(inbox, port, "127.0.0.1"), nullptr) << port;
    EXPECT_EQ(orvane::test::capturedStderr(), "") << port;
  }
}

// Every size a UDP datagram on IPv4 can have, from empty to the largest,
// reaches the callback whole, with the sender's address and port, on the
// listener's own thread.
TEST(UdpListener, DatagramsReachTheCallbackByteExactWithTheirSender) {
  Inbox inbox;
  uint16_t port = 0;
  const Listener listener = startOnFreshPort(inbox, "127.0.0.1", platform::ipv4Loopback(0), &port);
  ASSERT_TRUE(listener);
  ASSERT_EQ(listener->threadCount(), 1u);
  EXPECT_EQ(listener->boundAddresses()[0], platform::ipv4Loopback(port));

  const UdpPeer a(platform::ipv4Loopback(0)), b(platform::ipv4Loopback(0));
  ASSERT_TRUE(a.ok() && b.ok());
  uint32_t seed = 0;
  for (const size_t size : {size_t{0}, size_t{1}, size_t{3}, size_t{8}, size_t{1500}, size_t{65507}}) {
    for (const UdpPeer* peer : {&a, &b}) {
      const Bytes sent = pattern(size, ++seed);
      ASSERT_TRUE(peer->send(platform::ipv4Loopback(port), sent)) << size;
      const auto got = inbox.waitFor(1);
      ASSERT_TRUE(got) << size;
      inbox.take();
      EXPECT_EQ((*got)[0].bytes, sent) << size;
      EXPECT_EQ((*got)[0].host, "127.0.0.1");
      EXPECT_EQ((*got)[0].port, peer->port());
      EXPECT_EQ((*got)[0].thread, "ov-osc-ingress");
    }
  }
}

// A named IPv6 literal gets one IPv6-only socket: IPv6 senders are reported
// as such, IPv4 traffic to the same port number never reaches it. Without
// IPv6 loopback the bind fails with its line, and the result is null.
TEST(UdpListener, AnIpv6LiteralBindsOneIpv6OnlySocket) {
  Inbox inbox;
  if (!hasIpv6Loopback()) {
    const uint16_t port = pickPort(platform::ipv4Loopback(0));
    orvane::test::captureStderr();
    EXPECT_EQ(start(inbox, port, "::1"), nullptr);
    EXPECT_EQ(orvane::test::capturedStderr().rfind("[osc] ingress bind ::1:" + std::to_string(port) + " failed: ", 0),
              0u);
    return;
  }
  uint16_t port = 0;
  const Listener listener = startOnFreshPort(inbox, "::1", platform::ipv6Loopback(0), &port);
  ASSERT_TRUE(listener);
  ASSERT_EQ(listener->threadCount(), 1u);
  EXPECT_EQ(listener->boundAddresses()[0], platform::ipv6Loopback(port));

  const UdpPeer v6(platform::ipv6Loopback(0)), v4(platform::ipv4Loopback(0));
  // The IPv4 datagram goes to whatever owns 127.0.0.1:port, if anything,
  // never to this listener; the IPv6 one after it must be the first to come.
  v4.send(platform::ipv4Loopback(port), pattern(4, 1));
  ASSERT_TRUE(v6.send(platform::ipv6Loopback(port), pattern(9, 2)));
  const auto got = inbox.waitFor(1);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].bytes, pattern(9, 2));
  EXPECT_EQ((*got)[0].host, "::1");
  EXPECT_EQ((*got)[0].port, v6.port());
  EXPECT_FALSE(inbox.waitFor(2, kAbsent));
}

// A name goes through the resolver; "localhost" is answered from the hosts
// file, so nothing leaves the machine.
TEST(UdpListener, AHostNameIsResolvedAndTheFirstAddressBound) {
  const auto resolved = platform::resolveHost("localhost", 0);
  if (resolved.addresses.empty()) GTEST_SKIP() << "localhost does not resolve here";
  Inbox inbox;
  uint16_t port = 0;
  const Listener listener = startOnFreshPort(inbox, "localhost", resolved.addresses[0], &port);
  ASSERT_TRUE(listener);
  ASSERT_EQ(listener->threadCount(), 1u);
  SocketAddress to = listener->boundAddresses()[0];
  EXPECT_EQ(to.port, port);
  const UdpPeer peer(to.family == AddressFamily::IPv4 ? platform::ipv4Loopback(0) : platform::ipv6Loopback(0));
  ASSERT_TRUE(peer.send(to, pattern(5, 3)));
  const auto got = inbox.waitFor(1);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].bytes, pattern(5, 3));
  EXPECT_EQ((*got)[0].host, platform::ipText(to));
}

// Addresses that cannot be bound: null, after one line naming the address and
// port. Broken text is refused rather than taken for the empty address, which
// would listen on every interface.
TEST(UdpListener, AnAddressThatCannotBeBoundGivesNullAfterItsLine) {
  const UdpPeer holder(platform::ipv4Loopback(0));
  ASSERT_TRUE(holder.ok());
  const uint16_t taken = holder.port();
  struct Case {
    std::string address;
    uint16_t port;
    std::string linePrefix;
  };
  const Case cases[] = {
      // Taken by another socket without address reuse.
      {"127.0.0.1", taken, "[osc] ingress bind 127.0.0.1:" + std::to_string(taken) + " failed: "},
      // Not an address of this machine (a documentation address).
      {"203.0.113.77", taken, "[osc] ingress bind 203.0.113.77:" + std::to_string(taken) + " failed: "},
      {std::string("127.0.0.1\0x", 11), taken,
       "[osc] ingress bind 127.0.0.1\\x00x:" + std::to_string(taken) + " failed: "},
      // Refused before any lookup, with its own reason.
      {"\xff\xfe", taken,
       "[osc] ingress bind \\xFF\\xFE:" + std::to_string(taken) + " failed: the address is not valid UTF-8\n"},
      {"127.0.0.1\xc0\xaf", taken,
       "[osc] ingress bind 127.0.0.1\\xC0\\xAF:" + std::to_string(taken) + " failed: the address is not valid UTF-8\n"},
  };
  for (const Case& c : cases) {
    Inbox inbox;
    orvane::test::captureStderr();
    EXPECT_EQ(start(inbox, c.port, c.address), nullptr) << c.linePrefix;
    const std::string err = orvane::test::capturedStderr();
    EXPECT_EQ(err.rfind(c.linePrefix, 0), 0u) << err;
    EXPECT_EQ(countOf(err, "\n"), 1u) << err;
    EXPECT_EQ(err.back(), '\n');
  }
}

// Stopping while a sender keeps sending returns, and nothing is delivered
// once it has returned: every thread has ended.
TEST(UdpListener, StopWhileTrafficFlows) {
  Inbox inbox;
  uint16_t port = 0;
  Listener listener = startOnFreshPort(inbox, "127.0.0.1", platform::ipv4Loopback(0), &port);
  ASSERT_TRUE(listener);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    const UdpPeer peer(platform::ipv4Loopback(0));
    uint32_t n = 0;
    while (!done.load()) peer.send(platform::ipv4Loopback(port), pattern(64, ++n));
  });
  ASSERT_TRUE(inbox.waitFor(200));
  listener.reset();
  const size_t atStop = inbox.size();
  std::this_thread::sleep_for(kAbsent);
  done = true;
  sender.join();
  EXPECT_EQ(inbox.size(), atStop);
}

// A handler call in progress finishes before the listener's destruction
// returns: the caller may free what the handler reaches as soon as it is back.
TEST(UdpListener, StopWaitsForTheHandlerInProgress) {
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  const auto slow = [&](std::string_view, uint16_t, std::span<const uint8_t>) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished = true;
  };
  Listener listener;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 5 && !listener; ++attempt) {
    port = pickPort(platform::ipv4Loopback(0));
    listener = UdpListener::start(port, "127.0.0.1", slow);
  }
  ASSERT_TRUE(listener);
  const UdpPeer peer(platform::ipv4Loopback(0));
  ASSERT_TRUE(peer.send(platform::ipv4Loopback(port), pattern(4, 0)));
  const auto deadline = std::chrono::steady_clock::now() + kArrive;
  while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(entered);
  listener.reset();
  EXPECT_TRUE(finished);
}

// A burst of small commands sent while the listener's thread is still busy
// with the one before them (a client's thousands of "/c_set" at once) waits
// in the socket, every one of them: the command socket asks for room for
// more than the system gives a socket by default. Where the process may not
// pass the system's cap and the cap is lower, that room cannot be had.
TEST(UdpListener, ABurstSentWhileTheThreadIsBusyWaitsWholeInTheSocket) {
  std::ifstream capFile("/proc/sys/net/core/rmem_max");
  long cap = 0;
  if (::geteuid() != 0 && (!(capFile >> cap) || cap < (4 << 20)))
    GTEST_SKIP() << "net.core.rmem_max is below 4 MiB and the process may not pass it";
  std::mutex mutex;
  std::condition_variable changed;
  bool busy = false;
  bool released = false;
  size_t count = 0;
  const auto held = [&](std::string_view, uint16_t, std::span<const uint8_t>) {
    std::unique_lock lock(mutex);
    ++count;
    busy = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  Listener listener;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 5 && !listener; ++attempt) {
    port = pickPort(platform::ipv4Loopback(0));
    listener = UdpListener::start(port, "127.0.0.1", held);
  }
  ASSERT_TRUE(listener);
  // Whatever fails below, the handler is let go before the listener stops.
  struct Release {
    std::mutex& m;
    std::condition_variable& c;
    bool& r;
    ~Release() {
      {
        std::lock_guard lock(m);
        r = true;
      }
      c.notify_all();
    }
  } release{mutex, changed, released};
  const UdpPeer peer(platform::ipv4Loopback(0));
  ASSERT_TRUE(peer.send(platform::ipv4Loopback(port), pattern(20, 0)));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kArrive, [&] { return busy; }));
  }
  constexpr size_t kBurst = 2000;
  for (size_t i = 0; i < kBurst; ++i) ASSERT_TRUE(peer.send(platform::ipv4Loopback(port), pattern(20, 1)));
  std::unique_lock lock(mutex);
  released = true;
  changed.notify_all();
  EXPECT_TRUE(changed.wait_for(lock, kArrive, [&] { return count == kBurst + 1; })) << count;
}

// Random datagrams of every size and content, and the empty one, never end
// the listener or reach the callback changed: each one arrives whole, and the
// thread is still there at the end.
TEST(UdpListener, ASweepOfRandomDatagramsNeverStopsTheListener) {
  Inbox inbox;
  uint16_t port = 0;
  const Listener listener = startOnFreshPort(inbox, "127.0.0.1", platform::ipv4Loopback(0), &port);
  ASSERT_TRUE(listener);
  const UdpPeer peer(platform::ipv4Loopback(0));
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 600; ++i) {
    // Mostly small, some up to the largest IPv4 datagram.
    const size_t size =
        i % 50 == 0 ? 65507 - static_cast<size_t>(i) : static_cast<size_t>(random() % (i % 7 ? 64 : 4096));
    Bytes sent(size);
    for (uint8_t& b : sent) b = static_cast<uint8_t>(byte(random));
    ASSERT_TRUE(peer.send(platform::ipv4Loopback(port), sent)) << i;
    const auto got = inbox.waitFor(1);
    ASSERT_TRUE(got) << i;
    inbox.take();
    ASSERT_EQ((*got)[0].bytes, sent) << i;
  }
  EXPECT_EQ(listener->threadCount(), 1u);
}

// Threads that have ended already (a body that returned at once) are joined
// by stop without waiting; a second stop does nothing.
TEST(ReceiveThreads, StopAfterEveryThreadHasEndedReturns) {
  ReceiveThreads threads;
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(threads.start(UdpSocket::bind(platform::ipv4Loopback(0), false), "ov-test",
                              [&](const UdpSocket&, const std::atomic<bool>&) { ++ran; }));
  }
  EXPECT_EQ(threads.size(), 2u);
  threads.stop();
  threads.stop();
  EXPECT_EQ(ran, 2);
}

// A crash in a receive thread, a stack overflow included, is reported like
// one on the main thread.
TEST(ReceiveThreads, AnOverflowInABodyEndsWithTheCrashReport) {
  const orvane::test::ChildEnd end = orvane::test::runInCrashReportingChild([] {
    ReceiveThreads threads;
    if (!threads.start(UdpSocket::bind(platform::ipv4Loopback(0), false), "ov-test",
                       [](const UdpSocket&, const std::atomic<bool>&) { orvane::test::overflowStack(0); }))
      return;
    threads.stop();
  });
  EXPECT_EQ(end.status, 128 + SIGSEGV) << end.err;
  EXPECT_NE(end.err.find(orvane::test::crashReportLines(SIGSEGV)), std::string::npos) << end.err;
}

TEST(ReceiveThreads, DestructionWithoutStopJoinsAndClosesTheSockets) {
  std::atomic<bool> ended{false};
  SocketAddress bound;
  {
    ReceiveThreads threads;
    ASSERT_TRUE(threads.start(UdpSocket::bind(platform::ipv4Loopback(0), false), "ov-test",
                              [&](const UdpSocket& s, const std::atomic<bool>& stop) {
                                receive_datagrams(s, stop, [](std::span<const uint8_t>, const SocketAddress&) {});
                                ended = true;
                              }));
    bound = threads.boundAddresses()[0];
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(UdpSocket::bind(bound, false).isOpen());
}

// --- Every interface, in a network namespace of its own -------------------

void expectChildPassed(const ChildReport& r) { EXPECT_EQ(r.exitCode, 0) << r.output; }

// The empty address binds 0.0.0.0 and :: on one port, IPv4 first; each
// family's senders are reported in their own form, and traffic to any local
// address arrives.
TEST(UdpListenerEveryInterface, TheEmptyAddressListensOnBothFamiliesOfOnePort) {
  const ChildReport r = runInPrivateNetwork([](ChildChecks& check) {
    Inbox inbox;
    const uint16_t port = pickPort(platform::ipv4Any(0));
    const Listener listener = start(inbox, port, "");
    CHILD_EXPECT(check, listener);
    if (!listener) return;
    CHILD_EXPECT(check, listener->threadCount() == 2);
    CHILD_EXPECT(check, listener->boundAddresses()[0] == platform::ipv4Any(port));
    CHILD_EXPECT(check, listener->boundAddresses()[1] == platform::ipv6Any(port));

    struct Sender {
      SocketAddress from, to;
      const char* host;
    };
    std::vector<Sender> senders = {{platform::ipv4Loopback(0), platform::ipv4Loopback(port), "127.0.0.1"},
                                   {otherLocalAddress(0), otherLocalAddress(port), "10.99.0.1"}};
    if (hasIpv6Loopback()) {
      senders.push_back({platform::ipv6Loopback(0), platform::ipv6Loopback(port), "::1"});
    } else {
      check.note("no ::1 in the namespace: IPv6 senders not tried");
    }
    std::vector<std::string> threadsSeen;
    for (const Sender& s : senders) {
      const UdpPeer peer(s.from);
      CHILD_EXPECT(check, peer.send(s.to, pattern(11, 4)));
      const auto got = inbox.waitFor(1);
      CHILD_EXPECT(check, got);
      if (!got) continue;
      inbox.take();
      CHILD_EXPECT(check, (*got)[0].bytes == pattern(11, 4));
      CHILD_EXPECT(check, (*got)[0].host == s.host);
      CHILD_EXPECT(check, (*got)[0].port == peer.port());
      CHILD_EXPECT(check, (*got)[0].thread == "ov-osc-ingress");
    }
  });
  if (r.skipped) GTEST_SKIP() << r.output;
  expectChildPassed(r);
  EXPECT_EQ(r.output.find("[osc]"), std::string::npos) << r.output;
}

// The default command address takes traffic for loopback only: a datagram
// sent to another address of the machine, on the same port, never arrives.
TEST(UdpListenerEveryInterface, TheLoopbackAddressTakesNothingSentToAnotherLocalAddress) {
  const ChildReport r = runInPrivateNetwork([](ChildChecks& check) {
    Inbox inbox;
    const uint16_t port = pickPort(platform::ipv4Any(0));
    const Listener listener = start(inbox, port, "127.0.0.1");
    CHILD_EXPECT(check, listener);
    if (!listener) return;
    const UdpPeer peer(platform::ipv4Any(0));
    peer.send(otherLocalAddress(port), pattern(7, 1));
    CHILD_EXPECT(check, peer.send(platform::ipv4Loopback(port), pattern(7, 2)));
    const auto got = inbox.waitFor(1);
    CHILD_EXPECT(check, got && (*got)[0].bytes == pattern(7, 2));
    CHILD_EXPECT(check, !inbox.waitFor(2, kAbsent));
  });
  if (r.skipped) GTEST_SKIP() << r.output;
  expectChildPassed(r);
}

// With the empty address each family may fail alone: its line is printed and
// the listener goes on with the other; when both fail the result is null.
TEST(UdpListenerEveryInterface, TheEmptyAddressGoesOnWithTheFamilyThatBinds) {
  const ChildReport r = runInPrivateNetwork([](ChildChecks& check) {
    const bool v6 = hasIpv6Loopback();
    {
      // IPv4 taken by another program, IPv6 free.
      const uint16_t port = pickPort(platform::ipv4Any(0));
      const UdpPeer holder(platform::ipv4Loopback(port));
      Inbox inbox;
      const Listener listener = start(inbox, port, "");
      CHILD_EXPECT(check, listener && listener->threadCount() == 1);
      CHILD_EXPECT(check, listener && listener->boundAddresses()[0] == platform::ipv6Any(port));
      if (listener && v6) {
        const UdpPeer peer(platform::ipv6Loopback(0));
        peer.send(platform::ipv6Loopback(port), pattern(6, 1));
        const auto got = inbox.waitFor(1);
        CHILD_EXPECT(check, got && (*got)[0].host == "::1" && (*got)[0].bytes == pattern(6, 1));
      }
      check.note("ipv4-taken done");
    }
    {
      // IPv6 taken, IPv4 free.
      const uint16_t port = pickPort(platform::ipv4Any(0));
      const UdpPeer holder(platform::ipv6Any(port));
      Inbox inbox;
      const Listener listener = start(inbox, port, "");
      CHILD_EXPECT(check, listener && listener->threadCount() == 1);
      CHILD_EXPECT(check, listener && listener->boundAddresses()[0] == platform::ipv4Any(port));
      if (listener) {
        const UdpPeer peer(platform::ipv4Loopback(0));
        peer.send(platform::ipv4Loopback(port), pattern(6, 2));
        const auto got = inbox.waitFor(1);
        CHILD_EXPECT(check, got && (*got)[0].host == "127.0.0.1" && (*got)[0].bytes == pattern(6, 2));
      }
      check.note("ipv6-taken done");
    }
    {
      // Both taken.
      const uint16_t port = pickPort(platform::ipv4Any(0));
      const UdpPeer h4(platform::ipv4Any(port)), h6(platform::ipv6Any(port));
      Inbox inbox;
      CHILD_EXPECT(check, !start(inbox, port, ""));
      check.note("both-taken done");
    }
  });
  if (r.skipped) GTEST_SKIP() << r.output;
  expectChildPassed(r);
  // In order: the IPv4 line alone, the IPv6 line alone, then both.
  const std::string& out = r.output;
  const size_t first = out.find("note: ipv4-taken done"), second = out.find("note: ipv6-taken done"),
               third = out.find("note: both-taken done");
  ASSERT_TRUE(first != std::string::npos && second != std::string::npos && third != std::string::npos) << out;
  const std::string a = out.substr(0, first), b = out.substr(first, second - first),
                    c = out.substr(second, third - second);
  EXPECT_EQ(countOf(a, "[osc] ingress IPv4 bind on port "), 1u) << out;
  EXPECT_EQ(countOf(a, "[osc] ingress IPv6 bind"), 0u) << out;
  EXPECT_EQ(countOf(b, "[osc] ingress IPv6 bind on port "), 1u) << out;
  EXPECT_EQ(countOf(b, "[osc] ingress IPv4 bind"), 0u) << out;
  EXPECT_EQ(countOf(c, "[osc] ingress IPv4 bind on port "), 1u) << out;
  EXPECT_EQ(countOf(c, "[osc] ingress IPv6 bind on port "), 1u) << out;
}

// An IPv6 address in brackets is not a literal: it goes to the resolver and
// fails. In the namespace no name server can be reached, so the lookup
// leaves nothing on any network.
TEST(UdpListenerEveryInterface, ABracketedIpv6AddressIsNotALiteral) {
  const ChildReport r = runInPrivateNetwork([](ChildChecks& check) {
    Inbox inbox;
    CHILD_EXPECT(check, !start(inbox, 57110, "[::1]"));
  });
  if (r.skipped) GTEST_SKIP() << r.output;
  expectChildPassed(r);
  EXPECT_EQ(r.output.rfind("[osc] ingress bind [::1]:57110 failed: ", 0), 0u) << r.output;
}

}  // namespace
}  // namespace orvane::osc_net
