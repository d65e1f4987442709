// Routing by address prefix: the table's choice (longest prefix whatever the
// registration order, the first of equal ones, byte prefixes, packets
// without a readable address) and the router's handling of packets nobody
// takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/runtime/prefix_route_table.h"
#include "engine/runtime/router.h"
#include "test-tools/runtime_harness.h"

namespace orvane {
namespace {

using test::OscInts;
using test::RuntimeHarness;

// Handlers that record which of them was called.
struct Recorder {
  std::string last;
  uint32_t lastSource = 0;
};
Recorder gRecorder;

template <int N>
bool Route(void*, const RouteCallCtx* call, const uint8_t*, uint32_t) {
  gRecorder.last = "route" + std::to_string(N);
  gRecorder.lastSource = call ? call->sourceId : 0;
  return true;
}
bool Default(void*, const RouteCallCtx*, const uint8_t*, uint32_t) {
  gRecorder.last = "default";
  return true;
}

// What the table picks for a packet: a route's name, "default", or "none".
std::string Pick(const PrefixRouteTable& t, const std::string& packet) {
  RouteTarget target;
  if (!t.lookup(reinterpret_cast<const uint8_t*>(packet.data()), static_cast<uint32_t>(packet.size()), &target))
    return "none";
  gRecorder.last = "(no handler)";
  if (target.handler) target.handler(target.context, nullptr, nullptr, 0);
  return gRecorder.last;
}

std::string Msg(const std::string& address) { return OscInts(address.c_str(), {}); }

TEST(PrefixRouteTable, LongestPrefixWinsInEitherRegistrationOrder) {
  for (const bool shortFirst : {true, false}) {
    SCOPED_TRACE(shortFirst ? "short prefix first" : "long prefix first");
    PrefixRouteTable t;
    t.setDefault(Default, nullptr);
    if (shortFirst) {
      t.add("/clock/", Route<1>, nullptr);
      t.add("/clock/notify/", Route<2>, nullptr);
    } else {
      t.add("/clock/notify/", Route<2>, nullptr);
      t.add("/clock/", Route<1>, nullptr);
    }
    EXPECT_EQ(Pick(t, Msg("/clock/notify/tempo")), "route2");
    EXPECT_EQ(Pick(t, Msg("/clock/notify/")), "route2");
    EXPECT_EQ(Pick(t, Msg("/clock/tempo")), "route1");
    EXPECT_EQ(Pick(t, Msg("/clock/notif")), "route1");
    EXPECT_EQ(Pick(t, Msg("/clock")), "default");
  }
}

TEST(PrefixRouteTable, PacketsAndTheirRoutes) {
  PrefixRouteTable t;
  t.setDefault(Default, nullptr);
  t.add("/orvane/", Route<1>, nullptr);
  t.add("/orvane/", Route<2>, nullptr);      // a tie: the first registered wins
  t.add("/midi/", nullptr, nullptr);         // registered without a handler
  t.add("/sched/flush", Route<3>, nullptr);  // one address, not a prefix
  const struct {
    const char* why;
    std::string packet;
    const char* expected;
  } cases[] = {
      {"first of two equal prefixes", Msg("/orvane/status"), "route1"},
      {"prefix without its slash", Msg("/orvane"), "default"},
      {"one more letter, no slash", Msg("/orvanex"), "default"},
      {"bytes, not path segments", Msg("/orvane//x"), "route1"},
      {"route without a handler", Msg("/midi/ports"), "(no handler)"},
      {"an address entry, whole", Msg("/sched/flush"), "route3"},
      {"an address entry and more letters", Msg("/sched/flushall"), "default"},
      {"an address entry and a path below it", Msg("/sched/flush/x"), "default"},
      {"a bundle goes to the default", test::OscBundle(NtpTime::fromBits(1), {Msg("/orvane/x")}), "default"},
      {"no zero byte within the length", std::string("/orvane/status"), "none"},
      {"first byte not '/'", std::string("orvane/\0\0\0\0\0", 12), "none"},
      {"shorter than 4 bytes", std::string("/a\0", 3), "none"},
      {"empty", std::string(), "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(Pick(t, c.packet), c.expected) << c.why;
}

TEST(PrefixRouteTable, RegistrationLimits) {
  PrefixRouteTable t;
  t.setDefault(Default, nullptr);
  EXPECT_FALSE(t.add("", Route<1>, nullptr));
  EXPECT_FALSE(t.add(std::string(64, 'a').c_str(), Route<1>, nullptr));
  EXPECT_TRUE(t.add(("/" + std::string(62, 'a')).c_str(), Route<1>, nullptr));
  for (int i = 1; i < 16; ++i) EXPECT_TRUE(t.add(("/p" + std::to_string(i) + "/").c_str(), Route<2>, nullptr));
  EXPECT_FALSE(t.add("/seventeenth/", Route<3>, nullptr));
  EXPECT_EQ(t.count(), 16u);
  EXPECT_EQ(Pick(t, Msg("/seventeenth/x")), "default");
}

class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.ok());
    h.takeLog();  // the lines of bring-up
  }
  static void Send(const std::string& packet, uint32_t source = 3) {
    route_message(reinterpret_cast<const uint8_t*>(packet.data()), static_cast<uint32_t>(packet.size()),
                  RouteCallCtx{.sourceId = source});
  }
  RuntimeHarness h;
};

TEST_F(Router, PacketsNobodyTakesAreAnsweredFailAndLogged) {
  // The control prefixes have no handler until the control side exists: their
  // messages are refused here, never performed by the World. Their sender
  // is told, as it would be by the World.
  const struct {
    std::string packet;
    const char* shown;   // the address bytes in the log line
    const char* answer;  // to the sender
  } cases[] = {
      {Msg("/midi/ports"), "/midi/ports", "/fail /midi/ports no route serves this address now"},
      {Msg("/orvane/status"), "/orvane/status", "/fail /orvane/status no route serves this address now"},
      // No terminating zero.
      {std::string("/status"), "/status", "/fail /status no such command: the address does not end"},
      // Neither an address nor a command's bare name, nor a command's number.
      {std::string("xyz\0", 4), "xyz", "/fail xyz no such command"},
      {OscInts("no_such", {1}), "no_such", "/fail no_such no such command"},
      {std::string("\0\0\0\x63", 4), "", "/fail 99 no such command: no command has this number"},
  };
  for (const auto& c : cases) {
    const uint32_t before = route_unrouted_count();
    Send(c.packet);
    EXPECT_EQ(route_unrouted_count(), before + 1) << c.shown;
    const auto log = h.takeLog();
    const std::string line = std::string("ERROR: no backend for OSC ") + c.shown + " \u2014 dropped";
    if (before < 16)
      EXPECT_EQ(log, std::vector<std::string>{line});
    else
      EXPECT_TRUE(log.empty());
    const auto out = h.takeOut();
    ASSERT_EQ(out.size(), 1u) << c.shown;
    EXPECT_EQ(out[0].source, 3u);
    EXPECT_EQ(test::OscText(out[0].bytes), c.answer);
  }
}

// A command addressed by its bare name or its number, sent alone, reaches
// the World as it does inside a bundle (it was once dropped as unrouted).
TEST_F(Router, ACommandByItsBareNameOrItsNumberReachesTheWorld) {
  // The address 0 0 0 52 ("/sync"), then ,i 7.
  const std::string numbered("\0\0\0\x34,i\0\0\0\0\0\x07", 12);
  const std::pair<std::string, const char*> syncs[] = {{OscInts("sync", {5}), "/synced 5"}, {numbered, "/synced 7"}};
  for (const auto& [sync, synced] : syncs) {
    const uint32_t before = route_unrouted_count();
    EXPECT_FALSE(
        route_bypasses_world(reinterpret_cast<const uint8_t*>(sync.data()), static_cast<uint32_t>(sync.size())));
    Send(sync);
    EXPECT_EQ(route_unrouted_count(), before);
    const auto out = h.takeOut();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(test::OscText(out[0].bytes), synced);
  }
  Send(OscInts("n_free", {4322}));
  const auto out = h.takeOut();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(test::OscText(out[0].bytes), "/fail n_free Node 4322 not found");
}

TEST_F(Router, OnlyTheFirstSixteenUnroutedPacketsAreLogged) {
  // The count lives as long as the process: earlier tests in the same
  // process may have used some of the sixteen lines.
  const uint32_t start = route_unrouted_count();
  for (int i = 0; i < 20; ++i) Send(Msg("/gamepad/x"));
  const size_t expected = start >= 16 ? 0 : 16 - start;
  EXPECT_EQ(h.takeLog().size(), expected);
  const uint32_t before = route_unrouted_count();
  Send(Msg("/gamepad/y"));
  EXPECT_EQ(route_unrouted_count(), before + 1);
  EXPECT_TRUE(h.takeLog().empty());
}

TEST_F(Router, ControlPrefixesReachTheirHandlerWithTheClient) {
  PrefixRouteTable t;
  register_rt_routes(t, ControlRoute{.handler = Route<7>});
  engine_set_rt_route_table(&t);
  Send(Msg("/clock/tempo"), 99);
  EXPECT_EQ(gRecorder.last, "route7");
  EXPECT_EQ(gRecorder.lastSource, 99u);
  engine_set_rt_route_table(&h.routes());
}

}  // namespace
}  // namespace orvane
