// Trigger, node-reply and node-event records queued during a block leave, in
// order, after World_DrainFifos: to every client registered with "notify",
// each through its own route, and to nobody else; or, with a notify channel,
// once each through the channel, waiting in their rings while it has no room.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/world_fixture.h"
#include "server/node_fifos.h"
#include "server/notify_channel.h"
#include "server/world.h"
#include "test_osc_bytes.h"

namespace orvane {
namespace {

using test::Osc;

class NodeFifosTest : public test::WorldTest {
 protected:
  WorldPrivate& P() { return *world->mPrivate; }

  // A node reply as Node_SendReply queues it: name and values in one block
  // of the World's pool.
  NodeReplyMsg Reply(int32_t node, int32_t id, const std::string& name, const std::vector<float>& values) {
    const size_t nameBytes = (name.size() + 3) & ~size_t{3};
    void* block = World_Alloc(world, nameBytes + 4 * values.size() + 4);
    EXPECT_NE(block, nullptr);
    char* nameCopy = static_cast<char*>(block);
    std::memcpy(nameCopy, name.data(), name.size());
    auto* vals = reinterpret_cast<float*>(nameCopy + nameBytes);
    for (size_t i = 0; i < values.size(); ++i) vals[i] = values[i];
    return NodeReplyMsg{
        world, node, id, static_cast<int32_t>(values.size()), vals, static_cast<int32_t>(name.size()), nameCopy, block};
  }

  NodeEventMsg Event(int32_t type, int32_t node, bool group, int32_t parent = 0, int32_t prev = -1, int32_t next = -1,
                     int32_t head = -1, int32_t tail = -1) {
    return NodeEventMsg{world, node, parent, prev, next, group ? 1 : 0, head, tail, type};
  }

