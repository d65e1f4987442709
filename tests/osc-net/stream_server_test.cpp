// The TCP command server through its public functions: binding, the
// connection limit, and the bind failures, on loopback with ports the system
// picks.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/captured_stderr.h"
#include "fixtures/frame_client.h"
#include "osc-net/src/stream/stream_server.h"

namespace orvane::osc_net::test {
namespace {

class StreamServerTest : public testing::Test {
 protected:
  void TearDown() override { stop(); }

  CommandServer* start(const std::string& bindAddress, uint32_t maxConnections, uint32_t port = 0) {
    server = StreamServer::startTcp(port, bindAddress, {.maxConnections = maxConnections}, recorder.handlers());
    recorder.echoTo = server.get();
    return server.get();
  }
  void stop() { server.reset(); }
  uint16_t port() const { return static_cast<uint16_t>(server ? server->localPort() : 0); }

  Recorder recorder;
  std::unique_ptr<StreamServer> server;
};

// At the limit a further client is closed at once, without an id, and a
// line counts it; when an open connection ends the next client is admitted,
// and the refused one used no id.
TEST_F(StreamServerTest, TheConnectionLimitClosesFurtherClients) {
  ASSERT_TRUE(start("127.0.0.1", 2));
  FrameClient a = FrameClient::tcp(port());
  ASSERT_EQ(greet(a, recorder, "a"), 1u);
  FrameClient b = FrameClient::tcp(port());
  ASSERT_EQ(greet(b, recorder, "b"), 2u);

  StderrCapture err;
  FrameClient refused = FrameClient::tcp(port());
  ASSERT_TRUE(refused.connected());  // the system accepts; the server closes
  (void)refused.sendFrame(bytesOf("hello refused"));
  EXPECT_TRUE(refused.closedWithin(kArrive));
  EXPECT_FALSE(refused.readFrame(milliseconds(0)));

  a.close();
  ASSERT_TRUE(recorder.waitForDisconnect(1));
  FrameClient c = FrameClient::tcp(port());
  EXPECT_EQ(greet(c, recorder, "c"), 3u);
  // Admitting c came after the refusal's line.
  EXPECT_EQ(err.take(), "[osc] stream: refused 1 connection beyond the limit of 2 (--max-connections)\n");
  EXPECT_TRUE(echoes(b, bytesOf("b still served")));
  EXPECT_TRUE(recorder.payloadsFrom(0).empty());
  for (const auto& m : recorder.messages()) EXPECT_NE(m.payload, bytesOf("hello refused"));
}

// A burst of refusals is counted, not printed one line each: the first at
// once, the rest in lines at least a second apart whose counts add up to the
// refusals. (How many lines the rest take is the machine's speed: a quick
// one refuses all six within the second and prints one more line.)
TEST_F(StreamServerTest, RefusalsAreCountedInAtMostOneLineASecond) {
  constexpr int kRefusals = 6;
  ASSERT_TRUE(start("127.0.0.1", 1));
  FrameClient a = FrameClient::tcp(port());
  ASSERT_EQ(greet(a, recorder, "a"), 1u);
  orvane::test::StderrTap tap;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kRefusals; ++i) {
    FrameClient refused = FrameClient::tcp(port());
    EXPECT_TRUE(refused.closedWithin(kArrive)) << i;
  }
  static const std::regex kLine(
      R"(\[osc\] stream: refused (\d+) connections? beyond the limit of 1 \(--max-connections\)\n)");
  const auto counted = [](const std::string& text, int* lines) {
    int sum = 0;
    *lines = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kLine); it != std::sregex_iterator(); ++it) {
      sum += std::stoi((*it)[1].str());
      ++*lines;
    }
    return sum;
  };
  // Read until every refusal is counted, or the time is up.
  std::string printed = tap.text();
  int lines = 0;
  const auto until = std::chrono::steady_clock::now() + kArrive;
  while (counted(printed, &lines) < kRefusals && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(20));
    printed = tap.text();
  }
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(counted(printed, &lines), kRefusals) << printed;
  EXPECT_EQ(printed.rfind("[osc] stream: refused 1 connection beyond the limit of 1 (--max-connections)\n", 0), 0u)
      << "the first refusal is told at once\n"
      << printed;
  // Lines a second apart, all printed within `took`.
  EXPECT_GE(lines, 2) << printed;
  EXPECT_LE(lines, 1 + std::chrono::duration_cast<std::chrono::seconds>(took).count()) << printed;
  EXPECT_EQ(std::regex_replace(printed, kLine, ""), "") << "nothing but the lines\n" << printed;
  EXPECT_TRUE(echoes(a, bytesOf("still served")));
}

