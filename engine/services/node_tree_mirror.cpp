/*
 * Copies nodes into a fixed entry table that the caller passes in, and finds them through a
 * process-local open-addressing hash from node ID to entry index. Adding takes an entry from a
 * free list, fills it, hashes its ID and then patches the neighbours' links; moving undoes the old
 * links before making the new ones; removing reverses an add. The index and free list are plain
 * globals without a lock, so one thread at a time may call in, with the same table on each call.
 */
#include "engine/services/node_tree_mirror.h"

#include <cstring>

#include "engine/services/ring_log.h"

namespace orvane {
namespace {

constexpr uint32_t kIndexSlots = 2048;  // twice the capacity: probe runs stay short
constexpr uint32_t kIndexMask = kIndexSlots - 1;
static_assert(kNodeTreeCapacity * 2 == kIndexSlots);
static_assert(kNodeTreeCapacity < 0xFFFF);

// An empty slot is marked by its entry field, not by a reserved ID: every
// int32 is a possible node ID (hidden IDs reach 0x80000000).
struct IndexSlot {
  int32_t id;
  uint16_t entryPlus1;  // entry index + 1; 0 = empty
};

IndexSlot gIndexSlots[kIndexSlots];
uint16_t gNextFree[kNodeTreeCapacity];
int32_t gFreeHead = -1;
bool gIndexReady = false;

// Folds the high bits into the low ones, because the mask keeps just the low 11.
uint32_t HomeSlot(int32_t id) {
  uint32_t h = static_cast<uint32_t>(id);
  h ^= h >> 16;
  h *= 0x45D9F3Bu;
  h ^= h >> 16;
  return h & kIndexMask;
}

void EnsureIndex() {
  if (!gIndexReady) nodetree_reset();
}

// Slot holding the ID, or -1.
int32_t FindSlot(int32_t id) {
  uint32_t i = HomeSlot(id);
  for (uint32_t n = 0; n < kIndexSlots; ++n, i = (i + 1) & kIndexMask) {
    // An empty slot ends the search, which is right only because DeleteSlot leaves no gap inside a
    // probe run.
    if (gIndexSlots[i].entryPlus1 == 0) return -1;
    if (gIndexSlots[i].id == id) return static_cast<int32_t>(i);
  }
  return -1;
}

// The ID must not be hashed already. The probe ends because at most 1024 entries share 2048 slots.
void InsertSlot(int32_t id, uint16_t entry) {
  uint32_t i = HomeSlot(id);
  while (gIndexSlots[i].entryPlus1 != 0) i = (i + 1) & kIndexMask;
  gIndexSlots[i] = {id, static_cast<uint16_t>(entry + 1)};
}

// Backward-shift deletion keeps every later ID of the probe run reachable.
void DeleteSlot(uint32_t hole) {
  gIndexSlots[hole] = {0, 0};
  uint32_t j = hole;
  for (;;) {
    j = (j + 1) & kIndexMask;
    if (gIndexSlots[j].entryPlus1 == 0) return;
    const uint32_t home = HomeSlot(gIndexSlots[j].id);
    // Stays when its home lies cyclically after the hole and up to j.
    if (((j - home) & kIndexMask) < ((j - hole) & kIndexMask)) continue;
    // With hole 5 and j 7, a home of 6 gives 1 < 2 and stays; a home of 5 gives 2 < 2, which is
    // false, so the ID moves to 5 and slot 7 is the next hole.
    gIndexSlots[hole] = gIndexSlots[j];
    gIndexSlots[j] = {0, 0};
    hole = j;
  }
}

// Null for -1 (no neighbour) and for an ID without an entry, such as a dropped node, so links to
// those are skipped.
NodeTreeEntry* EntryOf(NodeTreeEntry* entries, int32_t id) {
  if (id == -1) return nullptr;
  const int32_t slot = FindSlot(id);
  return slot < 0 ? nullptr : &entries[gIndexSlots[slot].entryPlus1 - 1];
}

void CopyName(const NodeTreeRecord& record, char (&name)[32]) {
  std::memset(name, 0, sizeof name);
  const char* text = record.isGroup ? "group" : "unknown";
  size_t len = std::strlen(text);
  if (!record.isGroup && record.typeName) {
    const size_t typeLen = strnlen(record.typeName, record.typeNameCapacity);
    if (typeLen) {
      text = record.typeName;
      len = typeLen;
    }
  }
  // At most 31 bytes are copied, so the zero fill leaves a terminator; a 40-byte name is cut to
  // 31.
  std::memcpy(name, text, len < sizeof name - 1 ? len : sizeof name - 1);
}

// The neighbours' entries point at the node: previous sibling's next, next
// sibling's previous, and the parent's first child when it has no previous.
void LinkNeighbours(NodeTreeEntry* entries, int32_t id, int32_t parent, int32_t prev, int32_t next) {
  if (NodeTreeEntry* p = EntryOf(entries, prev)) p->nextId = id;
  if (NodeTreeEntry* n = EntryOf(entries, next)) n->prevId = id;
  if (prev == -1) {
    if (NodeTreeEntry* g = EntryOf(entries, parent)) g->firstChildId = id;
  }
}

void UnlinkNeighbours(NodeTreeEntry* entries, int32_t id, int32_t parent, int32_t prev, int32_t next) {
  if (NodeTreeEntry* p = EntryOf(entries, prev)) p->nextId = next;
  if (NodeTreeEntry* n = EntryOf(entries, next)) n->prevId = prev;
  if (prev == -1) {
    NodeTreeEntry* g = EntryOf(entries, parent);
    // Changed only while the parent still names this node, so another first child is kept.
    if (g && g->firstChildId == id) g->firstChildId = next;
  }
}

void Relink(const NodeTreeRecord& node, NodeTreeHeader* header, NodeTreeEntry* entries, NodeTreeEntry* e) {
  const int32_t id = node.id;
  // The old links are saved because unlinking needs them after the overwrite. Unlinking runs
  // before linking: with unchanged neighbours, the reverse order would cut the node out again.
  const int32_t oldParent = e->parentId, oldPrev = e->prevId, oldNext = e->nextId;
  e->parentId = node.parentId;
  e->prevId = node.prevId;
  e->nextId = node.nextId;
  if (node.isGroup) e->firstChildId = node.firstChildId;
  UnlinkNeighbours(entries, id, oldParent, oldPrev, oldNext);
  LinkNeighbours(entries, id, e->parentId, e->prevId, e->nextId);
  header->changeCounter.fetch_add(1, std::memory_order_release);
}

}  // namespace

void nodetree_reset() {
  for (uint32_t i = 0; i < kNodeTreeCapacity; ++i) {
    // Chains 0 to 1 and so on up to 1023, whose 0xFFFF ends the list.
    gNextFree[i] = static_cast<uint16_t>(i + 1 < kNodeTreeCapacity ? i + 1 : 0xFFFF);
  }
  gFreeHead = 0;
  std::memset(gIndexSlots, 0, sizeof gIndexSlots);
  gIndexReady = true;
}

int32_t nodetree_find(int32_t id) {
  EnsureIndex();
  const int32_t slot = FindSlot(id);
  return slot < 0 ? -1 : gIndexSlots[slot].entryPlus1 - 1;
}

void nodetree_add(const NodeTreeRecord* record, NodeTreeHeader* header, NodeTreeEntry* entries) {
  if (!record || !header || !entries) return;
  const NodeTreeRecord& node = *record;
  EnsureIndex();
  // A node announced twice (a group that "g_new" accepts again) keeps one entry.
  if (NodeTreeEntry* existing = EntryOf(entries, node.id)) {
    Relink(node, header, entries, existing);
    return;
  }
  if (gFreeHead < 0) {
    const uint32_t total = header->droppedFull.fetch_add(1, std::memory_order_relaxed) + 1;
    ring_log("[NodeTree] Mirror full! Node %d dropped, total dropped: %u", node.id, total);
    return;
  }
  const uint16_t index = static_cast<uint16_t>(gFreeHead);
  // The end marker 0xFFFF becomes -1, the head's sign of a full table.
  gFreeHead = gNextFree[index] == 0xFFFF ? -1 : gNextFree[index];

  NodeTreeEntry* e = &entries[index];
  e->nodeId = node.id;
  e->parentId = node.parentId;
  e->isGroup = node.isGroup ? 1 : 0;
  e->prevId = node.prevId;
  e->nextId = node.nextId;
  e->firstChildId = node.isGroup ? node.firstChildId : -1;
  CopyName(node, e->name);
  e->reserved56 = 0;
  e->reserved64 = 0;

  InsertSlot(node.id, index);
  LinkNeighbours(entries, node.id, e->parentId, e->prevId, e->nextId);
  header->nodeCount.fetch_add(1, std::memory_order_relaxed);
  // Raised last with release, so a reader that loads this value with acquire also sees the writes
  // above.
  header->changeCounter.fetch_add(1, std::memory_order_release);
}

void nodetree_update(const NodeTreeRecord* record, NodeTreeHeader* header, NodeTreeEntry* entries) {
  if (!record || !header || !entries) return;
  const NodeTreeRecord& node = *record;
  EnsureIndex();
  NodeTreeEntry* e = EntryOf(entries, node.id);
  if (!e) {
    nodetree_add(record, header, entries);
    return;
  }
  Relink(node, header, entries, e);
}

void nodetree_remove(int32_t id, NodeTreeHeader* header, NodeTreeEntry* entries) {
  if (!header || !entries) return;
  EnsureIndex();
  const int32_t slot = FindSlot(id);
  if (slot < 0) {
    uint32_t dropped = header->droppedFull.load(std::memory_order_relaxed);
    // A failed exchange reloads dropped, so the loop tests the fresh count and never takes it
    // below 0.
    while (dropped > 0 && !header->droppedFull.compare_exchange_weak(dropped, dropped - 1, std::memory_order_relaxed)) {
    }
    return;
  }
  const uint16_t index = static_cast<uint16_t>(gIndexSlots[slot].entryPlus1 - 1);
  NodeTreeEntry* e = &entries[index];
  UnlinkNeighbours(entries, id, e->parentId, e->prevId, e->nextId);
  DeleteSlot(static_cast<uint32_t>(slot));

  e->reserved56 = 0;
  e->reserved64 = 0;
  // The ID -1 marks the entry as free; its links and name stay until reuse.
  e->nodeId = -1;
  // The freed entry becomes the head and is reused first: freeing 7 while the head is 3 gives 7,
  // then 3.
  gNextFree[index] = gFreeHead < 0 ? 0xFFFF : static_cast<uint16_t>(gFreeHead);
  gFreeHead = index;

  uint32_t count = header->nodeCount.load(std::memory_order_relaxed);
  if (count > 0) header->nodeCount.store(count - 1, std::memory_order_relaxed);
  header->changeCounter.fetch_add(1, std::memory_order_release);
}

}  // namespace orvane
