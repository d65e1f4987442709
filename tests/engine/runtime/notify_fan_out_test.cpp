// Notifications on a real engine runtime: written into the OUT ring once for
// all the clients registered with "notify", behind a record of those clients
// that follows every change; kept by the World while the ring has no room,
// none lost; and the registration of a client whose connection ended freed
// by the message its transport sends, also when a cold switch holds it.
#include "engine/runtime/notify_fan_out.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <osc/OscOutboundPacketStream.h>

#include "engine/runtime/client_closed.h"
#include "engine/runtime/engine_runtime.h"
#include "engine/runtime/engine_world.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring.h"
#include "engine/services/ring_log.h"
#include "server/world.h"
#include "test-tools/runtime_harness.h"

namespace orvane {
namespace {

using test::OscAddress;
using test::OscIntArgs;
using test::OscInts;
using test::RuntimeHarness;

// An OUT record as it stands in the ring.
struct Raw {
  uint32_t kind;
  uint32_t source;
  std::string bytes;
};

// The OUT ring's records, log lines apart, without handing notifications out.
std::vector<Raw> TakeRaw() {
  std::vector<Raw> out;
  drain_out_ring(
      [](void* context, uint32_t source, uint32_t kind, const uint8_t* payload, uint32_t len, uint32_t) {
        RingLine line;
        const char* text;
        uint32_t textLength;
        if (ring_line_of(payload, len, &line, &text, &textLength)) return;
        static_cast<std::vector<Raw>*>(context)->push_back(
            Raw{kind, source, std::string(reinterpret_cast<const char*>(payload), len)});
      },
      &out, 0);
  return out;
}

// The clients a list record names.
std::vector<uint32_t> ListOf(const Raw& record) {
  uint32_t count = 0;
  std::memcpy(&count, record.bytes.data(), 4);
  std::vector<uint32_t> ids(count);
  if (count > 0) std::memcpy(ids.data(), record.bytes.data() + 4, 4 * size_t{count});
  return ids;
}

std::string IntMessage(const char* address, const std::vector<int32_t>& args) {
  std::vector<char> buffer(64 + 5 * args.size());
  osc::OutboundPacketStream p(buffer.data(), buffer.size());
  p << osc::BeginMessage(address);
  for (const int32_t a : args) p << static_cast<osc::int32>(a);
  p << osc::EndMessage;
  return std::string(p.Data(), p.Size());
}

bool SendClosed(RuntimeHarness& h, uint32_t client) {
  const auto message = client_closed_message();
  return h.send(client, message.data(), static_cast<uint32_t>(message.size()));
}

uint32_t RegisteredClients() { return engine_world()->mPrivate->mClients.size(); }

class NotifyFanOut : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.ok()); }
  RuntimeHarness h;
};

TEST_F(NotifyFanOut, ANotificationIsWrittenOnceBehindTheListOfItsClients) {
  std::vector<uint32_t> clients;
  for (uint32_t c = 11; c < 43; ++c) {
    ASSERT_TRUE(h.send(c, OscInts("/notify", {1})));
    clients.push_back(c);
  }
  h.runBlocks(2);  // 32 records a block
  ASSERT_TRUE(h.send(3, OscInts("/g_new", {100, 0, 0})));
  h.runBlocks(1);

  std::vector<uint32_t> list;
  int notifications = 0;
  for (const Raw& r : TakeRaw()) {
    if (r.kind == kOutKindNotifyList) list = ListOf(r);
    if (r.kind != kOutKindNotifyClients) continue;
    ++notifications;
    EXPECT_EQ(OscAddress(r.bytes), "/n_go");
    EXPECT_EQ(list, clients) << "the list ahead of it names every client, in the World's order";
  }
  EXPECT_EQ(notifications, 1) << "one record for 32 clients";
}

