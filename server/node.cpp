/*
 * Keeps three views of the nodes in step: the linked tree of groups and synths, the World's table
 * by ID, and the mirror in the engine area. A node is allocated zeroed and entered in the table;
 * its creator then installs a calculation function and places it. Pausing, resuming and ending
 * just swap that function, so an ended node stays linked until its parent next runs it. The final
 * step clears it from mirror, tree, table and pool in that order. Events, replies and triggers
 * leave through queues, and work that differs by kind goes to the Group or Graph functions.
 */
#include "server/node.h"

#include <atomic>
#include <cstring>

#include "engine/services/engine_runtime_state.h"
#include "engine/services/node_tree_mirror.h"
#include "engine/services/ring_log.h"
#include "platform/printable_text.h"
#include "server/command_library.h"
#include "server/graph.h"
#include "server/group.h"
#include "server/hash_table.h"
#include "server/node_fifos.h"
#include "server/world.h"

namespace orvane {
namespace {

// Hidden IDs are negative multiples of 8: -16, -24, ..., INT32_MIN, -8, -16 ...
int32_t NextHiddenId(WorldPrivate* wp) {
  // Unsigned arithmetic keeps the wrap well defined: from 0x80000000 the step gives 0x7FFFFFF8,
  // and the forced top bit turns that into 0xFFFFFFF8, which is -8. The result can therefore never
  // be positive or 0, the root's ID.
  const uint32_t next = (static_cast<uint32_t>(wp->mHiddenNodeId) - 8u) | 0x80000000u;
  wp->mHiddenNodeId = static_cast<int32_t>(next);
  return wp->mHiddenNodeId;
}

int32_t IdOrNone(const Node* node) { return node ? node->mID : -1; }

// Queues the notification record only; the mirror is the caller's business.
void QueueEvent(Node* node, int32_t type) {
  // The message holds the IDs of the node and its neighbours as they are now, not pointers to
  // them, so the node may be unlinked or freed straight after queueing.
  NodeEventMsg msg;
  msg.mWorld = node->mWorld;
  msg.mNodeID = node->mID;
  msg.mParentID = IdOrNone(node->mParent);
  msg.mPrevID = IdOrNone(node->mPrev);
  msg.mNextID = IdOrNone(node->mNext);
  msg.mIsGroup = node->mIsGroup ? 1 : 0;
  if (node->mIsGroup) {
    const Group* group = static_cast<const Group*>(node);
    msg.mHeadID = IdOrNone(group->mHead);
    msg.mTailID = IdOrNone(group->mTail);
  } else {
    msg.mHeadID = -1;
    msg.mTailID = -1;
  }
  msg.mType = type;
  NodeFifos_PostNodeEvent(msg);
}

// The mirror lives in the engine area; without one the tree is not mirrored.
bool MirrorArea(NodeTreeHeader** header, NodeTreeEntry** entries) {
  uint8_t* area = engine_shared_base();
  if (!area) return false;
  *header = node_tree_header(area);
  *entries = node_tree_entries(area);
  return true;
}

void MirrorRemove(int32_t id) {
  NodeTreeHeader* header;
  NodeTreeEntry* entries;
  if (MirrorArea(&header, &entries)) nodetree_remove(id, header, entries);
}

void MirrorAdd(const Node* node) {
  NodeTreeHeader* header;
  NodeTreeEntry* entries;
  if (!MirrorArea(&header, &entries)) return;
  const NodeTreeRecord record = Node_MirrorRecord(node);
  nodetree_add(&record, header, entries);
}

// A node that is still linked somewhere leaves its place before it is put in
// another, so no list ever holds it twice.
void Detach(Node* node) {
  // A parent is the sign of being linked: the insert functions set it and Node_Unlink clears it
  // together with the sibling links.
  if (node->mParent) Node_Unlink(node);
}

// Whether a group placed into `into` (as a child of it) would end up inside
// its own subtree.
bool WouldCycle(const Node* node, const Node* into) {
  // A synth has no subtree, and a node still to be created (none) has no place yet, so neither can
  // close a loop. With group 5 inside group 2, moving 2 into 5 is refused because the climb from 5
  // meets 2.
  return node && node->mIsGroup && into && Node_IsWithin(into, node);
}

std::atomic<uint32_t> gReplyAllocFailures{0};
constexpr uint32_t kMaxReplyFailureLogs = 5;

}  // namespace

NodeTreeRecord Node_MirrorRecord(const Node* node) {
  NodeTreeRecord r;
  r.id = node->mID;
  r.parentId = IdOrNone(node->mParent);
  r.prevId = IdOrNone(node->mPrev);
  r.nextId = IdOrNone(node->mNext);
  r.isGroup = node->mIsGroup != 0;
  // For a synth the field keeps the default of the record.
  if (r.isGroup) r.firstChildId = IdOrNone(static_cast<const Group*>(node)->mHead);
  if (!r.isGroup && node->mType) {
    // The name is stored as 32-bit words, so it is handed on as bytes together with the size of
    // its field as the bound.
    r.typeName = reinterpret_cast<const char*>(node->mType->mName);
    r.typeNameCapacity = sizeof node->mType->mName;
  }
  return r;
}

void Node_MirrorUpdate(const Node* node) {
  NodeTreeHeader* header;
  NodeTreeEntry* entries;
  if (!MirrorArea(&header, &entries)) return;
  const NodeTreeRecord record = Node_MirrorRecord(node);
  nodetree_update(&record, header, entries);
}

// ---------------------------------------------------------------------------
// The node table

bool World_AddNode(World* world, Node* node) { return world->mPrivate->mNodes->add(node); }

bool World_RemoveNode(World* world, Node* node) { return world->mPrivate->mNodes->remove(node); }

Node* World_FindNode(World* world, int32_t id) {
  if (!world || !world->mPrivate || !world->mPrivate->mNodes) return nullptr;
  // Node_New records the ID of each node it creates here, so -1 reaches the latest one. It gives
  // none once that node has been freed or given a hidden ID.
  if (id == -1) id = world->mPrivate->mRecentNodeId;
  return world->mPrivate->mNodes->findAs<Node>(id);
}

Graph* World_FindGraph(World* world, int32_t id) {
  Node* node = World_FindNode(world, id);
  // Groups and synths share one ID space, so an ID that exists but belongs to the other kind gives
  // none here.
  return node && !node->mIsGroup ? static_cast<Graph*>(node) : nullptr;
}

Group* World_FindGroup(World* world, int32_t id) {
  Node* node = World_FindNode(world, id);
  return node && node->mIsGroup ? static_cast<Group*>(node) : nullptr;
}

// ---------------------------------------------------------------------------
// Creation

int32_t Node_New(World* world, NodeType* type, int32_t id, Node** out) {
  WorldPrivate* wp = world->mPrivate;
  if (id < 0) {
    if (id != -1) {
      ring_log("[Node_New] ERROR: Reserved node ID: %d", id);
      return kErr_ReservedNodeID;
    }
    id = NextHiddenId(wp);
  }
  // This also covers hidden IDs that have come round again. Ruling out a duplicate before
  // allocating means there is nothing to undo, and a refusal by World_AddNode further down can
  // then be reported as a full table.
  if (World_FindNode(world, id)) {
    ring_log("[Node_New] ERROR: Duplicate node ID: %d", id);
    return kErr_DuplicateNodeID;
  }
  void* block = World_Alloc(world, type->mAllocSize);
  if (!block) {
    ring_log("[Node_New] FATAL: World_Alloc returned NULL - OUT OF MEMORY!");
    return kErr_OutOfRealTimeMemory;
  }
  // The whole block starts zeroed so no field of a node or its units is ever
  // read before it was written.
  std::memset(block, 0, type->mAllocSize);
  Node* node = static_cast<Node*>(block);
  node->mID = id;
  // The table reads ID and hash out of the record itself, so both must be set before
  // World_AddNode.
  node->mHash = Hash_Int32(static_cast<uint32_t>(id));
  node->mWorld = world;
  node->mType = type;
  node->mCalcFunc = nullptr;
  node->mPrev = nullptr;
  node->mNext = nullptr;
  node->mParent = nullptr;
  node->mIsGroup = 0;
  if (!World_AddNode(world, node)) {
    ring_log("[Node_New] ERROR: World_AddNode failed - too many nodes");
    World_Free(world, block);
    return kErr_TooManyNodes;
  }
  // Written after the last failure exit, so a failed creation leaves -1 pointing at the node
  // created before.
  wp->mRecentNodeId = id;
  *out = node;
  return kErr_None;
}

// ---------------------------------------------------------------------------
// Placement

bool Node_HasParent(const Node* node) { return node && node->mParent != nullptr; }

// Climbs the parent links, so the cost is the depth of the node and not the size of the tree. A
// node counts as within itself, and no node at all is within nothing.
bool Node_IsWithin(const Node* node, const Node* ancestor) {
  for (const Node* n = node; n; n = n->mParent) {
    if (n == ancestor) return true;
  }
  return false;
}

bool Node_InsertBefore(Node* node, Node* before) {
  if (node->mID == 0 || node == before || !before->mParent) return false;
  if (WouldCycle(node, before->mParent)) return false;
  // Must come before the target's links are read. In A, B, C with B moved before C, C's previous
  // node is B itself until B leaves; read too early, B would be linked to itself. After the unlink
  // it is A, and the order comes out as A, B, C again.
  Detach(node);
  Group* parent = before->mParent;
  node->mParent = parent;
  node->mPrev = before->mPrev;
  node->mNext = before;
  // A target without a previous node was the first child, so the group's head moves to the new
  // node instead.
  if (before->mPrev) {
    before->mPrev->mNext = node;
  } else {
    parent->mHead = node;
  }
  before->mPrev = node;
  return true;
}

bool Node_InsertAfter(Node* node, Node* after) {
  if (node->mID == 0 || node == after || !after->mParent) return false;
  if (WouldCycle(node, after->mParent)) return false;
  // Same order as in Node_InsertBefore: in A, B, C with C moved after B, B's next node is C itself
  // until C leaves its place.
  Detach(node);
  Group* parent = after->mParent;
  node->mParent = parent;
  node->mPrev = after;
  node->mNext = after->mNext;
  if (after->mNext) {
    after->mNext->mPrev = node;
  } else {
    parent->mTail = node;
  }
  after->mNext = node;
  return true;
}

bool Node_ReplaceWith(Node* node, Node* old) {
  if (node->mID == 0 || node == old || !old->mParent || old->mID == 0) return false;
  // Only a group above old is refused. A node from inside old's subtree is allowed, since it moves
  // up and out before old is deleted.
  if (WouldCycle(node, old->mParent)) return false;
  // A node taken from inside old's subtree or from beside old leaves its
  // place first, so old's links below are the ones that stay.
  Detach(node);
  Group* parent = old->mParent;
  node->mParent = parent;
  node->mPrev = old->mPrev;
  node->mNext = old->mNext;
  if (old->mPrev) {
    old->mPrev->mNext = node;
  } else {
    parent->mHead = node;
  }
  if (old->mNext) {
    old->mNext->mPrev = node;
  } else {
    parent->mTail = node;
  }
  // With old's links cleared, a later Node_Unlink of it returns at once. Left in place, they would
  // make it join the neighbours to each other and drop the new node from the list.
  old->mPrev = nullptr;
  old->mNext = nullptr;
  old->mParent = nullptr;
  Node_Delete(old);
  return true;
}

// Does nothing for a node outside the tree, so it may be called twice. For an only child both
// branches that set the parent's ends run, leaving head and tail empty. The node table is not
// touched: the node can still be found by ID.
void Node_Unlink(Node* node) {
  Group* parent = node->mParent;
  if (!parent) return;
  if (node->mPrev) {
    node->mPrev->mNext = node->mNext;
  } else {
    parent->mHead = node->mNext;
  }
  if (node->mNext) {
    node->mNext->mPrev = node->mPrev;
  } else {
    parent->mTail = node->mPrev;
  }
  node->mPrev = nullptr;
  node->mNext = nullptr;
  node->mParent = nullptr;
}

// Repeats the conditions of the insert functions without changing anything, so a command can
// refuse before it allocates or moves a node.
bool Node_CanPlace(const Node* node, int32_t addAction, const Node* target) {
  if (!target || node == target) return false;
  if (node && node->mID == 0) return false;
  switch (addAction) {
    // The group that would receive the node is checked for a loop: here the target itself, for the
    // three sibling actions the target's parent. The root has no parent, so nothing can go beside
    // it or replace it.
    case kAddToHead:
    case kAddToTail: return target->mIsGroup && !WouldCycle(node, target);
    case kAddBefore:
    case kAddAfter: return target->mParent && !WouldCycle(node, target->mParent);
    case kAddReplace: return target->mParent && target->mID != 0 && !WouldCycle(node, target->mParent);
    default: return false;
  }
}

bool Node_Place(Node* node, int32_t addAction, Node* target) {
  if (!node || !Node_CanPlace(node, addAction, target)) return false;
  switch (addAction) {
    // The head and tail cases unlink here, after the check has passed; the three sibling functions
    // unlink for themselves.
    case kAddToHead: Detach(node); return Group_InsertHead(static_cast<Group*>(target), node);
    case kAddToTail: Detach(node); return Group_InsertTail(static_cast<Group*>(target), node);
    case kAddBefore: return Node_InsertBefore(node, target);
    case kAddAfter: return Node_InsertAfter(node, target);
    case kAddReplace: return Node_ReplaceWith(node, target);
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// Ending and freeing

void Node_NullCalc(Node*) {}

// Has the signature of a calculation function, so the same function serves both for freeing now
// and, once installed by Node_MarkEnded, for freeing when the parent runs the node.
void Node_Delete(Node* node) {
  if (node->mID == 0) return;
  if (node->mIsGroup) {
    Group_Delete(static_cast<Group*>(node));
  } else {
    Graph_Delete(static_cast<Graph*>(node));
  }
}

void Node_MarkEnded(Node* node) {
  // The root group never ends: Node_Delete would not free it, and it would
  // then run nothing at all.
  if (node->mID == 0) return;
  // Replaces whatever was installed, so a paused node ends too. Nothing is freed or unlinked yet,
  // which lets Node_ApplyDoneAction go on following sibling links after marking a node.
  node->mCalcFunc = &Node_Delete;
}

void Node_Destroy(Node* node) {
  World* world = node->mWorld;
  // A node that already left the node table (a synth held by a staged unit
  // command) may have handed its ID to a newer node; the mirror entry under
  // that ID is then the newer node's and stays.
  const bool inTable = World_FindNode(world, node->mID) == node;
  if (inTable) MirrorRemove(node->mID);
  // Queued before the unlink so the message still names parent and neighbours. QueueEvent is used
  // directly because the mirror was dealt with above; Node_PostEvent would remove the entry even
  // when it belongs to a newer node. Hidden nodes end without a message.
  if (node->mID >= 0) QueueEvent(node, kNodeEvent_End);
  Node_Unlink(node);
  World_RemoveNode(world, node);
  // Last, because the steps above still read the node.
  World_Free(world, node);
}

bool Node_RemoveID(Node* node) {
  if (node->mID == 0) return true;
  World* world = node->mWorld;
  // Refuses a node that has left the table, even if another node now holds the same ID.
  if (World_FindNode(world, node->mID) != node) return false;
  MirrorRemove(node->mID);
  if (node->mID >= 0) QueueEvent(node, kNodeEvent_End);
  // Has to happen while the old ID and hash are still in the node, because the table looks up the
  // slot by them. Changing them first would leave the old slot occupied.
  World_RemoveNode(world, node);

  const int32_t oldId = node->mID;
  node->mID = NextHiddenId(world->mPrivate);
  node->mHash = Hash_Int32(static_cast<uint32_t>(node->mID));
  // The table has room (the node just left it), so only a hidden ID that
  // came round again while its holder lives is refused.
  if (!World_AddNode(world, node)) {
    ring_log("Node_RemoveID: hidden ID %d is still held by another node; node %d deleted", node->mID, oldId);
    // The node is in no table now, so Node_Destroy finds the other holder under this ID and leaves
    // that node's mirror entry alone. No second end event goes out either, as the ID is already
    // negative.
    Node_Delete(node);
    return false;
  }
  // It stays in the tree and keeps running, so the mirror keeps showing it,
  // now under its hidden ID.
  MirrorAdd(node);
  return true;
}

// ---------------------------------------------------------------------------
// Running

void Node_SetRunning(Node* node, int32_t run) {
  if (run) {
    // Only the empty function is resumed. A synth paused before its units
    // were built (Graph_FirstTickPaused) builds them at its next run and
    // stays paused; only after that can it be resumed.
    if (node->mCalcFunc != &Node_NullCalc) return;
    // Resuming installs the plain tick, so a trace that was armed before the pause does not come
    // back.
    node->mCalcFunc = node->mIsGroup ? &Group_Tick : &Graph_Tick;
    Node_PostEvent(node, kNodeEvent_On);
  } else {
    // Already paused in one of the two ways: return, so that no second off event is posted.
    if (node->mCalcFunc == &Node_NullCalc || node->mCalcFunc == &Graph_FirstTickPaused) return;
    // A synth that has not had its first tick still needs its units built. The empty function
    // would lose that, so it gets the variant that builds them and then stays paused.
    if (!node->mIsGroup && node->mCalcFunc == &Graph_FirstTick) {
      node->mCalcFunc = &Graph_FirstTickPaused;
    } else {
      node->mCalcFunc = &Node_NullCalc;
    }
    Node_PostEvent(node, kNodeEvent_Off);
  }
}

void Node_ApplyDoneAction(int32_t action, Unit* unit) {
  Graph* synth = unit->mParent;
  // Neighbours are taken in the synth's own group and may be none at either end; the cases below
  // test for that.
  Node* prev = synth->mPrev;
  Node* next = synth->mNext;
  Group* group = synth->mParent;

  // "Free" here means end: the node frees itself when the walk of the tree
  // reaches it.
  auto freeOrEmpty = [](Node* node) {
    // Unlike a plain end, a group neighbour is not marked itself; the call is handed to
    // Group_FreeChildren. Actions 5 and 6 use this, while 3 and 4 end the neighbour whatever its
    // kind.
    if (!node) return;
    if (node->mIsGroup) {
      Group_FreeChildren(static_cast<Group*>(node));
    } else {
      Node_MarkEnded(node);
    }
  };
  // The same choice for actions 11 and 12, with Group_DeepFree for a group.
  auto freeOrDeepFree = [](Node* node) {
    if (!node) return;
    if (node->mIsGroup) {
      Group_DeepFree(static_cast<Group*>(node));
    } else {
      Node_MarkEnded(node);
    }
  };

  switch (action) {
    case 1: Node_SetRunning(synth, 0); break;
    case 2: Node_MarkEnded(synth); break;
    case 3:
      Node_MarkEnded(synth);
      if (prev) Node_MarkEnded(prev);
      break;
    case 4:
      Node_MarkEnded(synth);
      if (next) Node_MarkEnded(next);
      break;
    case 5:
      Node_MarkEnded(synth);
      freeOrEmpty(prev);
      break;
    case 6:
      Node_MarkEnded(synth);
      freeOrEmpty(next);
      break;
    case 7:
      Node_MarkEnded(synth);
      for (Node* n = prev; n; n = n->mPrev) Node_MarkEnded(n);
      break;
    case 8:
      Node_MarkEnded(synth);
      // With A, S, B, C in a group and S asking for action 8, S, B and C are marked and A plays
      // on. Action 7 walks the other way and marks S and A.
      for (Node* n = next; n; n = n->mNext) Node_MarkEnded(n);
      break;
    case 9:
      Node_MarkEnded(synth);
      if (prev) Node_SetRunning(prev, 0);
      break;
    case 10:
      Node_MarkEnded(synth);
      if (next) Node_SetRunning(next, 0);
      break;
    case 11:
      Node_MarkEnded(synth);
      freeOrDeepFree(prev);
      break;
    case 12:
      Node_MarkEnded(synth);
      freeOrDeepFree(next);
      break;
    case 13:
      if (group) {
        // This walk meets the synth as well. Marking it again below is harmless and covers a synth
        // that has no group.
        for (Node* n = group->mHead; n; n = n->mNext) Node_MarkEnded(n);
      }
      Node_MarkEnded(synth);
      break;
    case 14:
      // The root group cannot end; a synth asking for it ends itself instead.
      if (group && group->mID != 0) {
        Node_MarkEnded(group);
      } else {
        Node_MarkEnded(synth);
      }
      break;
    case 15:
      Node_MarkEnded(synth);
      // A next node that is running, ended or paused before its first tick is left as it is.
      if (next && next->mCalcFunc == &Node_NullCalc) Node_SetRunning(next, 1);
      break;
    // Action 0 and numbers outside 1 to 15 change nothing.
    default: break;
  }
}

void Node_ArmTrace(Node* node) {
  if (node->mIsGroup) {
    Group_ArmTrace(static_cast<Group*>(node));
  } else {
    Graph_ArmTrace(static_cast<Graph*>(node));
  }
}

// ---------------------------------------------------------------------------
// Controls

void Node_SetControl(Node* node, int32_t index, float value) {
  // The control functions from here on just choose by kind. Index, offset, bus and value are
  // passed on unchecked, so range checks are up to the Group and Graph functions.
  if (node->mIsGroup) {
    Group_SetControl(static_cast<Group*>(node), index, value);
  } else {
    Graph_SetControl(static_cast<Graph*>(node), index, value);
  }
}

void Node_SetControlByName(Node* node, uint32_t hash, const int32_t* name, int32_t offset, float value) {
  if (node->mIsGroup) {
    Group_SetControlByName(static_cast<Group*>(node), hash, name, offset, value);
  } else {
    Graph_SetControlByName(static_cast<Graph*>(node), hash, name, offset, value);
  }
}

void Node_MapControlToBus(Node* node, int32_t index, int32_t bus) {
  if (node->mIsGroup) {
    Group_MapControlToBus(static_cast<Group*>(node), index, bus);
  } else {
    Graph_MapControlToBus(static_cast<Graph*>(node), index, bus);
  }
}

void Node_MapControlToBusByName(Node* node, uint32_t hash, const int32_t* name, int32_t offset, int32_t bus) {
  if (node->mIsGroup) {
    Group_MapControlToBusByName(static_cast<Group*>(node), hash, name, offset, bus);
  } else {
    Graph_MapControlToBusByName(static_cast<Graph*>(node), hash, name, offset, bus);
  }
}

void Node_MapControlToAudioBus(Node* node, int32_t index, int32_t bus) {
  if (node->mIsGroup) {
    Group_MapControlToAudioBus(static_cast<Group*>(node), index, bus);
  } else {
    Graph_MapControlToAudioBus(static_cast<Graph*>(node), index, bus);
  }
}

void Node_MapControlToAudioBusByName(Node* node, uint32_t hash, const int32_t* name, int32_t offset, int32_t bus) {
  if (node->mIsGroup) {
    Group_MapControlToAudioBusByName(static_cast<Group*>(node), hash, name, offset, bus);
  } else {
    Graph_MapControlToAudioBusByName(static_cast<Graph*>(node), hash, name, offset, bus);
  }
}

// ---------------------------------------------------------------------------
// Messages out of the tree

void Node_PostEvent(Node* node, int32_t type) {
  // The mirror is updated before the test for hidden nodes, so it shows them too even though no
  // event is queued for them.
  switch (type) {
    case kNodeEvent_Go: MirrorAdd(node); break;
    case kNodeEvent_End: MirrorRemove(node->mID); break;
    case kNodeEvent_Move: Node_MirrorUpdate(node); break;
    default: break;
  }
  if (node->mID < 0 && type != kNodeEvent_Info) return;
  QueueEvent(node, type);
}

void Node_SendReply(Node* node, int32_t replyID, const char* cmdName, int32_t numValues, const float* values) {
  World* world = node->mWorld;
  const size_t nameLength = cmdName ? std::strlen(cmdName) : 0;
  const size_t count = numValues > 0 && values ? static_cast<size_t>(numValues) : 0;
  // Name and values share one block, with the name padded to a multiple of 4 so that the floats
  // after it are aligned. A name of 6 characters takes (6 + 3) & ~3 = 8 bytes, and with 2 values
  // the block has 16.
  const size_t paddedName = (nameLength + 3) & ~size_t{3};
  const size_t bytes = paddedName + 4 * count;
  char* block = static_cast<char*>(World_Alloc(world, bytes ? bytes : 4));
  if (!block) {
    // fetch_add returns the count before this failure, so the first five are logged and later ones
    // are dropped silently, which keeps an exhausted pool from flooding the log.
    if (gReplyAllocFailures.fetch_add(1, std::memory_order_relaxed) < kMaxReplyFailureLogs) {
      ring_log(
          "[Node_SendReply] ERROR: World_Alloc(%zu) failed \xE2\x80\x94 dropped %s for node %d (RT pool exhausted)",
          bytes, platform::ClientText(cmdName).c_str(), node->mID);
    }
    return;
  }
  if (nameLength) std::memcpy(block, cmdName, nameLength);
  float* copied = reinterpret_cast<float*>(block + paddedName);
  if (count) std::memcpy(copied, values, 4 * count);

  NodeReplyMsg msg;
  msg.mWorld = world;
  msg.mNodeID = node->mID;
  msg.mReplyID = replyID;
  msg.mNumValues = static_cast<int32_t>(count);
  msg.mValues = copied;
  // The terminating zero is not copied, so this length is what bounds the name in the block.
  msg.mCmdNameSize = static_cast<int32_t>(nameLength);
  msg.mCmdName = block;
  // The block is not freed here: the message takes it along, and name and values point into it, so
  // it must live until they have been read.
  msg.mRTMemory = block;
  NodeFifos_PostNodeReply(msg);
}

// The value travels inside the message, so no pool memory is needed. Hidden nodes are not held
// back here as they are in Node_PostEvent.
void Node_PostTrigger(Node* node, int32_t triggerID, float value) {
  TriggerMsg msg;
  msg.mWorld = node->mWorld;
  msg.mNodeID = node->mID;
  msg.mTriggerID = triggerID;
  msg.mValue = value;
  NodeFifos_PostTrigger(msg);
}

}  // namespace orvane
