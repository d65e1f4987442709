// Groups: nodes holding an ordered list of children. Group 0 is the root of
// the World's tree.
//
// Audio thread only. The printed dumps go through the engine log; the body of
// "/g_queryTree.reply" is written into a caller's buffer whose room is checked.
#pragma once

#include <cstdint>

#include "server/node.h"

namespace orvane {

struct Group : Node {
  Node* mHead;  // first child, none when empty
  Node* mTail;  // last child
};

// The built-in group type ("group", allocation size sizeof(Group)).
extern NodeType gGroupNodeType;
void Group_InitType();

// A new empty, running group (Group_Tick), not yet in the tree; mNumGroups + 1.
// Posts no event. Error codes as Node_New.
int32_t Group_Create(World* world, int32_t id, Group** out);

// Make the node the first or last child. False, with nothing changed, for node
// 0, a node that is already in a group, or a group that would end up inside
// its own subtree. Callers unlink the node first.
bool Group_InsertHead(Group* group, Node* node);
bool Group_InsertTail(Group* group, Node* node);

// Deletes every child (with its subtree), then the group itself.
void Group_Delete(Group* group);
// Deletes every child now; the group stays, empty.
void Group_FreeChildren(Group* group);
// Frees every synth below the group at any depth; all groups stay.
void Group_DeepFree(Group* group);

// Calculation functions of a group.
void Group_Tick(Node* node);
void Group_TraceTick(Node* node);
void Group_DumpTreeTick(Node* node);
void Group_DumpTreeWithControlsTick(Node* node);

// One-block trace and dumps; armed only while the group runs Group_Tick.
void Group_ArmTrace(Group* group);
void Group_DumpTree(Group* group);
void Group_DumpTreeWithControls(Group* group);

// Control operations applied to every child in order, recursively.
void Group_SetControl(Group* group, int32_t index, float value);
void Group_SetControlByName(Group* group, uint32_t hash, const int32_t* name, int32_t offset, float value);
void Group_MapControlToBus(Group* group, int32_t index, int32_t bus);
void Group_MapControlToBusByName(Group* group, uint32_t hash, const int32_t* name, int32_t offset, int32_t bus);
void Group_MapControlToAudioBus(Group* group, int32_t index, int32_t bus);
void Group_MapControlToAudioBusByName(Group* group, uint32_t hash, const int32_t* name, int32_t offset, int32_t bus);

// Sizing of "/g_queryTree.reply": for every node below the group nodes + 1;
// for every synth extra + 2 x controls + 2.
void Group_CountNodes(Group* group, int64_t* nodes, int64_t* extra);
// Number of arguments Group_WriteTree writes below the group: 2 per node, one
// more per synth.
void Group_CountReplyArgs(Group* group, int64_t* args);

// Cursors into the reply being built: the type tags and the argument data.
// Each write checks its room; an item that would pass an end is not written
// and sets mOverflowed, the writing stops, and the reply must not be sent
// (the command answers "buffer overflow").
struct TreeReplyWriter {
  char* mTags;
  char* mTagsEnd;
  char* mData;
  char* mDataEnd;
  bool mOverflowed = false;
};

// The subtree: "i" id, "i" child count for a group, then each child in order;
// a synth as "i" id, "i" -1, "s" definition name. With controls a synth goes on
// with "i" control count and per control a name ("s") or its index ("i"), then
// its value ("f") or mapping ("s" "c<bus>" / "a<bus>").
void Group_WriteTree(Group* group, TreeReplyWriter* reply);
void Group_WriteTreeWithControls(Group* group, TreeReplyWriter* reply);

}  // namespace orvane
