// Nodes: the common header of groups and synths, and the operations that
// create, place, move, pause, end and free them.
//
// Everything that computes sound lives in one tree below the World's root
// group (node 0). A group runs its children in order once per block, so the
// tree order is the order of computation. A node's state is the calculation
// function installed in it: running, paused (Node_NullCalc), armed for one
// traced or dumped block, or ended (Node_Delete, which frees the node the next
// time its parent runs it).
//
// Everything here runs on the audio thread and takes no lock; nodes come from
// the World's real-time pool.
#pragma once

#include <cstdint>

#include "engine/services/node_tree_mirror.h"
#include "server/node_type.h"

namespace orvane {

struct World;
struct Node;
struct Group;
struct Graph;
struct Unit;

using NodeCalcFunc = void (*)(Node* node);

struct Node {
  int32_t mID;
  uint32_t mHash;  // Hash_Int32(mID): the key of the World's node table
  World* mWorld;
  NodeType* mType;  // the group type, or the synth's GraphDef
  NodeCalcFunc mCalcFunc;
  Node* mPrev;     // none for the first child
  Node* mNext;     // none for the last child
  Group* mParent;  // none while outside the tree, and always for group 0
  int32_t mIsGroup;
};

// Where a new or moved node goes relative to its target.
enum AddAction : int32_t {
  kAddToHead = 0,   // first child of the target group
  kAddToTail = 1,   // last child of the target group
  kAddBefore = 2,   // just before the target node
  kAddAfter = 3,    // just after the target node
  kAddReplace = 4,  // in the target's place; the target is freed
};

// Creation. -1 asks for the next hidden ID (negative multiples of 8); another
// negative ID gives 17, an ID in use 16, an exhausted pool 19, a full node
// table 15. On success the node is in the node table but not in the tree, and
// its calculation function is not set yet.
int32_t Node_New(World* world, NodeType* type, int32_t id, Node** out);

// Node table of the World (the IdHashTable mNodes).
bool World_AddNode(World* world, Node* node);
bool World_RemoveNode(World* world, Node* node);

// Placement. These post no events; the commands post go or move themselves.
// Each returns false and changes nothing when the placement cannot be made:
// node 0, a reference without a parent, a node placed relative to itself, or a
// group that would end up inside its own subtree.
bool Node_InsertBefore(Node* node, Node* before);
bool Node_InsertAfter(Node* node, Node* after);
// The node takes old's place; old leaves the tree and is deleted (Node_Delete).
bool Node_ReplaceWith(Node* node, Node* old);
void Node_Unlink(Node* node);
bool Node_HasParent(const Node* node);

// True when ancestor is node itself or one of the groups above it.
bool Node_IsWithin(const Node* node, const Node* ancestor);
// Whether Node_Place(node, action, target) would succeed, checked before
// anything is created or moved. node is none for a node still to be created.
bool Node_CanPlace(const Node* node, int32_t addAction, const Node* target);
// Places the node by add action 0 to 4 (unlinking it first if it is in the
// tree). False, with nothing changed, when Node_CanPlace says no.
bool Node_Place(Node* node, int32_t addAction, Node* target);

// Ending and freeing. Node_Delete frees the node now (nothing for ID 0); as a
// calculation function it frees the node when its parent runs it.
void Node_Delete(Node* node);
void Node_MarkEnded(Node* node);
// The last step of every node: mirror, end event, unlink, node table, memory.
void Node_Destroy(Node* node);
// Gives the node a fresh hidden ID (end event for the old one); it keeps its
// place and keeps running. False when the node was not in the node table, or
// when it could not be re-entered (the node is then deleted); nothing is
// thrown (it runs on the audio thread).
[[nodiscard]] bool Node_RemoveID(Node* node);

// The empty calculation function of a paused node.
void Node_NullCalc(Node* node);

// Pause (run 0) or resume (run non-zero), with off and on events. Only a node
// paused with the empty function resumes; a synth paused before its units
// were built stays paused (it builds them at its next run).
void Node_SetRunning(Node* node, int32_t run);
// Done actions 0 to 15, requested by a unit about its own synth.
void Node_ApplyDoneAction(int32_t action, Unit* unit);
// One traced block for a running group or synth ("n_trace").
void Node_ArmTrace(Node* node);

// Controls. For a synth they act on the synth; for a group on every synth
// below it, recursively. name is the parameter name as zero-padded 32-bit
// words and hash its Hash_Name.
void Node_SetControl(Node* node, int32_t index, float value);
void Node_SetControlByName(Node* node, uint32_t hash, const int32_t* name, int32_t offset, float value);
void Node_MapControlToBus(Node* node, int32_t index, int32_t bus);
void Node_MapControlToBusByName(Node* node, uint32_t hash, const int32_t* name, int32_t offset, int32_t bus);
void Node_MapControlToAudioBus(Node* node, int32_t index, int32_t bus);
void Node_MapControlToAudioBusByName(Node* node, uint32_t hash, const int32_t* name, int32_t offset, int32_t bus);

// Messages out of the tree, drained after the block (node_fifos.h).
// Event types: kNodeEvent_Go .. kNodeEvent_Info. Go, end and move also update
// the node-tree mirror while the engine area exists. Hidden nodes post only
// info events.
void Node_PostEvent(Node* node, int32_t type);
// The node as the node-tree mirror keeps it, and the mirror brought up to date
// for a node that changed place without a move notification.
NodeTreeRecord Node_MirrorRecord(const Node* node);
void Node_MirrorUpdate(const Node* node);
void Node_SendReply(Node* node, int32_t replyID, const char* cmdName, int32_t numValues, const float* values);
void Node_PostTrigger(Node* node, int32_t triggerID, float value);

}  // namespace orvane
