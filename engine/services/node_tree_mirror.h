// The node-tree mirror: a copy of the World's node tree in the engine area of
// the shared segment, so that a program outside the process can show the tree
// without sending queries.
//
// One NodeTreeEntry per node in a fixed table of kNodeTreeCapacity entries,
// with parent and sibling links as node IDs, and a process-local hash index
// from node ID to entry. The server core calls these functions when a node
// starts (add), moves (update), ends or loses its ID (remove), only while the
// engine area exists.
//
// Only the audio thread changes the mirror. The change counter is raised
// after each complete change, so an outside reader can read the counter, copy
// the table and read the counter again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/services/shared_segment_layout.h"

namespace orvane {

// What the mirror keeps of one node, as plain numbers: the server core builds
// it from its own records, so the mirror knows nothing of them. Missing
// neighbours, parents and children are -1.
struct NodeTreeRecord {
  int32_t id = -1;
  int32_t parentId = -1;
  int32_t prevId = -1;
  int32_t nextId = -1;
  int32_t firstChildId = -1;  // groups only
  bool isGroup = false;
  // A synth's definition name, not necessarily terminated: at most
  // typeNameCapacity bytes are read. None gives "unknown".
  const char* typeName = nullptr;
  size_t typeNameCapacity = 0;
};

// Empties the process-local index (every entry free, no ID hashed). Bring-up
// calls it after filling the shared area with 0xFF bytes.
void nodetree_reset();

// Entry index of the node ID, or -1.
int32_t nodetree_find(int32_t id);

// Mirrors a node that starts. A node that is mirrored already is re-linked in
// place (as nodetree_update) instead of getting a second entry. A full mirror
// counts the node as dropped and logs it. Nothing when an argument is missing.
void nodetree_add(const NodeTreeRecord* node, NodeTreeHeader* header, NodeTreeEntry* entries);

// Re-links a node that moved (adds it when it is not mirrored).
void nodetree_update(const NodeTreeRecord* node, NodeTreeHeader* header, NodeTreeEntry* entries);

// Removes the node ID. An ID without an entry lowers the dropped count when it
// is above 0 (the node was one of those dropped).
void nodetree_remove(int32_t id, NodeTreeHeader* header, NodeTreeEntry* entries);

}  // namespace orvane
