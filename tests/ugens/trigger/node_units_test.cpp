// The units that act on nodes, seen as a client sees them: node
// notifications ("/n_off", "/n_on", "/n_end") to a notified client and the
// synths that remain in the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ugens/trigger_render.h"

namespace orvane::test {
namespace {

constexpr int32_t kController = 1000;
constexpr int32_t kTarget = 2000;

// A harness with a notified client and a running target synth (a DC source).
struct NodeHarness {
  RenderHarness h{64};
  NodeHarness() {
    Notify(h);
    SynthDefBuilder d("target");
    d.addUnit("DC", Rate::Audio, {d.constant(1.f)}, 1);
    EXPECT_TRUE(h.AddDef(d));
    EXPECT_EQ(h.NewSynth("target", kTarget), 0);
    h.RenderBlock();
    h.harness().TakeReplies();
  }
  // The node notifications of one block but the synths' starts, as
  // (address, node id). A node ended by a unit of a later synth leaves the
  // tree, with its notification, when the block walk next reaches it.
  std::vector<std::pair<std::string, int32_t>> Block(const std::string& control = "", float value = 0.f) {
    if (!control.empty()) {
      EXPECT_EQ(h.Set(kController, control, value), 0);
    }
    h.RenderBlock();
    std::vector<std::pair<std::string, int32_t>> out;
    for (const Message& m : Decode(h.harness().TakeReplies()))
      if (m.address.rfind("/n_", 0) == 0 && m.address != "/n_go" && !m.ints.empty())
        out.emplace_back(m.address, m.ints[0]);
    return out;
  }
  using Events = std::vector<std::pair<std::string, int32_t>>;
};

TEST(NodeUnits, PauseActsOnlyWhenTheGateChanges) {
  NodeHarness n;
  ASSERT_TRUE(Start(n.h, SeqRowDef({"", "Pause", {CtlOf(1), ConstOf(kTarget)}, Rate::Control}, "pause"), kController));
  n.h.harness().TakeReplies();
  EXPECT_EQ(n.Block(), NodeHarness::Events{});
  EXPECT_EQ(n.Block("i0", 0.f), (NodeHarness::Events{{"/n_off", kTarget}}));
  EXPECT_EQ(n.Block("i0", 0.f), NodeHarness::Events{});
  EXPECT_EQ(n.Block("i0", 2.f), (NodeHarness::Events{{"/n_on", kTarget}}));
  EXPECT_EQ(n.Block("i0", 1.f), NodeHarness::Events{});
}

TEST(NodeUnits, FreeEndsTheNamedNodeOnARise) {
  NodeHarness n;
  ASSERT_TRUE(Start(n.h, SeqRowDef({"", "Free", {CtlOf(0), ConstOf(kTarget)}, Rate::Control}, "free"), kController));
  n.h.harness().TakeReplies();
  EXPECT_EQ(n.Block(), NodeHarness::Events{});
  NodeHarness::Events ended = n.Block("i0", 1.f);
  const NodeHarness::Events next = n.Block();
  ended.insert(ended.end(), next.begin(), next.end());
  EXPECT_EQ(ended, (NodeHarness::Events{{"/n_end", kTarget}}));
  EXPECT_EQ(n.h.Synth(kTarget), nullptr);
  // No node of that id any more: nothing happens.
  EXPECT_EQ(n.Block("i0", 0.f), NodeHarness::Events{});
  EXPECT_EQ(n.Block("i0", 1.f), NodeHarness::Events{});
  EXPECT_NE(n.h.Synth(kController), nullptr);
}

TEST(NodeUnits, FreeSelfAndPauseSelfActOnTheirOwnSynth) {
  for (const auto& [unit, event] :
       {std::pair<const char*, const char*>{"FreeSelf", "/n_end"}, {"PauseSelf", "/n_off"}}) {
    SCOPED_TRACE(unit);
    NodeHarness n;
    ASSERT_TRUE(Start(n.h, SeqRowDef({"", unit, {CtlOf(0)}, Rate::Control, 0}, unit), kController));
    n.h.harness().TakeReplies();
    EXPECT_EQ(n.Block(), NodeHarness::Events{});
    NodeHarness::Events events = n.Block("i0", 1.f);
    const NodeHarness::Events next = n.Block();
    events.insert(events.end(), next.begin(), next.end());
    EXPECT_EQ(events, (NodeHarness::Events{{event, kController}}));
    EXPECT_EQ(n.h.Synth(kTarget) != nullptr, true);
  }
}

// A positive trigger at construction ends the synth before its first block
// is heard.
TEST(NodeUnits, FreeSelfPositiveAtConstructionEndsAtOnce) {
  NodeHarness n;
  ASSERT_TRUE(Start(n.h, SeqRowDef({"", "FreeSelf", {CtlOf(1)}, Rate::Control, 0}, "early"), kController));
  NodeHarness::Events events = n.Block();
  const NodeHarness::Events next = n.Block();
  events.insert(events.end(), next.begin(), next.end());
  EXPECT_EQ(std::count(events.begin(), events.end(), std::make_pair(std::string("/n_end"), kController)), 1);
  EXPECT_EQ(n.h.Synth(kController), nullptr);
}

// Done follows a Line's done flag; FreeSelfWhenDone and PauseSelfWhenDone
// act when it is set. The Line lasts two control periods.
TEST(NodeUnits, DoneAndTheWhenDoneUnitsFollowTheWatchedUnit) {
  const float twoBlocks = 2.f * 64.f / 48000.f;
  for (const auto& [unit, event] : {std::pair<const char*, const char*>{"Done", ""},
                                    {"FreeSelfWhenDone", "/n_end"},
                                    {"PauseSelfWhenDone", "/n_off"}}) {
    SCOPED_TRACE(unit);
    NodeHarness n;
    SynthDefBuilder d(unit);
    const int line =
        d.addUnit("Line", Rate::Control, {d.constant(0.f), d.constant(1.f), d.constant(twoBlocks), d.constant(0.f)}, 1);
    d.addUnit(unit, Rate::Control, {d.output(line)}, 1);
    ASSERT_TRUE(Start(n.h, d, kController));
    n.h.harness().TakeReplies();
    std::vector<float> values;
    std::vector<int> eventBlocks;
    for (int block = 0; block < 6; ++block) {
      Graph* g = n.h.Synth(kController);
      const Unit* u = g ? g->mUnits[g->mNumUnits - 1] : nullptr;
      const NodeHarness::Events events = n.Block();
      if (u && g->mCalcFunc != &Node_Delete) values.push_back(u->mOutBuf[0][0]);
      for (const auto& e : events)
        if (e.first == event && e.second == kController) eventBlocks.push_back(block);
    }
    if (std::string(unit) == "Done") {
      ASSERT_GE(values.size(), 4u);
      EXPECT_EQ(values[0], 0.f);
      EXPECT_EQ(values[values.size() - 1], 1.f);
      EXPECT_TRUE(eventBlocks.empty());
    } else {
      EXPECT_EQ(eventBlocks.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace orvane::test