TEST_F(StreamServerTest, AMaximumOfZeroAdmitsOneConnection) {
  ASSERT_TRUE(start("127.0.0.1", 0));
  FrameClient a = FrameClient::tcp(port());
  ASSERT_EQ(greet(a, recorder, "a"), 1u);
  FrameClient refused = FrameClient::tcp(port());
  EXPECT_TRUE(refused.closedWithin(kArrive));
  EXPECT_TRUE(echoes(a, bytesOf("one at a time")));
}

// A connection whose client has ended its side and that only waits to write
// what is owed to it (onEndOfStream took that on) no longer counts as open:
// at a limit of one, the next client is admitted and served meanwhile. Such
// connections count against the client that made them (its address): one
// more than its share lets go its own oldest, with a line that says why,
// and its new connections are still admitted, as is a client from another
// address. Past the bound of all of them, the client that holds the most
// loses its oldest, with a line, and the newcomer waits for its answers:
// no client keeps another out, and none is refused for them.
TEST_F(StreamServerTest, ClientsThatEndedTheirSidePayForTheirOwnShareWhileTheirAnswersAreOwed) {
  // Shared with the handler: a client that ends at the close of the test
  // reaches it from a connection thread of the server, which outlives this
  // body (the fixture stops the server later).
  struct Ends {
    std::mutex mutex;
    std::vector<uint32_t> ids;
  };
  const auto ends = std::make_shared<Ends>();
  CommandServer::Handlers handlers = recorder.handlers();
  handlers.onEndOfStream = [ends](uint32_t id) {
    std::lock_guard lock(ends->mutex);
    ends->ids.push_back(id);
    return true;
  };
  const auto endsSeen = [ends](size_t count) {
    const auto until = std::chrono::steady_clock::now() + kArrive;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(ends->mutex);
        if (ends->ids.size() >= count) return true;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  };
  // Every end waits long (its client timed something still to come) but
  // the one of connection 8, below.
  constexpr uint32_t kEndsAtOnce = 8;
  handlers.holdsForLater = [](uint32_t id) { return id != kEndsAtOnce; };
  server = StreamServer::startTcp(0, "127.0.0.1",
                                  {.maxConnections = 1, .maxEndingConnections = 3, .maxEndingPerClient = 2}, handlers);
  ASSERT_TRUE(server);
  recorder.echoTo = server.get();

  // Two of 127.0.0.1's end their side: its share. A third is still
  // admitted, and when it ends too, the oldest of the three is let go.
  FrameClient a = FrameClient::tcp(port());
  ASSERT_EQ(greet(a, recorder, "a"), 1u);
  a.shutdownSending();
  ASSERT_TRUE(endsSeen(1));
  FrameClient b = FrameClient::tcp(port());
  ASSERT_EQ(greet(b, recorder, "b"), 2u) << "admitted while a's answers are owed";
  b.shutdownSending();
  ASSERT_TRUE(endsSeen(2));
  StderrCapture share;
  FrameClient c = FrameClient::tcp(port());
  ASSERT_EQ(greet(c, recorder, "c"), 3u) << "two of its connections end already, and it is served";
  EXPECT_FALSE(a.closedWithin(kAbsent)) << "a waits for what it is owed";
  c.shutdownSending();
  ASSERT_TRUE(endsSeen(3));
  EXPECT_TRUE(a.closedWithin(kArrive)) << "its client's oldest gives way";
  ASSERT_TRUE(recorder.waitForDisconnect(1));
  EXPECT_EQ(share.take(),
            "[osc] stream conn 1 dropped \u2014 its client's 2 ended connections wait for their answers\n");
  FrameClient other = FrameClient::tcpFrom("127.0.0.2", port());
  ASSERT_TRUE(other.connected());
  EXPECT_EQ(greet(other, recorder, "other"), 4u) << "a client from another address is served";
  ASSERT_TRUE(server->drop(4));  // the limit of one open connection
  ASSERT_TRUE(recorder.waitForDisconnect(4));

  // b and c of 127.0.0.1 and d of 127.0.0.2 fill the bound of three; when
  // e of 127.0.0.3 ends its side too, b, the oldest of the client that holds
  // the most, is let go, and e waits for its answers.
  FrameClient d = FrameClient::tcpFrom("127.0.0.2", port());
  ASSERT_EQ(greet(d, recorder, "d"), 5u);
  d.shutdownSending();
  ASSERT_TRUE(endsSeen(4));
  StderrCapture letGo;
  FrameClient e = FrameClient::tcpFrom("127.0.0.3", port());
  ASSERT_EQ(greet(e, recorder, "e"), 6u);
  e.shutdownSending();
  ASSERT_TRUE(endsSeen(5));
  EXPECT_TRUE(b.closedWithin(kArrive));
  ASSERT_TRUE(recorder.waitForDisconnect(2));
  EXPECT_EQ(letGo.take(),
            "[osc] stream conn 2 dropped \u2014 3 ended connections wait for their answers and its client's are the "
            "most\n");
  for (FrameClient* waiting : {&c, &d, &e}) EXPECT_FALSE(waiting->closedWithin(kAbsent));
  ASSERT_TRUE(server->send(6, bytesOf("owed to e")));
  ASSERT_TRUE(server->finish(6));
  EXPECT_EQ(e.readFrame(), bytesOf("owed to e"));
  EXPECT_TRUE(e.closedWithin(kArrive));
  ASSERT_TRUE(recorder.waitForDisconnect(6));

  // f of 127.0.0.2 fills its client's share beside d, and the bound with c.
  // g of 127.0.0.2 then ends with nothing timed to come (it waits only for
  // the answers under way, a moment): that passes no bound, and nobody is
  // let go for it. (Once such an end, a client closing after its answers,
  // cost its own oldest waiting connection or another client's.)
  FrameClient f = FrameClient::tcpFrom("127.0.0.2", port());
  ASSERT_EQ(greet(f, recorder, "f"), 7u);
  f.shutdownSending();
  ASSERT_TRUE(endsSeen(6));
  StderrCapture quiet;
  FrameClient g = FrameClient::tcpFrom("127.0.0.2", port());
  ASSERT_EQ(greet(g, recorder, "g"), kEndsAtOnce);
  g.shutdownSending();
  ASSERT_TRUE(endsSeen(7));
  for (FrameClient* waiting : {&c, &d, &f}) EXPECT_FALSE(waiting->closedWithin(kAbsent));
  EXPECT_EQ(quiet.take(), "");
}

