// Node commands: free, pause and resume, trace and query existing nodes, set
// and map their controls, and move them within the tree.
//
// Immediate commands on the audio thread. A command addressed to a group
// applies its control operations to every synth below it.
#pragma once

#include <cstdint>

namespace orvane {

struct World;
struct ReplyRoute;

int32_t Cmd_n_free(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_n_run(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_n_trace(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_n_query(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_n_set(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_n_setn(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_n_fill(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_n_map(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_n_mapa(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_n_mapn(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_n_mapan(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_n_before(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_n_after(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_n_order(World* world, int32_t size, const char* args, const ReplyRoute* route);

}  // namespace orvane
