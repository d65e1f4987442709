#include "server/commands/synth_commands.h"

#include <cstdint>

#include "engine/services/ring_log.h"
#include "platform/printable_text.h"
#include "server/command_library.h"
#include "server/commands/command_args.h"
#include "server/control_settings.h"
#include "server/graph.h"
#include "server/graph_def.h"
#include "server/group.h"
#include "server/hash_table.h"
#include "server/node.h"
#include "server/node_fifos.h"
#include "server/perform_osc.h"
#include "server/world.h"

namespace orvane {

namespace {

// ---------------------------------------------------------------------------
// Placement

// Reads the target of the add action and checks that the new node can be
// placed there, before anything is created. 0 with *target set, or the code
// to refuse with.
int32_t ReadTarget(World* world, OscArgReader& args, int32_t addAction, Node** target) {
  *target = nullptr;
  switch (addAction) {
    case kAddToHead:
    case kAddToTail: {
      Node* node = Cmd_GetNode(world, args);
      if (!node || !node->mIsGroup) return kErr_GroupNotFound;
      *target = node;
      return kErr_None;
    }
    case kAddBefore:
    case kAddAfter:
    case kAddReplace: {
      Node* node = Cmd_GetNode(world, args);
      if (!node) return kErr_NodeNotFound;
      // Group 0 has no parent: nothing can stand before, after or in place of
      // it. Refused here, rather than creating a synth that no group runs.
      if (!Node_CanPlace(nullptr, addAction, node)) {
        if (addAction == kAddReplace && node->mID == 0) return kErr_ReplaceRootGroup;
        ring_log("s_new: cannot place a synth %s node %d\n", addAction == kAddBefore ? "before" : "after", node->mID);
        return kErr_Failed;
      }
      *target = node;
      return kErr_None;
    }
    default: return kErr_Failed;
  }
}

// ---------------------------------------------------------------------------
// Reading controls back

// The control's own value at the key plus offset; 0 for a control that does
// not exist.
float ControlValue(Graph* graph, const ControlRef& key, int64_t offset) {
  float value = 0.f;
  if (key.byName) {
    if (key.validName && offset <= INT32_MAX)
      Graph_GetControlByName(graph, key.hash, key.name, static_cast<int32_t>(offset), &value);
    return value;
  }
  const int64_t i = int64_t{key.index} + offset;
  if (i >= 0 && i <= INT32_MAX) Graph_GetControl(graph, static_cast<int32_t>(i), &value);
  return value;
}

void AddKey(ReplyBuilder& reply, const ControlRef& key) {
  if (key.byName) {
    reply.addString(key.text);
  } else {
    reply.addInt(key.index);
  }
}

// The synth named by the node argument, or none (missing, or a group).
Graph* ReadSynth(World* world, OscArgReader& args) {
  Node* node = Cmd_GetNode(world, args);
  return node && !node->mIsGroup ? static_cast<Graph*>(node) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// "s_new", "s_newargs"

int32_t Synth_NewFromArgs(World* world, int32_t size, const char* bytes, bool pairsForm) {
  OscArgReader args(bytes, size);
  if (args.atEnd() || (args.hasTypeTags() && args.nextTag() != 's')) return kErr_WrongArgType;
  const char* name = args.nextString(nullptr);
  if (!name) return kErr_WrongArgType;
  const int32_t id = args.nextInt(0);
  const int32_t addAction = args.nextInt(0);

  int32_t words[kNodeTypeNameWords];
  GraphDef* def = Name_Store(words, kNodeTypeNameWords, name) ? World_FindGraphDef(world, words) : nullptr;
  if (!def) {
    ring_log("*** ERROR: SynthDef %s not found\n", platform::ClientText(name).c_str());
    return kErr_GraphDefNotFound;
  }

  Node* target = nullptr;
  int32_t err = ReadTarget(world, args, addAction, &target);
  if (err != kErr_None) return err;

  Graph* graph = nullptr;
  err = Graph_New(world, def, id, &args, pairsForm, &graph);
  if (err != kErr_None) return err;

  // Checked above: the placement cannot be refused now.
  Node_Place(graph, addAction, target);
  Node_PostEvent(graph, kNodeEvent_Go);
  Graph_ConstructUnits(graph);
  return kErr_None;
}

template <SynthArgs kForm>
int32_t Cmd_SynthNew(World* world, int32_t size, const char* args, const ReplyRoute*) {
  return Synth_NewFromArgs(world, size, args, kForm == SynthArgs::Pairs);
}

template int32_t Cmd_SynthNew<SynthArgs::Pairs>(World*, int32_t, const char*, const ReplyRoute*);
template int32_t Cmd_SynthNew<SynthArgs::Runs>(World*, int32_t, const char*, const ReplyRoute*);

// ---------------------------------------------------------------------------
// "s_get", "s_getn"

int32_t Cmd_s_get(World* world, int32_t size, const char* bytes, const ReplyRoute* route) {
  OscArgReader args(bytes, size);
  Graph* graph = ReadSynth(world, args);
  if (!graph) return kErr_NodeNotFound;

  ReplyBuilder reply(world, "/n_set");
  if (!reply.ok()) return kErr_OutOfRealTimeMemory;
  reply.addInt(graph->mID);
  while (args.remain() >= 4 && !reply.full()) {
    const ControlRef key = ControlRef_Read(args);
    AddKey(reply, key);
    reply.addFloat(ControlValue(graph, key, 0));
  }
  return reply.send(route);
}

int32_t Cmd_s_getn(World* world, int32_t size, const char* bytes, const ReplyRoute* route) {
  OscArgReader args(bytes, size);
  Graph* graph = ReadSynth(world, args);
  if (!graph) return kErr_NodeNotFound;

  ReplyBuilder reply(world, "/n_setn");
  if (!reply.ok()) return kErr_OutOfRealTimeMemory;
  reply.addInt(graph->mID);
  while (!args.atEnd() && !reply.full()) {
    const ControlRef key = ControlRef_Read(args);
    const int32_t count = args.nextInt(0);
    AddKey(reply, key);
    reply.addInt(count);
    // A count beyond what fits ends in "buffer overflow" after at most
    // 16 K values, long before the loop could run away.
    for (int64_t i = 0; i < count && !reply.full(); ++i) reply.addFloat(ControlValue(graph, key, i));
  }
  return reply.send(route);
}

// ---------------------------------------------------------------------------
// "s_noid"

int32_t Cmd_s_noid(World* world, int32_t size, const char* bytes, const ReplyRoute*) {
  OscArgReader args(bytes, size);
  while (!args.atEnd()) {
    Node* node = Cmd_GetNode(world, args);
    if (!node || node->mIsGroup) continue;
    // False only for a node missing from the node table: nothing to re-ID.
    (void)Node_RemoveID(node);
  }
  return kErr_None;
}

}  // namespace orvane
