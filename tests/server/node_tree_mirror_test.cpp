// The node-tree mirror on its own: a full mirror, removal from the middle of
// probe runs, names, the first-child field, a node announced twice, and IDs
// that only a signed 32-bit number can hold.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/services/node_tree_mirror.h"
#include "fixtures/engine_area_fixture.h"
#include "server/graph_def.h"
#include "server/group.h"
#include "server/hash_table.h"
#include "server/node.h"

namespace orvane {
namespace {

// The mirror is fed the plain record the server core builds from a node.
void MirrorAdd(const Node* node, NodeTreeHeader* header, NodeTreeEntry* entries) {
  const NodeTreeRecord record = Node_MirrorRecord(node);
  nodetree_add(&record, header, entries);
}
void MirrorUpdate(const Node* node, NodeTreeHeader* header, NodeTreeEntry* entries) {
  const NodeTreeRecord record = Node_MirrorRecord(node);
  nodetree_update(&record, header, entries);
}

class NodeTreeMirror : public test::EngineAreaTest {
 protected:
  void SetUp() override {
    EngineAreaTest::SetUp();
    std::memset(area + kNodeTreeOffset, 0xFF, kNodeTreeAreaSize);
    header = node_tree_header(area);
    header->nodeCount.store(0);
    header->changeCounter.store(0);
    header->droppedFull.store(0);
    entries = node_tree_entries(area);
    nodetree_reset();
    std::memset(&root, 0, sizeof root);
    root.mIsGroup = 1;
    MirrorAdd(&root, header, entries);
  }

  // A synth or group record with just what the mirror reads.
  Node* MakeNode(int32_t id, bool group, const char* typeName = nullptr) {
    if (group) {
      groups.emplace_back();
      Group& g = groups.back();
      std::memset(&g, 0, sizeof g);
      g.mID = id;
      g.mIsGroup = 1;
      return &g;
    }
    nodes.emplace_back();
    Node& n = nodes.back();
    std::memset(&n, 0, sizeof n);
    n.mID = id;
    if (typeName) {
      types.emplace_back();
      std::memset(&types.back(), 0, sizeof(NodeType));
      std::strncpy(reinterpret_cast<char*>(types.back().mName), typeName, 255);
      n.mType = &types.back();
    }
    return &n;
  }

  // Appends to the root's children, as Group_InsertTail does, and mirrors it.
  Node* AddToRoot(Node* n) {
    n->mParent = &root;
    n->mPrev = root.mTail;
    if (root.mTail)
      root.mTail->mNext = n;
    else
      root.mHead = n;
    root.mTail = n;
    MirrorAdd(n, header, entries);
    return n;
  }

  void Remove(Node* n) {
    if (n->mPrev)
      n->mPrev->mNext = n->mNext;
    else
      root.mHead = n->mNext;
    if (n->mNext)
      n->mNext->mPrev = n->mPrev;
    else
      root.mTail = n->mPrev;
    nodetree_remove(n->mID, header, entries);
  }

  const NodeTreeEntry* Entry(int32_t id) {
    const int32_t i = nodetree_find(id);
    return i < 0 ? nullptr : &entries[i];
  }

  std::vector<std::string> Log() {
    std::vector<std::string> lines;
    drain_out_ring(
        [](void* ctx, uint32_t, uint32_t, const uint8_t* payload, uint32_t len, uint32_t) {
          const char* p = reinterpret_cast<const char*>(payload);
          if (len > 20 && std::strcmp(p, "/orvane/debug") == 0) {
            static_cast<std::vector<std::string>*>(ctx)->emplace_back(p + 20, strnlen(p + 20, len - 20));
          }
        },
        &lines, 0);
    return lines;
  }

