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

// The buses a mapping command maps controls to.
enum class MapBus { Control, Audio };
// "n_map" and "n_mapa": pairs of control and bus.
template <MapBus kBus>
int32_t Cmd_MapPairs(World* world, int32_t size, const char* args, const ReplyRoute* route);
// "n_mapn" and "n_mapan": runs of controls mapped to consecutive buses.
template <MapBus kBus>
int32_t Cmd_MapRuns(World* world, int32_t size, const char* args, const ReplyRoute* route);

// Where "n_before" and "n_after" put each node beside its target.
enum class MovePlace { Before, After };
template <MovePlace kPlace>
int32_t Cmd_MovePairs(World* world, int32_t size, const char* args, const ReplyRoute* route);

int32_t Cmd_n_order(World* world, int32_t size, const char* args, const ReplyRoute* route);

}  // namespace orvane