// Ended connections at the bounds of the program's policy (64 in all, 16 a
// client), each row a run of ends in order from one loopback address or
// another, each waiting for something its client timed or not: the one let go
// (if any) with its line, and every other one still answered once its answer
// comes. Each connection is greeted, and its end seen, before the next comes.
TEST(StreamServerEnds, WhoIsLetGoWhenEndedConnectionsPassABound) {
  struct End {
    std::string from;
    bool waitsLong = true;
  };
  struct Row {
    const char* name;
    std::vector<End> ends;
    std::optional<size_t> letGo;  // the index of the end let go
    std::string line;             // what the server says; {id} is the one let go
  };
  std::vector<End> others{{"127.0.0.1"}};
  for (int i = 0; i < 64; ++i) others.push_back({"127.0.0." + std::to_string(10 + i)});
  std::vector<End> quickThenTimed(16, End{"127.0.0.1", false});
  quickThenTimed.push_back({"127.0.0.1"});
  const Row rows[] = {
      // Every client holds one at the 65th: the end that passed the bound
      // goes, not the earlier client's (once that one was let go, and the
      // line said its client's were the most).
      {"a client's end, then 64 clients of one end each", others, 64,
       "[osc] stream conn {id} dropped \u2014 64 ended connections wait for their answers and its client's are among "
       "the most\n"},
      // Ends that wait for nothing timed count against no share: the 17th
      // end, which does wait, lets nobody go.
      {"16 ends that wait for nothing timed, then one that does", quickThenTimed, std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    struct Seen {
      std::mutex mutex;
      std::vector<uint32_t> ends;
      std::vector<uint32_t> waitLong;
    };
    const auto seen = std::make_shared<Seen>();
    Recorder recorder;
    CommandServer::Handlers handlers = recorder.handlers();
    handlers.onEndOfStream = [seen](uint32_t id) {
      std::lock_guard lock(seen->mutex);
      seen->ends.push_back(id);
      return true;
    };
    handlers.holdsForLater = [seen](uint32_t id) {
      std::lock_guard lock(seen->mutex);
      return std::find(seen->waitLong.begin(), seen->waitLong.end(), id) != seen->waitLong.end();
    };
    const auto endsSeen = [seen](size_t count) {
      const auto until = std::chrono::steady_clock::now() + kArrive;
      while (std::chrono::steady_clock::now() < until) {
        {
          std::lock_guard lock(seen->mutex);
          if (seen->ends.size() >= count) return true;
        }
        std::this_thread::sleep_for(milliseconds(2));
      }
      return false;
    };
    std::unique_ptr<StreamServer> server = StreamServer::startTcp(
        0, "127.0.0.1", {.maxConnections = 4, .maxEndingConnections = 64, .maxEndingPerClient = 16}, handlers);
    ASSERT_TRUE(server);
    recorder.echoTo = server.get();
    const auto port = static_cast<uint16_t>(server->localPort());

    StderrCapture err;
    std::vector<FrameClient> clients;
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < row.ends.size(); ++i) {
      clients.push_back(FrameClient::tcpFrom(row.ends[i].from, port));
      ASSERT_TRUE(clients.back().connected()) << i;
      const std::optional<uint32_t> id = greet(clients.back(), recorder, std::to_string(i));
      ASSERT_TRUE(id) << i;
      ids.push_back(*id);
      if (row.ends[i].waitsLong) {
        std::lock_guard lock(seen->mutex);
        seen->waitLong.push_back(*id);
      }
      clients.back().shutdownSending();
      // An end that lets itself go is owed nothing, and its handler is not
      // called.
      if (row.letGo != i) {
        ASSERT_TRUE(endsSeen(i + 1)) << i;
      }
    }
    if (row.letGo) {
      EXPECT_TRUE(clients[*row.letGo].closedWithin(kArrive)) << "the end that passed the bound is let go";
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      if (row.letGo == i) continue;
      const Bytes owed = bytesOf("owed to " + std::to_string(i));
      EXPECT_TRUE(server->send(ids[i], owed)) << i << " was let go";
      EXPECT_TRUE(server->finish(ids[i])) << i;
      EXPECT_EQ(clients[i].readFrame(), owed) << i;
    }
    std::string line = row.line;
    if (row.letGo) line.replace(line.find("{id}"), 4, std::to_string(ids[*row.letGo]));
    EXPECT_EQ(err.take(), line);
    server.reset();
  }
}

