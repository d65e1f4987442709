// The numbered table of server commands, and what each command's row says
// of it besides its names and handler (server/command_facts.h): the most it
// may answer its client, the buffers it names and whether its sender always
// waits for an answer. Whoever must know that of a message before it runs
// (the engine, weighing the room in the OUT ring for a packet's answers and
// keeping the commands on one buffer in order while a load runs; the cold
// switch, answering what it throws away) asks the table, so that a command
// cannot be added without saying all three.
#pragma once

#include <cstdint>

#include "server/command_facts.h"
#include "server/command_library.h"

namespace orvane {

struct World;
struct ReplyRoute;

// Enters every server command into the command library under "/" + name, the
// bare name and its number (0 to 67; 13 is never used). Called once by
// PluginRegistry_Init after the library exists; later calls do nothing.
void Commands_RegisterAll();

// The facts of the command a library entry runs, as its row registered them
// with it; none for an entry that no row of the table registered. Any
// thread; reads only the entry and the constant table.
const CommandFacts* CommandTable_FactsOf(const HX_LibCmd* command);

// The handler of "none" and "clearSched": succeeds and does nothing.
int32_t Cmd_none(World* world, int32_t size, const char* args, const ReplyRoute* route);

}  // namespace orvane
