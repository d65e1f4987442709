#include "server/commands/command_table.h"

#include "server/command_library.h"
#include "server/commands/def_commands.h"
#include "server/commands/server_commands.h"
#include "server/commands/synth_commands.h"

namespace orvane {

namespace {

struct CommandEntry {
  int32_t number;
  const char* name;
  CmdFunc func;
};

// One row per command, in number order. Number 13 has no command.
constexpr CommandEntry kCommands[] = {
    {0, "none", Cmd_none},
    {1, "notify", Cmd_notify},
    {2, "status", Cmd_status},
    {3, "quit", Cmd_quit},
    {4, "cmd", Cmd_cmd},
    {5, "d_recv", Cmd_d_recv},
    {6, "d_load", Cmd_d_load},
    {7, "d_loadDir", Cmd_d_loadDir},
    {8, "d_freeAll", Cmd_d_freeAll},
    {9, "s_new", Cmd_s_new},
    {20, "u_cmd", Cmd_u_cmd},
    {39, "dumpOSC", Cmd_dumpOSC},
    {44, "s_get", Cmd_s_get},
    {45, "s_getn", Cmd_s_getn},
    {49, "s_noid", Cmd_s_noid},
    {51, "clearSched", Cmd_none},
    {52, "sync", Cmd_sync},
    {53, "d_free", Cmd_d_free},
    {58, "error", Cmd_error},
    {59, "s_newargs", Cmd_s_newargs},
    {64, "version", Cmd_version},
    {65, "rtMemoryStatus", Cmd_rtMemoryStatus},
    {67, "superclock_get", Cmd_superclock_get},
};

bool gRegistered = false;

}  // namespace

int32_t Cmd_none(World*, int32_t, const char*, const ReplyRoute*) { return kErr_None; }

void Commands_RegisterAll() {
  if (gRegistered || !CommandLibrary_Exists()) return;
  for (const CommandEntry& entry : kCommands) Command_Register(entry.name, entry.number, entry.func);
  gRegistered = true;
}

}  // namespace orvane
