#include "server/commands/group_commands.h"

#include <cstdint>
#include <cstring>

#include "engine/services/ring_log.h"
#include "server/command_library.h"
#include "server/commands/command_args.h"
#include "server/graph.h"
#include "server/group.h"
#include "server/node.h"
#include "server/node_fifos.h"
#include "server/packet_writer.h"
#include "server/perform_osc.h"
#include "server/world.h"

namespace orvane {
namespace {

// Checks the target of a new group's add action, before anything is made.
int32_t CheckNewGroupTarget(int32_t action, const Node* target) {
  if (action == kAddToHead || action == kAddToTail) return target && target->mIsGroup ? kErr_None : kErr_GroupNotFound;
  if (!target) return kErr_TargetNodeNotFound;
  if (action == kAddReplace && target->mID == 0) return kErr_ReplaceRootGroup;
  // Group 0 has no parent, so nothing can stand before or after it; refused
  // here rather than leaving the new group outside the tree.
  if (!target->mParent) {
    ring_log("g_new: cannot place a group %s node %d\n", action == kAddBefore ? "before" : "after", target->mID);
    return kErr_Failed;
  }
  return kErr_None;
}

// An existing group that "g_new" accepts where it already stands.
bool AcceptExisting(const Node* existing, int32_t action, const Node* target) {
  if (!existing || !existing->mIsGroup || !existing->mParent) return false;
  if (action == kAddToHead || action == kAddToTail) return existing->mParent == target;
  if (action == kAddBefore || action == kAddAfter) return target->mParent && existing->mParent == target->mParent;
  return false;
}

template <typename Action>
int32_t ForEachGroupArg(World* world, int32_t size, const char* bytes, Action action) {
  OscArgReader args(bytes, size);
  while (!args.atEnd()) {
    Node* node = Cmd_GetNode(world, args);
    if (!node || !node->mIsGroup) return kErr_GroupNotFound;
    const int32_t code = action(static_cast<Group*>(node), args);
    if (code != kErr_None) return code;
  }
  return kErr_None;
}

int32_t MoveIntoGroup(World* world, int32_t size, const char* bytes, int32_t action) {
  return ForEachGroupArg(world, size, bytes, [world, action](Group* group, OscArgReader& args) {
    Node* node = Cmd_GetNode(world, args);
    if (!node) return kErr_NodeNotFound;
    if (node->mID == 0) {
      // Group 0 cannot be inserted anywhere; it is still announced as moved.
      Node_PostEvent(node, kNodeEvent_Move);
      return kErr_None;
    }
    // A group put into itself or below itself stays where it is.
    if (Node_Place(node, action, group)) Node_PostEvent(node, kNodeEvent_Move);
    return kErr_None;
  });
}

// "/g_queryTree.reply": the flag, then the subtree. The type tags are counted
// first so the data can be written right behind them.
int32_t SendQueryTree(World* world, const ReplyRoute* route, Group* group, bool withControls) {
  int64_t treeTags = 2;
  if (withControls) {
    int64_t nodes = 0;
    int64_t extra = 0;
    Group_CountNodes(group, &nodes, &extra);
    treeTags += 2 * nodes + extra;
  } else {
    Group_CountReplyArgs(group, &treeTags);
  }
  // The tree writer needs the message's own bytes; the limit is that of
  // every reply built by a handler.
  char buffer[kHandlerReplyMaxBytes];
  PacketWriter w(buffer, sizeof buffer);
  w.addString("/g_queryTree.reply");
  // ',' + flag tag + tree tags; more than fits is the overflow here.
  if (2 + treeTags > kHandlerReplyMaxBytes) return Command_FailOverflow();
  char* tags = w.addStringSpace(static_cast<size_t>(2 + treeTags));
  if (!tags) return Command_FailOverflow();
  tags[0] = ',';
  tags[1] = 'i';
  w.addInt32(withControls ? 1 : 0);
  if (w.overflowed()) return Command_FailOverflow();

  TreeReplyWriter reply;
  reply.mTags = tags + 2;
  reply.mTagsEnd = tags + 2 + treeTags;
  reply.mData = buffer + w.size();
  reply.mDataEnd = buffer + sizeof buffer;
  if (withControls) {
    Group_WriteTreeWithControls(group, &reply);
  } else {
    Group_WriteTree(group, &reply);
  }
  if (reply.mOverflowed) return Command_FailOverflow();
  return Cmd_SendReply(world, route, buffer, static_cast<int32_t>(reply.mData - buffer));
}

}  // namespace

int32_t Cmd_g_new(World* world, int32_t size, const char* bytes, const ReplyRoute*) {
  OscArgReader args(bytes, size);
  while (!args.atEnd()) {
    const int32_t id = args.nextInt(0);
    const int32_t action = args.nextInt(0);
    if (action < kAddToHead || action > kAddReplace) return kErr_Failed;
    Node* target = Cmd_GetNode(world, args);
    const int32_t check = CheckNewGroupTarget(action, target);
    if (check != kErr_None) return check;

    // The replaced node gives up its ID first, so the new group may take it.
    if (action == kAddReplace && !Node_RemoveID(target)) return kErr_Failed;

    Group* group = nullptr;
    const int32_t code = Group_Create(world, id, &group);
    if (code == kErr_DuplicateNodeID && action != kAddReplace) {
      Node* existing = World_FindNode(world, id);
      if (!AcceptExisting(existing, action, target)) return code;
      Node_PostEvent(existing, kNodeEvent_Go);
      continue;
    }
    if (code != kErr_None) return code;
    if (!Node_Place(group, action, target)) {
      // Checked above; a group that cannot be placed is not kept.
      Node_Delete(group);
      return kErr_Failed;
    }
    Node_PostEvent(group, kNodeEvent_Go);
  }
  return kErr_None;
}

template <int32_t kAddAction>
int32_t Cmd_MoveIntoGroup(World* world, int32_t size, const char* args, const ReplyRoute*) {
  return MoveIntoGroup(world, size, args, kAddAction);
}

template int32_t Cmd_MoveIntoGroup<kAddToHead>(World*, int32_t, const char*, const ReplyRoute*);
template int32_t Cmd_MoveIntoGroup<kAddToTail>(World*, int32_t, const char*, const ReplyRoute*);

int32_t Cmd_g_freeAll(World* world, int32_t size, const char* args, const ReplyRoute*) {
  return ForEachGroupArg(world, size, args, [](Group* group, OscArgReader&) {
    Group_FreeChildren(group);
    return kErr_None;
  });
}

int32_t Cmd_g_deepFree(World* world, int32_t size, const char* args, const ReplyRoute*) {
  return ForEachGroupArg(world, size, args, [](Group* group, OscArgReader&) {
    Group_DeepFree(group);
    return kErr_None;
  });
}

int32_t Cmd_g_dumpTree(World* world, int32_t size, const char* args, const ReplyRoute*) {
  return ForEachGroupArg(world, size, args, [](Group* group, OscArgReader& a) {
    if (a.nextInt(0)) {
      Group_DumpTreeWithControls(group);
    } else {
      Group_DumpTree(group);
    }
    return kErr_None;
  });
}

int32_t Cmd_g_queryTree(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  return ForEachGroupArg(world, size, args, [world, route](Group* group, OscArgReader& a) {
    return SendQueryTree(world, route, group, a.nextInt(0) != 0);
  });
}

}  // namespace orvane
