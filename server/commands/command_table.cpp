#include "server/commands/command_table.h"

#include "server/command_library.h"
#include "server/commands/buffer_commands.h"
#include "server/commands/bus_commands.h"
#include "server/commands/def_commands.h"
#include "server/commands/group_commands.h"
#include "server/commands/node_commands.h"
#include "server/commands/server_commands.h"
#include "server/commands/synth_commands.h"
#include "server/graph.h"
#include "server/node.h"
#include "server/unit_registry.h"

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
    {4, "cmd", PlugIn_RunCommand},
    {5, "d_recv", Cmd_d_recv},
    {6, "d_load", Cmd_d_load},
    {7, "d_loadDir", Cmd_d_loadDir},
    {8, "d_freeAll", Cmd_d_freeAll},
    {9, "s_new", Cmd_SynthNew<SynthArgs::Pairs>},
    {10, "n_trace", Cmd_n_trace},
    {11, "n_free", Cmd_n_free},
    {12, "n_run", Cmd_n_run},
    {14, "n_map", Cmd_MapPairs<MapBus::Control>},
    {15, "n_set", Cmd_n_set},
    {16, "n_setn", Cmd_n_setn},
    {17, "n_fill", Cmd_n_fill},
    {18, "n_before", Cmd_MovePairs<MovePlace::Before>},
    {19, "n_after", Cmd_MovePairs<MovePlace::After>},
    {20, "u_cmd", Unit_RunCommand},
    {21, "g_new", Cmd_g_new},
    {22, "g_head", Cmd_MoveIntoGroup<kAddToHead>},
    {23, "g_tail", Cmd_MoveIntoGroup<kAddToTail>},
    {24, "g_freeAll", Cmd_g_freeAll},
    {25, "c_set", Cmd_c_set},
    {26, "c_setn", Cmd_c_setn},
    {27, "c_fill", Cmd_c_fill},
    {28, "b_alloc", Cmd_b_alloc},
    {29, "b_allocRead", Cmd_b_allocRead},
    {30, "b_read", Cmd_b_read},
    {31, "b_write", Cmd_b_write},
    {32, "b_free", Cmd_b_free},
    {33, "b_close", Cmd_b_close},
    {34, "b_zero", Cmd_b_zero},
    {35, "b_set", Cmd_b_set},
    {36, "b_setn", Cmd_b_setn},
    {37, "b_fill", Cmd_b_fill},
    {38, "b_gen", Cmd_b_gen},
    {39, "dumpOSC", Cmd_dumpOSC},
    {40, "c_get", Cmd_c_get},
    {41, "c_getn", Cmd_c_getn},
    {42, "b_get", Cmd_b_get},
    {43, "b_getn", Cmd_b_getn},
    {44, "s_get", Cmd_s_get},
    {45, "s_getn", Cmd_s_getn},
    {46, "n_query", Cmd_n_query},
    {47, "b_query", Cmd_b_query},
    {48, "n_mapn", Cmd_MapRuns<MapBus::Control>},
    {49, "s_noid", Cmd_s_noid},
    {50, "g_deepFree", Cmd_g_deepFree},
    {51, "clearSched", Cmd_none},
    {52, "sync", Cmd_sync},
    {53, "d_free", Cmd_d_free},
    {54, "b_allocReadChannel", Cmd_b_allocReadChannel},
    {55, "b_readChannel", Cmd_b_readChannel},
    {56, "g_dumpTree", Cmd_g_dumpTree},
    {57, "g_queryTree", Cmd_g_queryTree},
    {58, "error", Cmd_error},
    {59, "s_newargs", Cmd_SynthNew<SynthArgs::Runs>},
    {60, "n_mapa", Cmd_MapPairs<MapBus::Audio>},
    {61, "n_mapan", Cmd_MapRuns<MapBus::Audio>},
    {62, "n_order", Cmd_n_order},
    {63, "p_new", Cmd_g_new},
    {64, "version", Cmd_version},
    {65, "rtMemoryStatus", Cmd_rtMemoryStatus},
    {66, "b_allocPtr", Cmd_b_allocPtr},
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
