/*
 * Keeps each group's children in a doubly linked list and walks it to run, free, control, print
 * and serialise them. A group runs through its mCalcFunc: Group_Tick normally, or a trace or dump
 * function that an arming call swaps in, which still runs the children and then puts Group_Tick
 * back. Walks that may run or delete a child read its mNext beforehand, while read-only walks step
 * directly. For the tree reply, the counting functions give the sizes and WriteTree then fills the
 * caller's buffer through bounded cursors.
 */
#include "server/group.h"

#include <cstdio>
#include <cstring>

#include "engine/services/ring_log.h"
#include "platform/float_to_int.h"
#include "platform/printable_text.h"
#include "server/graph.h"
#include "server/graph_def.h"
#include "server/hash_table.h"
#include "server/log_line.h"
#include "server/packet_writer.h"
#include "server/world.h"

namespace orvane {

NodeType gGroupNodeType;

namespace {

// The name words hold the text bytes in order with a terminating zero, so they can be read as a C
// string.
const char* TypeName(const Node* node) { return node->mType ? reinterpret_cast<const char*>(node->mType->mName) : ""; }

// The children are taken out one after another, each with its links cleared,
// and deleted with everything below it.
void DeleteChildren(Group* group) {
  Node* child = group->mHead;
  while (child) {
    // Node_Delete ends the child's life, so the link has to be read before the call.
    Node* next = child->mNext;
    child->mPrev = nullptr;
    child->mNext = nullptr;
    child->mParent = nullptr;
    Node_Delete(child);
    child = next;
  }
  // During the loop the head and tail still point at deleted nodes; the list is valid again only
  // from here on.
  group->mHead = nullptr;
  group->mTail = nullptr;
}

// Name of the parameter whose first control is `index` (the last one of the
// definition when several are), or none.
const char* ControlName(const GraphDef* def, uint32_t index) {
  const char* name = nullptr;
  for (uint32_t i = 0; i < def->mNumParamNames; ++i) {
    const ParamName& param = def->mParamNames[i];
    // The sign test comes before the cast because -1 would turn into 4294967295. Only the first
    // control of a parameter matches: a name with mIndex 3 and mNumControls 4 is found for control
    // 3, while 4 to 6 stay nameless.
    if (param.mIndex >= 0 && static_cast<uint32_t>(param.mIndex) == index) {
      name = reinterpret_cast<const char*>(param.mName);
    }
  }
  return name;
}

// The bus a mapped control reads, from where its pointer points.
int32_t MappedAudioBus(const Graph* graph, uint32_t index) {
  const World* world = graph->mWorld;
  // The distance is counted in floats and each audio bus occupies one block of them: with a block
  // size of 64, an offset of 320 gives bus 5. This holds only for controls whose rate says they
  // are mapped to an audio bus.
  const float samples = static_cast<float>(graph->mMapControls[index] - world->mAudioBuses);
  return truncToInt32(samples / static_cast<float>(world->mBlockSize));
}

int32_t MappedControlBus(const Graph* graph, uint32_t index) {
  // A control bus is a single float, so the pointer distance is already the bus number.
  return static_cast<int32_t>(graph->mMapControls[index] - graph->mWorld->mControlBuses);
}

// Nesting levels of the running dumps, one counter per kind. They outlive a single call so that a
// nested PrintTree indents further and only the outermost prints the header and end line. A child
// group armed for the other kind starts from that kind's own counter.
int gPrintDepth = 0;
int gPrintWithControlsDepth = 0;

void PrintTree(Group* group, bool withControls);

void PrintControls(LogLine& line, const Graph* graph, int depth) {
  // The cast relies on the NodeType being the first member of GraphDef, and on the node being a
  // synth.
  const GraphDef* def = reinterpret_cast<const GraphDef*>(graph->mType);
  line.add("\n ");
  for (int i = 0; i < depth; ++i) line.add("   ");
  for (uint32_t i = 0; i < graph->mNumControls; ++i) {
    const char* name = ControlName(def, i);
    if (name) {
      line.add(" %s: ", platform::ClientText(name).c_str());
    } else {
      line.add(" ");
    }
    switch (graph->mControlRates[i]) {
      case kControlMappedToAudioBus: line.add("a%d", MappedAudioBus(graph, i)); break;
      case kControlMappedToControlBus: line.add("c%d", MappedControlBus(graph, i)); break;
      default: line.add("%.14g", static_cast<double>(graph->mControls[i])); break;
    }
  }
}

void PrintTree(Group* group, bool withControls) {
  int& depth = withControls ? gPrintWithControlsDepth : gPrintDepth;
  NodeCalcFunc dumpTick = withControls ? &Group_DumpTreeWithControlsTick : &Group_DumpTreeTick;
  if (depth == 0) ring_log("NODE TREE Group %d\n", group->mID);
  ++depth;
  Node* child = group->mHead;
  while (child) {
    Node* next = child->mNext;
    {
      // The line is built and destroyed before the child runs, so it shows the values from before
      // this tick and touches nothing the child may free.
      LogLine line;
      for (int i = 0; i < depth; ++i) line.add("   ");
      if (withControls) {
        line.add("%d %s", child->mID, platform::ClientText(TypeName(child)).c_str());
        if (!child->mIsGroup && static_cast<Graph*>(child)->mNumControls > 0) {
          PrintControls(line, static_cast<Graph*>(child), depth);
        }
        line.add("\n");
      } else {
        line.add("%d %s\n", child->mID, platform::ClientText(TypeName(child)).c_str());
      }
    }
    // A normally ticking child group is switched to this dump, so it takes the same path as one
    // that was armed itself. A group with another function keeps it and is merely run below,
    // without its children being listed by this call.
    if (child->mIsGroup && child->mCalcFunc == &Group_Tick) child->mCalcFunc = dumpTick;
    if (child->mCalcFunc == dumpTick) {
      PrintTree(static_cast<Group*>(child), withControls);
      // Restored only if still ours, since a node run inside the subtree may have changed the
      // function.
      if (child->mCalcFunc == dumpTick) child->mCalcFunc = &Group_Tick;
    } else if (child->mCalcFunc) {
      // The dump stands in for the normal tick, so synths must be run here or they would miss this
      // block.
      child->mCalcFunc(child);
    }
    child = next;
  }
  --depth;
  if (depth == 0) ring_log("END NODE TREE Group %d\n", group->mID);
}

// "/g_queryTree.reply" writing, each item checked against its area's end.
// Whether bytes more fit both areas after a tag; sets the overflow when not.
bool Room(TreeReplyWriter* reply, int64_t tags, int64_t bytes) {
  // The flag is sticky: after one item is dropped, a smaller one can't slip in behind it. Tag and
  // data room are tested together before either is written, which keeps the two areas in step.
  if (reply->mOverflowed || reply->mTagsEnd - reply->mTags < tags || reply->mDataEnd - reply->mData < bytes)
    reply->mOverflowed = true;
  return !reply->mOverflowed;
}

// Unchecked, like PutWord; the caller must have had true from Room.
void PutTag(TreeReplyWriter* reply, char tag) { *reply->mTags++ = tag; }

void PutWord(TreeReplyWriter* reply, uint32_t v) {
  // OSC wants the most significant byte first whatever the host's order: 258 is written as 0, 0,
  // 1, 2.
  reply->mData[0] = static_cast<char>(v >> 24);
  reply->mData[1] = static_cast<char>(v >> 16);
  reply->mData[2] = static_cast<char>(v >> 8);
  reply->mData[3] = static_cast<char>(v);
  reply->mData += 4;
}

void PutInt(TreeReplyWriter* reply, int32_t v) {
  if (!Room(reply, 1, 4)) return;
  PutTag(reply, 'i');
  PutWord(reply, static_cast<uint32_t>(v));
}

void PutFloat(TreeReplyWriter* reply, float f) {
  if (!Room(reply, 1, 4)) return;
  PutTag(reply, 'f');
  uint32_t bits;
  // Copies the bit pattern without converting the value: 1.0 becomes 0x3F800000.
  std::memcpy(&bits, &f, 4);
  PutWord(reply, bits);
}

void PutString(TreeReplyWriter* reply, const char* s) {
  const size_t len = std::strlen(s);
  // An OSC string carries one to four zero bytes up to a multiple of four, so "ab" takes 4 bytes
  // and "abcd" takes 8.
  const size_t total = static_cast<size_t>(OscPaddedStringBytes(static_cast<int64_t>(len)));
  if (!Room(reply, 1, static_cast<int64_t>(total))) return;
  PutTag(reply, 's');
  std::memcpy(reply->mData, s, len);
  std::memset(reply->mData + len, 0, total - len);
  reply->mData += total;
}

void WriteTree(Group* group, TreeReplyWriter* reply, bool withControls) {
  int32_t children = 0;
  // The count precedes the children in the reply, so it needs a pass of its own.
  for (Node* n = group->mHead; n; n = n->mNext) ++children;
  PutInt(reply, group->mID);
  PutInt(reply, children);
  for (Node* child = group->mHead; child && !reply->mOverflowed; child = child->mNext) {
    if (child->mIsGroup) {
      WriteTree(static_cast<Group*>(child), reply, withControls);
      continue;
    }
    Graph* graph = static_cast<Graph*>(child);
    PutInt(reply, graph->mID);
    // Where a group has its child count, -1 marks a synth; an empty group writes 0 and stays
    // distinguishable.
    PutInt(reply, -1);
    PutString(reply, TypeName(graph));
    if (!withControls) continue;
    const GraphDef* def = reinterpret_cast<const GraphDef*>(graph->mType);
    PutInt(reply, static_cast<int32_t>(graph->mNumControls));
    for (uint32_t i = 0; i < graph->mNumControls && !reply->mOverflowed; ++i) {
      if (const char* name = ControlName(def, i)) {
        PutString(reply, name);
      } else {
        PutInt(reply, static_cast<int32_t>(i));
      }
      // Room for the letter, eight characters of number and the zero; snprintf cuts off anything
      // longer.
      char bus[10];
      switch (graph->mControlRates[i]) {
        case kControlMappedToAudioBus:
          std::snprintf(bus, sizeof bus, "%c%d", 'a', MappedAudioBus(graph, i));
          PutString(reply, bus);
          break;
        case kControlMappedToControlBus:
          std::snprintf(bus, sizeof bus, "%c%d", 'c', MappedControlBus(graph, i));
          PutString(reply, bus);
          break;
        default: PutFloat(reply, graph->mControls[i]); break;
      }
    }
  }
}

// Applies a control operation to every synth below the group.
template <class SynthOp>
void ForEachSynthBelow(Group* group, const SynthOp& op) {
  // The next link is read after the operation, so an operation must not free or move the synth it
  // is given.
  for (Node* child = group->mHead; child; child = child->mNext) {
    if (child->mIsGroup) {
      ForEachSynthBelow(static_cast<Group*>(child), op);
    } else {
      op(static_cast<Graph*>(child));
    }
  }
}

}  // namespace

void Group_InitType() {
  static bool done = false;
  if (done) return;
  std::memset(&gGroupNodeType, 0, sizeof gGroupNodeType);
  Name_Store(gGroupNodeType.mName, kNodeTypeNameWords, "group");
  // The name must be stored first, as the hash reads its words up to the one holding the
  // terminating zero.
  gGroupNodeType.mHash = Hash_Name(gGroupNodeType.mName);
  gGroupNodeType.mAllocSize = sizeof(Group);
  done = true;
}

int32_t Group_Create(World* world, int32_t id, Group** out) {
  Group_InitType();
  Node* node = nullptr;
  // On an error *out is left untouched and the group count does not change.
  const int32_t err = Node_New(world, &gGroupNodeType, id, &node);
  if (err) return err;
  Group* group = static_cast<Group*>(node);
  group->mCalcFunc = &Group_Tick;
  group->mIsGroup = 1;
  group->mHead = nullptr;
  group->mTail = nullptr;
  ++world->mNumGroups;
  *out = group;
  return 0;
}

bool Group_InsertHead(Group* group, Node* node) {
  // A node with a parent is still linked to siblings; overwriting its links here would break that
  // other list.
  if (node->mID == 0 || node->mParent || node == group) return false;
  // Only a group can contain the target. If group 2 lies inside group 1, putting 1 into 2 would
  // close a cycle and the recursive walks would never end.
  if (node->mIsGroup && Node_IsWithin(group, node)) return false;
  node->mParent = group;
  node->mPrev = nullptr;
  node->mNext = group->mHead;
  if (group->mHead) {
    group->mHead->mPrev = node;
  } else {
    group->mTail = node;
  }
  group->mHead = node;
  return true;
}

bool Group_InsertTail(Group* group, Node* node) {
  if (node->mID == 0 || node->mParent || node == group) return false;
  if (node->mIsGroup && Node_IsWithin(group, node)) return false;
  node->mParent = group;
  node->mNext = nullptr;
  node->mPrev = group->mTail;
  // In an empty list the node becomes the head as well, so head and tail are either both null or
  // both set.
  if (group->mTail) {
    group->mTail->mNext = node;
  } else {
    group->mHead = node;
  }
  group->mTail = node;
  return true;
}

void Group_Delete(Group* group) {
  // The root is refused before its children are touched; Group_FreeChildren is the way to empty
  // it.
  if (group->mID == 0) return;
  DeleteChildren(group);
  // Balances the increment in Group_Create, and must precede Node_Destroy because it reads mWorld
  // from the group.
  --group->mWorld->mNumGroups;
  Node_Destroy(group);
}

void Group_FreeChildren(Group* group) { DeleteChildren(group); }

void Group_DeepFree(Group* group) {
  Node* child = group->mHead;
  while (child) {
    Node* next = child->mNext;
    if (child->mIsGroup) {
      Group_DeepFree(static_cast<Group*>(child));
    } else {
      // The group lives on with its subgroups, so each synth is unlinked properly to keep the
      // remaining siblings joined.
      Node_Unlink(child);
      Node_Delete(child);
    }
    child = next;
  }
}

void Group_Tick(Node* node) {
  Group* group = static_cast<Group*>(node);
  Node* child = group->mHead;
  while (child) {
    // Read first: the child may free itself while it runs.
    Node* next = child->mNext;
    // A synth is one block of memory that its units walk from the start; ask
    // for the next sibling's first kilobyte while this child runs.
    if (next) {
      const char* p = reinterpret_cast<const char*>(next);
      // Sixteen requests of 64 bytes each. A prefetch is only a hint and does not fault, so the
      // next node may be shorter than that.
      for (int32_t k = 0; k < 1024; k += 64) __builtin_prefetch(p + k);
    }
    if (child->mCalcFunc) child->mCalcFunc(child);
    child = next;
  }
}

void Group_TraceTick(Node* node) {
  Group* group = static_cast<Group*>(node);
  ring_log("TRACE Group %d\n", group->mID);
  Node* child = group->mHead;
  while (child) {
    Node* next = child->mNext;
    ring_log("   %d %s\n", child->mID, platform::ClientText(TypeName(child)).c_str());
    // A child group runs its own function, so the trace lists direct children only.
    child->mCalcFunc(child);
    child = next;
  }
  // A child may have ended the group meanwhile (done action 14); that stays.
  if (group->mCalcFunc == &Group_TraceTick) group->mCalcFunc = &Group_Tick;
}

void Group_DumpTreeTick(Node* node) {
  Group* group = static_cast<Group*>(node);
  PrintTree(group, false);
  if (group->mCalcFunc == &Group_DumpTreeTick) group->mCalcFunc = &Group_Tick;
}

void Group_DumpTreeWithControlsTick(Node* node) {
  Group* group = static_cast<Group*>(node);
  PrintTree(group, true);
  if (group->mCalcFunc == &Group_DumpTreeWithControlsTick) group->mCalcFunc = &Group_Tick;
}

void Group_ArmTrace(Group* group) {
  // A group already armed for a trace or dump keeps the first request, as the dump functions below
  // apply the same test.
  if (group->mCalcFunc == &Group_Tick) group->mCalcFunc = &Group_TraceTick;
}

void Group_DumpTree(Group* group) {
  if (group->mCalcFunc == &Group_Tick) group->mCalcFunc = &Group_DumpTreeTick;
}

void Group_DumpTreeWithControls(Group* group) {
  if (group->mCalcFunc == &Group_Tick) group->mCalcFunc = &Group_DumpTreeWithControlsTick;
}

// The value goes straight to the synths present now; the group stores nothing, so synths added
// later do not receive it.
void Group_SetControl(Group* group, int32_t index, float value) {
  ForEachSynthBelow(group, [&](Graph* g) { Graph_SetControl(g, index, value); });
}

void Group_SetControlByName(Group* group, uint32_t hash, const int32_t* name, int32_t offset, float value) {
  ForEachSynthBelow(group, [&](Graph* g) { Graph_SetControlByName(g, hash, name, offset, value); });
}

void Group_MapControlToBus(Group* group, int32_t index, int32_t bus) {
  ForEachSynthBelow(group, [&](Graph* g) { Graph_MapControlToBus(g, index, bus); });
}

void Group_MapControlToBusByName(Group* group, uint32_t hash, const int32_t* name, int32_t offset, int32_t bus) {
  ForEachSynthBelow(group, [&](Graph* g) { Graph_MapControlToBusByName(g, hash, name, offset, bus); });
}

void Group_MapControlToAudioBus(Group* group, int32_t index, int32_t bus) {
  ForEachSynthBelow(group, [&](Graph* g) { Graph_MapControlToAudioBus(g, index, bus); });
}

void Group_MapControlToAudioBusByName(Group* group, uint32_t hash, const int32_t* name, int32_t offset, int32_t bus) {
  ForEachSynthBelow(group, [&](Graph* g) { Graph_MapControlToAudioBusByName(g, hash, name, offset, bus); });
}

// Adds to both counters without clearing them, so the caller sets their start values; the group
// itself is not counted. The extra covers a synth's definition name, its control count and a pair
// per control: 3 controls give 2 x 3 + 2 = 8.
void Group_CountNodes(Group* group, int64_t* nodes, int64_t* extra) {
  for (Node* child = group->mHead; child; child = child->mNext) {
    ++*nodes;
    if (child->mIsGroup) {
      Group_CountNodes(static_cast<Group*>(child), nodes, extra);
    } else {
      *extra += 2 * static_cast<int64_t>(static_cast<Graph*>(child)->mNumControls) + 2;
    }
  }
}

// Accumulates likewise. A group holding one synth and one empty group adds 3 + 2 = 5, while
// Group_WriteTree writes 7, since it also puts the top group's id and child count.
void Group_CountReplyArgs(Group* group, int64_t* args) {
  for (Node* child = group->mHead; child; child = child->mNext) {
    *args += 2;
    if (child->mIsGroup) {
      Group_CountReplyArgs(static_cast<Group*>(child), args);
    } else {
      *args += 1;
    }
  }
}

void Group_WriteTree(Group* group, TreeReplyWriter* reply) { WriteTree(group, reply, false); }

void Group_WriteTreeWithControls(Group* group, TreeReplyWriter* reply) { WriteTree(group, reply, true); }

}  // namespace orvane