TEST_F(NotifyFanOut, TheListChangesWhereTheCommandsThatChangedItStand) {
  ASSERT_TRUE(h.send(5, OscInts("/notify", {1})));
  ASSERT_TRUE(h.send(3, OscInts("/g_new", {100, 0, 0})));
  h.runBlocks(1);
  ASSERT_TRUE(h.send(6, OscInts("/notify", {1})));
  ASSERT_TRUE(h.send(5, OscInts("/notify", {0})));
  ASSERT_TRUE(h.send(3, OscInts("/g_new", {101, 0, 0})));
  h.runBlocks(1);
  ASSERT_TRUE(h.send(6, OscInts("/notify", {0})));
  ASSERT_TRUE(h.send(3, OscInts("/g_new", {102, 0, 0})));
  h.runBlocks(1);

  std::vector<std::pair<uint32_t, int32_t>> heard;  // client, node
  for (const auto& r : h.takeOut())
    if (OscAddress(r.bytes) == "/n_go") heard.emplace_back(r.source, OscIntArgs(r.bytes).at(0));
  const std::vector<std::pair<uint32_t, int32_t>> expected = {{5, 100}, {6, 101}};
  EXPECT_EQ(heard, expected);
  // With nobody to notify, the empty list goes out with the next block.
  h.runBlocks(1);
  h.takeOut();
  EXPECT_TRUE(h.notifyClients().empty());
}

TEST_F(NotifyFanOut, NotificationsWaitForRoomInTheRingAndNoneIsLost) {
  ASSERT_TRUE(h.send(5, OscInts("/notify", {1})));
  h.runBlocks(1);
  h.takeOut();
  // A little more room than the command's answer needs, far less than the
  // 1,000 "/n_go" it makes (about 60 KB).
  const std::string junk = OscInts("/junk", {});
  while (engine_out_ring_free_bytes() >= 20000)
    ASSERT_TRUE(write_engine_out_ring(kOutKindReply, 99, junk.data(), static_cast<uint32_t>(junk.size())));
  // "/g_new" with 1,000 (id, action, target) triples.
  std::vector<int32_t> triples;
  for (int32_t id = 1000; id < 2000; ++id) triples.insert(triples.end(), {id, 0, 0});
  const std::string groups = IntMessage("/g_new", triples);
  const uint32_t droppedBefore = engine_metrics()->dropped.load();
  ASSERT_TRUE(h.send(3, groups));

  std::vector<int32_t> started;
  for (int block = 0; block < 200 && started.size() < 1000; ++block) {
    h.runBlocks(1);
    for (const auto& r : h.takeOut())
      if (OscAddress(r.bytes) == "/n_go") started.push_back(OscIntArgs(r.bytes).at(0));
  }
  ASSERT_EQ(started.size(), 1000u);
  for (int32_t i = 0; i < 1000; ++i) ASSERT_EQ(started[i], 1000 + i) << "in the order the groups started";
  EXPECT_EQ(engine_metrics()->dropped.load(), droppedBefore);
}

class ClientClosed : public NotifyFanOut {};

TEST_F(ClientClosed, EachClientThatHangsUpFreesItsSlot) {
  h.takeLog();
  // More clients than the World has slots for (64), one after the other.
  for (uint32_t c = 100; c < 170; ++c) {
    ASSERT_TRUE(h.send(c, OscInts("/notify", {1})));
    ASSERT_TRUE(SendClosed(h, c));
    h.runBlocks(1);
    const auto out = h.takeOut();
    ASSERT_EQ(out.size(), 1u) << "only the answer to \"/notify\", client " << c;
    EXPECT_EQ(OscAddress(out[0].bytes), "/done") << "client " << c;
  }
  EXPECT_EQ(RegisteredClients(), 0u);
  for (const std::string& line : h.takeLog()) ADD_FAILURE() << "no line for a client that hung up: " << line;
  // A client that never registered hangs up quietly too.
  ASSERT_TRUE(SendClosed(h, 500));
  h.runBlocks(1);
  EXPECT_TRUE(h.takeOut().empty());
  EXPECT_TRUE(h.takeLog().empty());
}

TEST_F(ClientClosed, AClientThatHungUpDuringAColdSwitchIsNotBroughtBack) {
  ASSERT_TRUE(h.send(9, OscInts("/notify", {1})));
  ASSERT_TRUE(h.send(10, OscInts("/notify", {1})));
  h.runBlocks(1);
  h.takeOut();
  teardown_world();
  ASSERT_TRUE(SendClosed(h, 9));
  engine_reinit(48000.0);
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(h.send(3, OscInts("/g_new", {100, 0, 0})));
  h.runBlocks(1);
  std::vector<uint32_t> told;
  for (const auto& r : h.takeOut())
    if (OscAddress(r.bytes) == "/n_go") told.push_back(r.source);
  EXPECT_EQ(told, std::vector<uint32_t>{10});
}

}  // namespace
}  // namespace orvane