TEST_F(StreamServerTest, AnEmptyBindAddressListensOnIpv4Only) {
  ASSERT_TRUE(start("", 4));
  FrameClient v4 = FrameClient::tcp(port());
  EXPECT_EQ(greet(v4, recorder, "v4"), 1u);
  EXPECT_FALSE(platform::StreamSocket::connectTcp(platform::ipv6Loopback(port())).isOpen());
}

TEST_F(StreamServerTest, TheIpv6LoopbackLiteralListensThereOnly) {
  if (!start("::1", 4)) GTEST_SKIP() << "no IPv6 loopback here";
  FrameClient v6(platform::StreamSocket::connectTcp(platform::ipv6Loopback(port())));
  EXPECT_EQ(greet(v6, recorder, "v6"), 1u);
  EXPECT_FALSE(platform::StreamSocket::connectTcp(platform::ipv4Loopback(port())).isOpen());
}

TEST_F(StreamServerTest, APortInUseFailsWithTheBindLine) {
  ASSERT_TRUE(start("127.0.0.1", 4));
  Recorder other;
  const std::string address = "127.0.0.1";
  StderrCapture err;
  EXPECT_EQ(StreamServer::startTcp(port(), address, {.maxConnections = 4}, other.handlers()), nullptr);
  EXPECT_EQ(err.take(),
            "[osc] TCP bind 127.0.0.1:" + std::to_string(port()) + " failed: Address already in use (os error 98)\n");
  FrameClient a = FrameClient::tcp(port());
  EXPECT_EQ(greet(a, recorder, "first server"), 1u);
}

TEST_F(StreamServerTest, BadPortsAndAddresses) {
  Recorder r;
  StderrCapture err;
  EXPECT_EQ(StreamServer::startTcp(65536, "127.0.0.1", {.maxConnections = 4}, r.handlers()), nullptr);
  EXPECT_EQ(StreamServer::startTcp(0xFFFFFFFFu, {}, {.maxConnections = 4}, r.handlers()), nullptr);
  EXPECT_EQ(err.take(), "") << "a bad port prints nothing";

  // Brackets make no IPv6 literal; the name goes to the resolver and fails.
  StderrCapture err2;
  EXPECT_EQ(StreamServer::startTcp(0, "[::1]", {.maxConnections = 4}, r.handlers()), nullptr);
  EXPECT_EQ(err2.take().rfind("[osc] TCP bind [::1]:0 failed: ", 0), 0u);

  // Text that is not UTF-8 counts as no address: "0.0.0.0".
  std::unique_ptr<StreamServer> s = StreamServer::startTcp(0, "\xff\xfe", {.maxConnections = 4}, r.handlers());
  ASSERT_NE(s, nullptr);
  FrameClient a = FrameClient::tcp(static_cast<uint16_t>(s->localPort()));
  EXPECT_EQ(greet(a, r, "any"), 1u);
  s.reset();
}

}  // namespace
}  // namespace orvane::osc_net::test
