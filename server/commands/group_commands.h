// Group commands: create groups, move nodes to a group's head or tail, empty
// groups, print a subtree to the log and describe it to the client.
//
// Immediate commands on the audio thread.
#pragma once

#include <cstdint>

namespace orvane {

struct World;
struct ReplyRoute;

// "g_new", and "p_new" (a parallel group, which this server runs as a plain
// group).
int32_t Cmd_g_new(World* world, int32_t size, const char* args, const ReplyRoute* route);
// "g_head" (kAddToHead) and "g_tail" (kAddToTail): pairs of group and node.
template <int32_t kAddAction>
int32_t Cmd_MoveIntoGroup(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_g_freeAll(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_g_deepFree(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_g_dumpTree(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_g_queryTree(World* world, int32_t size, const char* args, const ReplyRoute* route);

}  // namespace orvane