  NodeTreeHeader* header = nullptr;
  NodeTreeEntry* entries = nullptr;
  Group root;
  std::deque<Node> nodes;
  std::deque<Group> groups;
  std::deque<NodeType> types;
};

TEST_F(NodeTreeMirror, AFullMirrorDropsAndCountsNodes) {
  for (int32_t id = 1; id < static_cast<int32_t>(kNodeTreeCapacity); ++id) AddToRoot(MakeNode(id, false, "s"));
  EXPECT_EQ(header->nodeCount.load(), kNodeTreeCapacity);
  Log();
  Node* extra1 = AddToRoot(MakeNode(5000, false, "s"));
  Node* extra2 = AddToRoot(MakeNode(5001, false, "s"));
  EXPECT_EQ(Log(), (std::vector<std::string>{"[NodeTree] Mirror full! Node 5000 dropped, total dropped: 1",
                                             "[NodeTree] Mirror full! Node 5001 dropped, total dropped: 2"}));
  EXPECT_EQ(header->droppedFull.load(), 2u);
  EXPECT_EQ(Entry(5000), nullptr);
  Remove(extra1);
  EXPECT_EQ(header->droppedFull.load(), 1u);
  Remove(extra2);
  EXPECT_EQ(header->droppedFull.load(), 0u);
  // A freed entry takes the next node.
  Remove(&nodes[10]);
  AddToRoot(MakeNode(6000, false, "s"));
  ASSERT_NE(Entry(6000), nullptr);
  EXPECT_EQ(Entry(6000)->prevId, static_cast<int32_t>(kNodeTreeCapacity) - 1);
  EXPECT_EQ(header->nodeCount.load(), kNodeTreeCapacity);
}

TEST_F(NodeTreeMirror, RemovalKeepsEveryOtherIdFindable) {
  // Many IDs share probe runs; removing every third from the middle of its run
  // must leave the rest reachable and the removed ones gone.
  std::vector<Node*> added;
  for (int32_t i = 0; i < 900; ++i) added.push_back(AddToRoot(MakeNode(i * 2048 + 7, false)));
  for (size_t i = 0; i < added.size(); i += 3) Remove(added[i]);
  for (size_t i = 0; i < added.size(); ++i) {
    const NodeTreeEntry* e = Entry(added[i]->mID);
    if (i % 3 == 0) {
      EXPECT_EQ(e, nullptr) << added[i]->mID;
    } else {
      ASSERT_NE(e, nullptr) << added[i]->mID;
      EXPECT_EQ(e->nodeId, added[i]->mID);
      EXPECT_EQ(e->prevId, added[i]->mPrev ? added[i]->mPrev->mID : -1);
    }
  }
  EXPECT_EQ(header->nodeCount.load(), 1u + 600u);
}

TEST_F(NodeTreeMirror, NamesLinksAndUnusualIds) {
  const std::string longName(40, 'x');
  Node* a = AddToRoot(MakeNode(INT32_MIN, false, longName.c_str()));
  Node* b = AddToRoot(MakeNode(0x7FFFFFFF, true));
  Node* c = AddToRoot(MakeNode(-16, false));    // no type: "unknown"
  Node* d = AddToRoot(MakeNode(7, false, ""));  // empty name: "unknown"
  EXPECT_EQ(std::string(Entry(INT32_MIN)->name), longName.substr(0, 31));
  EXPECT_EQ(std::string(Entry(0x7FFFFFFF)->name), "group");
  EXPECT_EQ(Entry(0x7FFFFFFF)->isGroup, 1);
  EXPECT_EQ(std::string(Entry(-16)->name), "unknown");
  EXPECT_EQ(std::string(Entry(7)->name), "unknown");
  EXPECT_EQ(Entry(0)->firstChildId, INT32_MIN);

  // Removing the first child makes the next one the group's first child.
  Remove(a);
  EXPECT_EQ(Entry(0)->firstChildId, 0x7FFFFFFF);
  EXPECT_EQ(Entry(0x7FFFFFFF)->prevId, -1);

  // A node announced twice keeps one entry, re-linked where it now stands.
  const uint32_t count = header->nodeCount.load();
  Remove(d);
  d->mParent = &root;
  d->mPrev = nullptr;
  d->mNext = b;
  b->mPrev = d;
  root.mHead = d;
  MirrorAdd(d, header, entries);
  MirrorAdd(d, header, entries);
  EXPECT_EQ(header->nodeCount.load(), count);
  EXPECT_EQ(Entry(0)->firstChildId, 7);
  EXPECT_EQ(Entry(0x7FFFFFFF)->prevId, 7);
  EXPECT_EQ(Entry(-16)->nextId, -1);

  // A move, mirrored by one update of the moved node: [7 max -16] -> [-16 7 max].
  b->mNext = nullptr;
  root.mTail = b;
  c->mPrev = nullptr;
  c->mNext = d;
  d->mPrev = c;
  root.mHead = c;
  MirrorUpdate(c, header, entries);
  EXPECT_EQ(Entry(0)->firstChildId, -16);
  EXPECT_EQ(Entry(-16)->prevId, -1);
  EXPECT_EQ(Entry(-16)->nextId, 7);
  EXPECT_EQ(Entry(7)->prevId, -16);
  EXPECT_EQ(Entry(7)->nextId, 0x7FFFFFFF);
  EXPECT_EQ(Entry(0x7FFFFFFF)->prevId, 7);
  EXPECT_EQ(Entry(0x7FFFFFFF)->nextId, -1);

  // Missing arguments do nothing.
  const uint32_t changes = header->changeCounter.load();
  nodetree_add(nullptr, header, entries);  // no record
  MirrorAdd(c, nullptr, entries);
  MirrorUpdate(c, header, nullptr);
  nodetree_remove(7, nullptr, entries);
  EXPECT_EQ(header->changeCounter.load(), changes);
}

}  // namespace
}  // namespace orvane
