// The numbered table of server commands.
#pragma once

#include <cstdint>

namespace orvane {

struct World;
struct ReplyRoute;

// Enters every server command into the command library under "/" + name, the
// bare name and its number (0 to 67; 13 is never used). Called once by
// PluginRegistry_Init after the library exists; later calls do nothing.
void Commands_RegisterAll();

// The handler of "none" and "clearSched": succeeds and does nothing.
int32_t Cmd_none(World* world, int32_t size, const char* args, const ReplyRoute* route);

}  // namespace orvane