  // Each message once per registered client, the clients in route order.
  using Sent = std::vector<std::pair<uint64_t, std::string>>;
  static Sent ToClients(const std::vector<std::string>& messages, const std::vector<uint64_t>& clients) {
    Sent out;
    for (const std::string& m : messages)
      for (uint64_t c : clients) out.emplace_back(c, m);
    return out;
  }
  // What the capturing routes received since the last call.
  Sent Received() {
    Sent out;
    for (const test::CapturedReply& r : TakeReplies()) out.emplace_back(r.client, r.bytes);
    return out;
  }
};

TEST_F(NodeFifosTest, EveryNotifiedClientGetsEachMessageInOrder) {
  // Clients registered out of order; the command's own client 7 is not one.
  ASSERT_GE(World_RegisterClient(world, Route(5), 5), 0);
  ASSERT_GE(World_RegisterClient(world, Route(3), 3), 0);
  ASSERT_GE(World_RegisterClient(world, Route(900), 2), 0);

  // Posted while a block runs, kinds interleaved.
  ASSERT_TRUE(P().mNodeEvents.Write(Event(kNodeEvent_Go, 1000, false, 1, 999, 1001)));
  ASSERT_TRUE(P().mTriggers.Write(TriggerMsg{world, 1000, 4, 0.5f}));
  ASSERT_TRUE(P().mNodeMsgs.Write(Reply(1000, 9, "/reply", {1.f, 2.f, 3.f})));
  ASSERT_TRUE(P().mNodeEvents.Write(Event(kNodeEvent_Move, 1, true, 0, -1, -1, 1000, 1001)));
  ASSERT_TRUE(P().mTriggers.Write(TriggerMsg{world, 1001, -2, -1.25f}));
  ASSERT_TRUE(P().mNodeMsgs.Write(Reply(1001, 0, "/r0", {})));
  for (int32_t type = kNodeEvent_End; type <= kNodeEvent_Info; ++type)
    ASSERT_TRUE(P().mNodeEvents.Write(Event(type, 1002, false)));
  EXPECT_TRUE(TakeReplies().empty());  // nothing leaves before the drain

  World_DrainFifos(world);

  auto event = [](const char* address, std::vector<int32_t> ints) {
    return Osc([&](auto& p) {
      p << osc::BeginMessage(address);
      for (int32_t v : ints) p << v;
      p << osc::EndMessage;
    });
  };
  const std::vector<std::string> messages = {
      // Triggers, then node replies, then node events, each in posting order.
      Osc([](auto& p) { p << osc::BeginMessage("/tr") << 1000 << 4 << 0.5f << osc::EndMessage; }),
      Osc([](auto& p) { p << osc::BeginMessage("/tr") << 1001 << -2 << -1.25f << osc::EndMessage; }),
      Osc([](auto& p) { p << osc::BeginMessage("/reply") << 1000 << 9 << 1.f << 2.f << 3.f << osc::EndMessage; }),
      Osc([](auto& p) { p << osc::BeginMessage("/r0") << 1001 << 0 << osc::EndMessage; }),
      event("/n_go", {1000, 1, 999, 1001, 0}),
      event("/n_move", {1, 0, -1, -1, 1, 1000, 1001}),
      event("/n_end", {1002, 0, -1, -1, 0}),
      event("/n_on", {1002, 0, -1, -1, 0}),
      event("/n_off", {1002, 0, -1, -1, 0}),
      event("/n_move", {1002, 0, -1, -1, 0}),
      event("/n_info", {1002, 0, -1, -1, 0}),
  };
  EXPECT_EQ(Received(), ToClients(messages, {3, 5, 900}));
  EXPECT_TRUE(P().mTriggers.IsEmpty() && P().mNodeMsgs.IsEmpty() && P().mNodeEvents.IsEmpty());

  // A client that unregisters gets nothing more.
  ASSERT_TRUE(World_UnregisterClient(world, Route(5)));
  ASSERT_TRUE(P().mTriggers.Write(TriggerMsg{world, 1, 2, 3.f}));
  World_DrainFifos(world);
  EXPECT_EQ(
      Received(),
      ToClients({Osc([](auto& p) { p << osc::BeginMessage("/tr") << 1 << 2 << 3.f << osc::EndMessage; })}, {3, 900}));
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(NodeFifosTest, AFullRingDropsOnlyTheNewRecord) {
  ASSERT_GE(World_RegisterClient(world, Route(1), 1), 0);
  for (int32_t i = 0; i < kNodeFifoSize - 1; ++i)
    ASSERT_TRUE(P().mTriggers.Write(TriggerMsg{world, 1000, i, 0.f})) << i;
  EXPECT_FALSE(P().mTriggers.Write(TriggerMsg{world, 1000, 5000, 0.f}));
  World_DrainFifos(world);
  const std::vector<test::CapturedReply> sent = TakeReplies();
  ASSERT_EQ(sent.size(), static_cast<size_t>(kNodeFifoSize - 1));
  for (int32_t i = 0; i < kNodeFifoSize - 1; ++i)
    ASSERT_EQ(sent[i].bytes,
              Osc([&](auto& p) { p << osc::BeginMessage("/tr") << 1000 << i << 0.f << osc::EndMessage; }));
  // The ring wraps: it takes as many more after the drain.
  for (int32_t i = 0; i < kNodeFifoSize - 1; ++i) ASSERT_TRUE(P().mTriggers.Write(TriggerMsg{world, 1, i, 0.f}));
  World_DrainFifos(world);
  EXPECT_EQ(TakeReplies().size(), static_cast<size_t>(kNodeFifoSize - 1));
}

// Posting into a full ring drops its oldest record, whatever its kind, and
// counts it: what is heard afterwards is the newest ring's worth, in order,
// and a dropped node reply's block goes back to the pool.
// A pool that holds a full ring of node replies.
class NodeFifosOfAFullPool : public NodeFifosTest {
 protected:
  WorldConfig Config() const override {
    WorldConfig config = test::WorldHarness::SmallConfig();
    config.realTimeMemoryKB = 8192;
    return config;
  }
};

TEST_F(NodeFifosOfAFullPool, PostingIntoAFullRingDropsTheOldestAndCountsIt) {
  constexpr int32_t kHeld = kNodeFifoSize - 1;
  constexpr int32_t kOver = 5;
  struct Row {
    const char* kind;
    std::function<void(int32_t i)> post;
    std::function<std::string(int32_t i)> heard;
  };
  const auto message = [](const char* address, std::vector<int32_t> ints) {
    return Osc([&](auto& p) {
      p << osc::BeginMessage(address);
      for (int32_t v : ints) p << v;
      p << osc::EndMessage;
    });
  };
  const Row rows[] = {
      {"trigger",
       [&](int32_t i) {
         NodeFifos_PostTrigger(TriggerMsg{world, 1000, i, 0.f});
       },
       [](int32_t i) {
         return Osc([&](auto& p) { p << osc::BeginMessage("/tr") << 1000 << i << 0.f << osc::EndMessage; });
       }},
      {"node reply", [&](int32_t i) { NodeFifos_PostNodeReply(Reply(1000, i, "/r", {})); },
       [&](int32_t i) {
         return message("/r", {1000, i});
       }},
      {"node event", [&](int32_t i) { NodeFifos_PostNodeEvent(Event(kNodeEvent_Go, i, false)); },
       [&](int32_t i) {
         return message("/n_go", {i, 0, -1, -1, 0});
       }},
  };
  ASSERT_GE(World_RegisterClient(world, Route(1), 1), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    const size_t freeBefore = World_FreeRtMemory(world);
    const uint64_t droppedBefore = NodeFifos_Dropped();
    for (int32_t i = 0; i < kHeld + kOver; ++i) row.post(i);
    EXPECT_EQ(NodeFifos_Dropped() - droppedBefore, static_cast<uint64_t>(kOver));
    World_DrainFifos(world);
    const std::vector<test::CapturedReply> sent = TakeReplies();
    ASSERT_EQ(sent.size(), static_cast<size_t>(kHeld));
    for (int32_t i = 0; i < kHeld; ++i) ASSERT_EQ(sent[i].bytes, row.heard(kOver + i)) << i;
    EXPECT_EQ(World_FreeRtMemory(world), freeBefore);
  }
}

TEST_F(NodeFifosTest, NodeReplyBlocksGoBackToThePool) {
  const size_t freeBefore = World_FreeRtMemory(world);

  // Without clients the records are still taken and their blocks freed.
  ASSERT_TRUE(P().mNodeMsgs.Write(Reply(1000, 1, "/a", {1.f})));
  ASSERT_TRUE(P().mNodeMsgs.Write(Reply(1000, 2, "/b", {})));
  EXPECT_LT(World_FreeRtMemory(world), freeBefore);
  World_DrainFifos(world);
  EXPECT_TRUE(TakeReplies().empty());
  EXPECT_EQ(World_FreeRtMemory(world), freeBefore);

  // A reply too large for the 8,192-byte working buffer is dropped with a log
  // line and its block freed; the block and the replies after it go on.
  ASSERT_GE(World_RegisterClient(world, Route(2), 2), 0);
  ASSERT_TRUE(P().mNodeMsgs.Write(Reply(1000, 1, "/big", std::vector<float>(2000, 1.f))));
  ASSERT_TRUE(P().mNodeMsgs.Write(Reply(1000, 2, "/small", {0.25f})));
  ASSERT_TRUE(P().mTriggers.Write(TriggerMsg{world, 1000, 3, 1.f}));
  World_DrainFifos(world);
  EXPECT_EQ(Received(),
            ToClients({Osc([](auto& p) { p << osc::BeginMessage("/tr") << 1000 << 3 << 1.f << osc::EndMessage; }),
                       Osc([](auto& p) { p << osc::BeginMessage("/small") << 1000 << 2 << 0.25f << osc::EndMessage; })},
                      {2}));
  const std::vector<std::string> log = TakeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("ERROR: node reply /big of node 1000 with 2000 values does not fit 8192 bytes", 0), 0u)
      << log[0];
  EXPECT_EQ(World_FreeRtMemory(world), freeBefore);

  // The largest reply that fits is sent whole: 8 address bytes + 1,640 tag
  // bytes + 8 + 4 x 1,634 values = 8,192; one value more is dropped.
  ASSERT_TRUE(P().mNodeMsgs.Write(Reply(7, 1, "/fit", std::vector<float>(1634, 2.f))));
  ASSERT_TRUE(P().mNodeMsgs.Write(Reply(7, 1, "/fit", std::vector<float>(1635, 2.f))));
  World_DrainFifos(world);
  const std::vector<test::CapturedReply> sent = TakeReplies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.size(), 8192u);
  EXPECT_EQ(TakeLog().size(), 1u);
}

// Takes `room` notifications, then refuses them until it is given more room.
class RecordingChannel : public NotifyChannel {
 public:
  bool sendToClients(const char* msg, int32_t length) override {
    if (room == 0) return false;
    --room;
    sent.emplace_back(msg, static_cast<size_t>(length));
    return true;
  }
  void clientsChanged() override { ++changes; }

