// Synth-definition commands: receive definitions as bytes ("d_recv"), load
// them from files ("d_load") or a folder ("d_loadDir"), and remove them
// ("d_free", "d_freeAll").
//
// The three loaders are staged commands: stage 2 reads, stage 3 installs and
// performs the completion message, stage 4 answers "/done". All of it runs on
// the audio thread, inside the handler.
#pragma once

#include <cstdint>

namespace orvane {

struct World;
struct ReplyRoute;

int32_t Cmd_d_recv(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_d_load(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_d_loadDir(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_d_free(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_d_freeAll(World* world, int32_t size, const char* args, const ReplyRoute* route);

}  // namespace orvane
