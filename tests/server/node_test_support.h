// Shared pieces of the node, group and synth tests: a few unit types of our
// own, definitions built with the synth-definition writer, tree building
// through the same calls the node commands make, a check of the node-tree
// mirror against the tree, and decoding of the node notifications.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <osc/OscReceivedElements.h>

#include "engine/services/engine_runtime_state.h"
#include "engine/services/node_tree_mirror.h"
#include "fixtures/world_fixture.h"
#include "platform/float_to_int.h"
#include "server/graph.h"
#include "server/graph_def.h"
#include "server/group.h"
#include "server/node.h"
#include "server/node_fifos.h"
#include "server/perform_osc.h"
#include "server/unit_registry.h"
#include "server/world.h"
#include "test-tools/synthdef_writer.h"

namespace orvane::test {

// --- Unit types -------------------------------------------------------------

// IDs of the synths whose probe unit ran, in order of computation.
inline std::vector<int32_t>& ProbeLog() {
  static std::vector<int32_t> log;
  return log;
}

// "NodesProbe": records its synth's ID each time it runs.
inline void NodesProbe_next(Unit* unit, int32_t) { ProbeLog().push_back(unit->mParent->mID); }
inline void NodesProbe_Ctor(Unit* unit) { unit->mCalcFunc = NodesProbe_next; }

// "NodesControl": one output per control of the synth, read through its mapping.
inline void NodesControl_next(Unit* unit, int32_t) {
  Graph* g = unit->mParent;
  for (uint32_t i = 0; i < unit->mNumOutputs && i < g->mNumControls; ++i) unit->mOutBuf[i][0] = *g->mMapControls[i];
}
inline void NodesControl_Ctor(Unit* unit) {
  unit->mCalcFunc = NodesControl_next;
  NodesControl_next(unit, 1);
}

// "NodesDone": input 0 the done action, input 1 a trigger; applies the action
// once, in the first block in which the trigger is above 0.
struct NodesDone : Unit {
  int32_t mFired;
};
inline void NodesDone_next(Unit* unit, int32_t) {
  auto* u = static_cast<NodesDone*>(unit);
  if (u->mFired || unit->mInBuf[1][0] <= 0.f) return;
  u->mFired = 1;
  Node_ApplyDoneAction(truncToInt32(unit->mInBuf[0][0]), unit);
}
inline void NodesDone_Ctor(Unit* unit) {
  static_cast<NodesDone*>(unit)->mFired = 0;
  unit->mCalcFunc = NodesDone_next;
}

// "NodesEndAtOnce": reports itself done from its constructor.
inline void NodesEndAtOnce_Ctor(Unit* unit) { unit->mDone = 1; }

// "NodesFreeSelf": applies done action 2 from its constructor, as a unit that
// computes its first sample there and finds itself finished.
inline void NodesFreeSelf_Ctor(Unit* unit) { Node_ApplyDoneAction(2, unit); }

// "NodesPauseSelf": applies done action 1 (pause) from its constructor, as a
// unit that computes its first sample there and pauses its synth.
inline void NodesPauseSelf_Ctor(Unit* unit) { Node_ApplyDoneAction(1, unit); }

// "NodesCtorHook": calls the test's function from its constructor, so that a
// test can act on a synth while its units are being built.
inline std::function<void(Unit*)>& CtorHook() {
  static std::function<void(Unit*)> hook;
  return hook;
}
inline void NodesCtorHook_Ctor(Unit* unit) {
  if (CtorHook()) CtorHook()(unit);
}

// "NodesCmd": a unit command "set" (with reply) stores its float argument in
// the record and tells the route; order is checked through the log.
struct NodesCmd : Unit {
  float mValue;
  int32_t mConstructed;
};
inline std::vector<std::string>& CmdLog() {
  static std::vector<std::string> log;
  return log;
}
inline void NodesCmd_Ctor(Unit* unit) {
  static_cast<NodesCmd*>(unit)->mConstructed = 1;
  unit->mCalcFunc = [](Unit*, int32_t) {};
}
inline void NodesCmd_set(Unit* unit, OscArgReader* args, const ReplyRoute* route) {
  auto* u = static_cast<NodesCmd*>(unit);
  u->mValue = args->nextFloat(0.f);
  CmdLog().push_back((u->mConstructed ? "constructed " : "raw ") + std::to_string(u->mValue) + " client " +
                     std::to_string(route ? route->mReplyData : 0));
}

inline void RegisterNodeTestUnits() {
  UnitType_Register("NodesProbe", sizeof(Unit), NodesProbe_Ctor, nullptr, 0);
  UnitType_Register("NodesControl", sizeof(Unit), NodesControl_Ctor, nullptr, 0);
  UnitType_Register("NodesDone", sizeof(NodesDone), NodesDone_Ctor, nullptr, 0);
  UnitType_Register("NodesEndAtOnce", sizeof(Unit), NodesEndAtOnce_Ctor, nullptr, 0);
  UnitType_Register("NodesFreeSelf", sizeof(Unit), NodesFreeSelf_Ctor, nullptr, 0);
  UnitType_Register("NodesPauseSelf", sizeof(Unit), NodesPauseSelf_Ctor, nullptr, 0);
  UnitType_Register("NodesCtorHook", sizeof(Unit), NodesCtorHook_Ctor, nullptr, 0);
  UnitType_Register("NodesCmd", sizeof(NodesCmd), NodesCmd_Ctor, nullptr, 0);
  UnitCmd_RegisterWithReply("NodesCmd", "set", NodesCmd_set);
}

// --- Definitions --------------------------------------------------------------

// Reads and installs one definition image; fails the test on a refusal.
inline GraphDef* InstallDef(World* world, const std::vector<uint8_t>& bytes, const std::string& name) {
  std::string error;
  GraphDef* list = GraphDef_Recv(world, bytes.data(), bytes.size(), nullptr, &error);
  EXPECT_NE(list, nullptr) << error;
  if (list) GraphDef_InstallList(world, list);
  int32_t words[kNodeTypeNameWords] = {};
  std::strncpy(reinterpret_cast<char*>(words), name.c_str(), sizeof words - 1);
  return World_FindGraphDef(world, words);
}

// "probe": one probe unit, no controls.
inline GraphDef* InstallProbeDef(World* world) {
  SynthDefBuilder def("probe");
  def.addUnit("NodesProbe", Rate::Control, {}, 0);
  return InstallDef(world, def.bytes(2), "probe");
}

// --- The tree -----------------------------------------------------------------

inline NodeTreeHeader* MirrorHeader() { return node_tree_header(engine_shared_base()); }
inline NodeTreeEntry* MirrorEntries() { return node_tree_entries(engine_shared_base()); }

// The mirror as bring-up leaves it: every entry free, the root group mirrored.
inline void ResetMirror(World* world) {
  uint8_t* area = engine_shared_base();
  ASSERT_NE(area, nullptr);
  std::memset(area + kNodeTreeOffset, 0xFF, kNodeTreeAreaSize);
  NodeTreeHeader* h = node_tree_header(area);
  h->nodeCount.store(0);
  h->changeCounter.store(0);
  h->droppedFull.store(0);
  nodetree_reset();
  const NodeTreeRecord root = Node_MirrorRecord(world->mTopGroup);
  nodetree_add(&root, h, node_tree_entries(area));
}

// A group placed as the commands place one: checked, created, placed, announced.
inline Group* AddGroup(World* world, int32_t id, int32_t action, Node* target) {
  if (!Node_CanPlace(nullptr, action, target)) return nullptr;
  Group* g = nullptr;
  if (Group_Create(world, id, &g) != 0) return nullptr;
  EXPECT_TRUE(Node_Place(g, action, target));
  Node_PostEvent(g, kNodeEvent_Go);
  return g;
}

inline Graph* AddSynth(World* world, GraphDef* def, int32_t id, int32_t action, Node* target) {
  if (!Node_CanPlace(nullptr, action, target)) return nullptr;
  Graph* s = nullptr;
  if (Graph_New(world, def, id, nullptr, true, &s) != 0) return nullptr;
  EXPECT_TRUE(Node_Place(s, action, target));
  Node_PostEvent(s, kNodeEvent_Go);
  Graph_ConstructUnits(s);
  return s;
}

inline int32_t IdOf(const Node* n) { return n ? n->mID : -1; }

inline void CollectNodes(Node* node, std::vector<Node*>& out) {
  out.push_back(node);
  if (!node->mIsGroup) return;
  for (Node* c = static_cast<Group*>(node)->mHead; c; c = c->mNext) CollectNodes(c, out);
}

// Every node of the tree has exactly its links in the mirror, and the mirror
// holds nothing else.
inline void ExpectMirrorMatchesTree(World* world) {
  std::vector<Node*> nodes;
  CollectNodes(world->mTopGroup, nodes);
  NodeTreeEntry* entries = MirrorEntries();
  EXPECT_EQ(MirrorHeader()->nodeCount.load(), nodes.size());
  size_t used = 0;
  for (uint32_t i = 0; i < kNodeTreeCapacity; ++i) used += entries[i].nodeId != -1;
  EXPECT_EQ(used, nodes.size());
  for (Node* n : nodes) {
    SCOPED_TRACE("node " + std::to_string(n->mID));
    const int32_t index = nodetree_find(n->mID);
    ASSERT_GE(index, 0);
    const NodeTreeEntry& e = entries[index];
    EXPECT_EQ(e.nodeId, n->mID);
    EXPECT_EQ(e.parentId, IdOf(n->mParent));
    EXPECT_EQ(e.prevId, IdOf(n->mPrev));
    EXPECT_EQ(e.nextId, IdOf(n->mNext));
    EXPECT_EQ(e.isGroup, n->mIsGroup ? 1 : 0);
    EXPECT_EQ(e.firstChildId, n->mIsGroup ? IdOf(static_cast<Group*>(n)->mHead) : -1);
    const std::string expected = n->mIsGroup ? "group" : reinterpret_cast<const char*>(n->mType->mName);
    EXPECT_EQ(std::string(e.name), expected.substr(0, 31));
  }
}

// The tree as text: "0[1[1000 1001] 2[]]".
inline std::string TreeText(const Node* node) {
  std::string s = std::to_string(node->mID);
  if (!node->mIsGroup) return s;
  s += "[";
  for (const Node* c = static_cast<const Group*>(node)->mHead; c; c = c->mNext) {
    if (c != static_cast<const Group*>(node)->mHead) s += " ";
    s += TreeText(c);
  }
  return s + "]";
}

// --- Notifications ------------------------------------------------------------

// A notification as "address i i i ..." (floats printed with %g, strings as is).
inline std::string MessageText(const std::string& bytes) {
  osc::ReceivedMessage m(osc::ReceivedPacket(bytes.data(), static_cast<osc::osc_bundle_element_size_t>(bytes.size())));
  std::string s = m.AddressPattern();
  for (auto it = m.ArgumentsBegin(); it != m.ArgumentsEnd(); ++it) {
    s += " ";
    if (it->IsInt32()) {
      s += std::to_string(it->AsInt32());
    } else if (it->IsFloat()) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%g", static_cast<double>(it->AsFloat()));
      s += buf;
    } else if (it->IsString()) {
      s += it->AsString();
    } else {
      s += "?";
    }
  }
  return s;
}

inline std::vector<std::string> MessageTexts(const std::vector<CapturedReply>& replies) {
  std::vector<std::string> out;
  for (const CapturedReply& r : replies) out.push_back(MessageText(r.bytes));
  return out;
}

// World with a notified client 1, the test unit types, and a fresh mirror.
class NodeWorldTest : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    ASSERT_NE(world, nullptr);
    RegisterNodeTestUnits();
    ProbeLog().clear();
    CmdLog().clear();
    ASSERT_GE(World_RegisterClient(world, Route(1), 1), 0);
    ResetMirror(world);
    TakeLog();
  }

  // The World leaves its definitions to their owner: drop the library's
  // references first; the synths freed by teardown release the rest.
  void TearDown() override {
    if (world) GraphDef_FreeAll(world);
    WorldTest::TearDown();
  }

  // Runs one block and returns the notifications it sent.
  std::vector<std::string> Block() {
    RunBlock();
    return MessageTexts(TakeReplies());
  }
};

}  // namespace orvane::test