  int room = 0;
  int changes = 0;
  std::vector<std::string> sent;
};

class NodeFifosThroughAChannel : public NodeFifosTest {
 protected:
  WorldConfig Config() const override {
    WorldConfig config = test::WorldHarness::SmallConfig();
    config.notifyChannel = &channel;
    return config;
  }
  mutable RecordingChannel channel;
};

TEST_F(NodeFifosThroughAChannel, EachGoesOnceAndWaitsInItsRingWhileTheChannelHasNoRoom) {
  // The channel hears of every change of the clients, and only of changes.
  ASSERT_GE(World_RegisterClient(world, Route(1), 1), 0);
  ASSERT_GE(World_RegisterClient(world, Route(2), 2), 0);
  ASSERT_GE(World_RegisterClient(world, Route(2), 2), 0);
  EXPECT_FALSE(World_UnregisterClient(world, Route(9)));
  EXPECT_EQ(channel.changes, 2);

  const size_t freeBefore = World_FreeRtMemory(world);
  for (int32_t i = 0; i < 3; ++i) ASSERT_TRUE(P().mTriggers.Write(TriggerMsg{world, 1000, i, 0.f}));
  ASSERT_TRUE(P().mNodeMsgs.Write(Reply(1000, 1, "/a", {1.f})));
  ASSERT_TRUE(P().mNodeMsgs.Write(Reply(1000, 2, "/b", {2.f})));
  ASSERT_TRUE(P().mNodeEvents.Write(Event(kNodeEvent_Go, 1000, false)));
  channel.room = 4;
  World_DrainFifos(world);
  EXPECT_EQ(channel.sent.size(), 4u) << "three triggers and the first reply";
  EXPECT_TRUE(TakeReplies().empty()) << "nothing through the clients' own routes";
  EXPECT_TRUE(NodeFifos_Pending(world));
  EXPECT_LT(World_FreeRtMemory(world), freeBefore) << "the waiting reply keeps its block";

  channel.room = 100;
  World_DrainFifos(world);
  ASSERT_EQ(channel.sent.size(), 6u);
  EXPECT_EQ(channel.sent[4], Osc([](auto& p) { p << osc::BeginMessage("/b") << 1000 << 2 << 2.f << osc::EndMessage; }));
  EXPECT_EQ(channel.sent[5].substr(0, 8), std::string("/n_go\0\0\0", 8));
  EXPECT_FALSE(NodeFifos_Pending(world));
  EXPECT_EQ(World_FreeRtMemory(world), freeBefore);

  // Without a client the records are taken and the channel is not asked.
  ASSERT_TRUE(World_UnregisterClient(world, Route(1)));
  ASSERT_TRUE(World_UnregisterClient(world, Route(2)));
  EXPECT_EQ(channel.changes, 4);
  channel.room = 0;
  ASSERT_TRUE(P().mTriggers.Write(TriggerMsg{world, 1, 2, 3.f}));
  World_DrainFifos(world);
  EXPECT_FALSE(NodeFifos_Pending(world));
  EXPECT_EQ(channel.sent.size(), 6u);
}

}  // namespace
}  // namespace orvane
