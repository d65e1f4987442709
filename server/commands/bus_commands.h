// Control-bus commands: write the World's control buses and read them back.
//
// Immediate commands on the audio thread. Writing a bus stores the value and
// stamps the bus with the current block count.
#pragma once

#include <cstdint>

namespace orvane {

struct World;
struct ReplyRoute;

int32_t Cmd_c_set(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_c_setn(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_c_fill(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_c_get(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_c_getn(World* world, int32_t size, const char* args, const ReplyRoute* route);

}  // namespace orvane
