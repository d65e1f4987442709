/*
 * Runs the commands that act on nodes already in the tree: freeing, pausing, tracing, querying,
 * setting and mapping controls, and reordering. A handler reads its arguments from left to right
 * and acts as it goes, so what was done before an error stays done. Commands on a list of nodes go
 * through ForEachNodeArg and those on one node's controls through WithNodeControls; both stop at
 * an ID that names no node. The moves instead skip such IDs, and they announce a node only once
 * its placement has succeeded. No state is kept here between calls.
 */
#include "server/commands/node_commands.h"

#include <algorithm>
#include <cstdint>

#include "engine/services/engine_runtime_state.h"
#include "server/command_library.h"
#include "server/commands/command_args.h"
#include "server/commands/node_controls.h"
#include "server/control_settings.h"
#include "server/graph.h"
#include "server/group.h"
#include "server/node.h"
#include "server/node_fifos.h"
#include "server/perform_osc.h"
#include "server/world.h"

namespace orvane {
namespace {

// ---------------------------------------------------------------------------
// Node lists

// The control commands: the first argument names the node, `apply` reads
// the rest into its controls.
template <typename Apply>
int32_t WithNodeControls(World* world, int32_t size, const char* bytes, Apply apply) {
  OscArgReader args(bytes, size);
  Node* node = Cmd_GetNode(world, args);
  if (!node) return kErr_NodeNotFound;
  NodeControls controls(node);
  // The reader now stands just past the node ID. apply returns nothing, so a missing node is the
  // one error these commands report; settings that could not be used do not change the result.
  apply(args, controls);
  return kErr_None;
}

// action must read whatever arguments follow its node's ID, because the loop takes the next
// argument as another ID. At an unknown ID the rest of the list is dropped, while the nodes before
// it have already been acted on.
template <typename Action>
int32_t ForEachNodeArg(World* world, int32_t size, const char* bytes, Action action) {
  OscArgReader args(bytes, size);
  while (!args.atEnd()) {
    Node* node = Cmd_GetNode(world, args);
    if (!node) return kErr_NodeNotFound;
    action(node, args);
  }
  return kErr_None;
}

// ---------------------------------------------------------------------------
// Moves

// Moves node just before or after target and announces it. A node moved
// relative to itself, group 0, and a group that would end up inside its own
// subtree stay where they are: the placement refuses before it unlinks
// anything, so a refused move never leaves a node outside the tree.
void PerformMove(Node* node, Node* target, bool before) {
  if (node == target) return;
  const bool moved = before ? Node_InsertBefore(node, target) : Node_InsertAfter(node, target);
  if (moved) Node_PostEvent(node, kNodeEvent_Move);
}

// Holds each pair back until a different node comes up, so that successive pairs for one node
// cause a single move, to the last target. With the pairs (5, 2), (5, 3), (6, 5), node 5 moves
// once, next to 3, and then 6 moves next to 5.
int32_t MovePairs(World* world, int32_t size, const char* bytes, bool before) {
  OscArgReader args(bytes, size);
  Node* pendingNode = nullptr;
  Node* pendingTarget = nullptr;
  while (!args.atEnd()) {
    Node* node = Cmd_GetNode(world, args);
    Node* target = Cmd_GetNode(world, args);
    // Both IDs are read before either is checked, so a pair with a missing node is skipped whole
    // and the next read starts on a pair again.
    if (!node || !target) continue;
    if (pendingNode && pendingNode != node) PerformMove(pendingNode, pendingTarget, before);
    pendingNode = node;
    pendingTarget = target;
  }
  // The loop performs a move only when another node follows, so the last one held is still due
  // here.
  if (pendingNode) PerformMove(pendingNode, pendingTarget, before);
  return kErr_None;
}

}  // namespace

// ---------------------------------------------------------------------------

int32_t Cmd_n_free(World* world, int32_t size, const char* args, const ReplyRoute*) {
  // Deleting inside the loop works because ForEachNodeArg does not touch the node after the action
  // and looks up the next ID only then.
  return ForEachNodeArg(world, size, args, [](Node* node, OscArgReader&) { Node_Delete(node); });
}

// Takes pairs of node ID and run flag; the action reads the flag, which leaves the reader at the
// next ID.
int32_t Cmd_n_run(World* world, int32_t size, const char* args, const ReplyRoute*) {
  return ForEachNodeArg(world, size, args, [](Node* node, OscArgReader& a) { Node_SetRunning(node, a.nextInt(0)); });
}

int32_t Cmd_n_trace(World* world, int32_t size, const char* args, const ReplyRoute*) {
  return ForEachNodeArg(world, size, args, [](Node* node, OscArgReader&) { Node_ArmTrace(node); });
}

// The answer goes out as a node event, the same way moves are announced, and not as a reply over
// the route.
int32_t Cmd_n_query(World* world, int32_t size, const char* args, const ReplyRoute*) {
  return ForEachNodeArg(world, size, args, [](Node* node, OscArgReader&) { Node_PostEvent(node, kNodeEvent_Info); });
}

int32_t Cmd_n_set(World* world, int32_t size, const char* bytes, const ReplyRoute*) {
  return WithNodeControls(world, size, bytes, [&](OscArgReader& args, NodeControls& controls) {
    ControlSettings_ReadPairs(args, controls);
  });
}

int32_t Cmd_n_setn(World* world, int32_t size, const char* bytes, const ReplyRoute*) {
  return WithNodeControls(world, size, bytes, [&](OscArgReader& args, NodeControls& controls) {
    ControlSettings_ReadGroups(args, controls);
  });
}

int32_t Cmd_n_fill(World* world, int32_t size, const char* bytes, const ReplyRoute*) {
  return WithNodeControls(world, size, bytes, [&](OscArgReader& args, NodeControls& controls) {
    // A run needs at least 12 bytes, four each for control, count and value; a shorter remainder
    // is ignored.
    while (args.remain() > 11) {
      const ControlRef control = ControlRef_Read(args);
      const int32_t count = args.nextInt(0);
      const float value = args.nextFloat(0.f);
      const char* mapping = nullptr;
      if (args.hasTypeTags() && args.nextTag() == 's') mapping = args.nextString("");
      int64_t first = 0;
      int64_t end = 0;
      controls.offsetRange(control, count, &first, &end);
      for (int64_t offset = first; offset < end; ++offset) controls.set(control, offset, value);
      if (mapping && mapping[0] == 'c') {
        const int64_t bus = ControlRef_BusNumber(mapping);
        for (int64_t offset = first; offset < end; ++offset) controls.map(control, offset, bus + offset, false);
      }
    }
  });
}

namespace {

int32_t MapPairs(World* world, int32_t size, const char* bytes, bool audio) {
  return WithNodeControls(world, size, bytes, [&](OscArgReader& args, NodeControls& controls) {
    // Control and bus take at least four bytes each, so a lone trailing argument is left unread
    // and the command still succeeds.
    while (args.remain() >= 8) {
      const ControlRef control = ControlRef_Read(args);
      const int32_t bus = args.nextInt(0);
      controls.map(control, 0, bus, audio);
    }
  });
}

int32_t MapRuns(World* world, int32_t size, const char* bytes, bool audio) {
  return WithNodeControls(world, size, bytes, [&](OscArgReader& args, NodeControls& controls) {
    while (args.remain() > 11) {
      const ControlRef control = ControlRef_Read(args);
      const int32_t bus = args.nextInt(0);
      const int32_t count = args.nextInt(0);
      // All three arguments of the run have been read by now, so an empty run is passed over
      // without disturbing the next one.
      if (count <= 0) continue;
      int64_t first = 0;
      int64_t end = 0;
      controls.offsetRange(control, count, &first, &end);
      // Offsets count from the start of the run even when the range was trimmed, so each control
      // keeps its own bus: with bus 10 and the range [1, 3), offsets 1 and 2 get buses 11 and 12.
      // Bus -1 is passed on unchanged, since adding the offset would turn "unmap" into buses 0, 1
      // and so on. The 64-bit sum cannot wrap for a bus near INT32_MAX.
      for (int64_t offset = first; offset < end; ++offset)
        controls.map(control, offset, bus == -1 ? -1 : int64_t{bus} + offset, audio);
    }
  });
}

}  // namespace

template <MapBus kBus>
int32_t Cmd_MapPairs(World* world, int32_t size, const char* args, const ReplyRoute*) {
  return MapPairs(world, size, args, kBus == MapBus::Audio);
}

template <MapBus kBus>
int32_t Cmd_MapRuns(World* world, int32_t size, const char* args, const ReplyRoute*) {
  return MapRuns(world, size, args, kBus == MapBus::Audio);
}

template <MovePlace kPlace>
int32_t Cmd_MovePairs(World* world, int32_t size, const char* args, const ReplyRoute*) {
  return MovePairs(world, size, args, kPlace == MovePlace::Before);
}

// The template bodies are in this source file, so other files can link only to the versions
// instantiated here; a new enum value needs its own line.
template int32_t Cmd_MapPairs<MapBus::Control>(World*, int32_t, const char*, const ReplyRoute*);
template int32_t Cmd_MapPairs<MapBus::Audio>(World*, int32_t, const char*, const ReplyRoute*);
template int32_t Cmd_MapRuns<MapBus::Control>(World*, int32_t, const char*, const ReplyRoute*);
template int32_t Cmd_MapRuns<MapBus::Audio>(World*, int32_t, const char*, const ReplyRoute*);
template int32_t Cmd_MovePairs<MovePlace::Before>(World*, int32_t, const char*, const ReplyRoute*);
template int32_t Cmd_MovePairs<MovePlace::After>(World*, int32_t, const char*, const ReplyRoute*);

int32_t Cmd_n_order(World* world, int32_t size, const char* bytes, const ReplyRoute*) {
  OscArgReader args(bytes, size);
  const int32_t action = args.nextInt(0);
  // Unlike "g_new", this does not accept kAddReplace: the target has to stay, as the place the
  // nodes are ordered around.
  if (action < kAddToHead || action > kAddAfter) return kErr_Failed;
  Node* target = Cmd_GetNode(world, args);
  if (action == kAddToHead || action == kAddToTail) {
    if (!target || !target->mIsGroup) return kErr_GroupNotFound;
  } else if (!target) {
    return kErr_TargetNodeNotFound;
  }

  // The first node that exists and can go there. A node that cannot (the
  // target itself, group 0, a group that would end up inside itself) is
  // skipped like a missing one, so nothing is ever left outside the tree.
  Node* last = nullptr;
  while (!args.atEnd()) {
    Node* node = Cmd_GetNode(world, args);
    if (!node || !Node_CanPlace(node, action, target)) continue;
    // Must be read before Node_Place, which may give the node a new parent.
    const Group* oldParent = node->mParent;
    if (!Node_Place(node, action, target)) continue;
    const bool sameGroup = (action == kAddToHead || action == kAddToTail) && oldParent == target;
    // A node sent to the head or tail of the group it is already in gets a mirror update and no
    // move event. Before and after post the event even when the parent stays the same.
    if (sameGroup) {
      Node_MirrorUpdate(node);
    } else {
      Node_PostEvent(node, kNodeEvent_Move);
    }
    last = node;
    break;
  }
  if (!last) return kErr_NodeNotFound;

  // Each further node goes right after the one placed before it, which gives the order of the
  // list: 5, 6, 7 sent to a group's head end up as 5, 6, 7 and not reversed. The action and target
  // no longer matter here.
  while (!args.atEnd()) {
    Node* node = Cmd_GetNode(world, args);
    // An ID repeated directly is passed over, as a node cannot follow itself. One repeated later
    // moves again, so 5, 6, 5 ends as 6, 5.
    if (!node || node == last) continue;
    if (!Node_InsertAfter(node, last)) continue;
    Node_PostEvent(node, kNodeEvent_Move);
    last = node;
  }
  return kErr_None;
}

}  // namespace orvane
