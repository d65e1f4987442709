/*
 * Holds the fixed list of server commands and enters it into the command library. Each row ties a
 * number and a name to a handler and to facts about its answers and the buffers it names.
 * Commands_RegisterAll walks the rows once and hands over each row's facts by address;
 * CommandTable_FactsOf reads the facts pointer back from a registered command. The library must
 * exist before the registration, and the table itself never changes.
 */
#include "server/commands/command_table.h"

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
  // Not the row's position: with 13 absent, number 14 stands at position 13 and number 67 at
  // position 66, so a row has to be identified by this field.
  int32_t number;
  const char* name;
  CmdFunc func;
  // Rows fill this in member order and may stop early. The b_alloc row gives {} for the later
  // answer only to reach the memory function behind it.
  CommandFacts facts;
};

// Fits a command such as c_set, whose handler sends nothing itself and only returns a code.
constexpr AnswerBound kShort{AnswerForm::Short};
constexpr AnswerBound kStatus{AnswerForm::Status};
// The answer grows with the request: Cmd_c_get turns each 4-byte index into 8 bytes of index and
// value plus two type tags.
constexpr AnswerBound kEchoed{AnswerForm::Echoed};
constexpr AnswerBound kWhole{AnswerForm::Whole};
// Here the size follows from counts inside the request, as Cmd_c_getn answers with count values
// for each index and count it reads: a pair asking for 100 buses brings back 102 arguments. The
// c_getn row passes 0, its pairs starting at the first argument; b_getn and s_getn pass 1.
constexpr AnswerBound Counted(int32_t leading) { return {AnswerForm::Counted, leading}; }
// A load, when it comes back: its "/done" or "/fail" with the loader's
// reason (256 bytes at most) to its sender, the same to the subscribers,
// and a "/synced" it releases.
constexpr LaterAnswerBound kLoadComesBack{3, 256};
constexpr Answered kAlways = Answered::Always;
// For c_set, success is silent: Cmd_c_set returns kErr_None and sends nothing, so a sender that
// waited for an answer to each message would wait in vain.
constexpr Answered kOnFailure = Answered::OnFailure;

// One row per command, in number order: its number, its name, its handler,
// the most it may answer, the buffers it names, whether its sender always
// waits for an answer, for a load what it answers when it comes back and,
// for a command that takes large memory as it runs, the memory it will ask
// for. Number 13 has no command. Rows may share a handler
// ("none" and "clearSched", "g_new" and "p_new"): the facts are the row's,
// registered with its entries, never looked up by the handler.
constexpr CommandEntry kCommands[] = {
    {0, "none", Cmd_none, {kShort, BufferNames::None, kOnFailure}},
    {1, "notify", Cmd_notify, {kShort, BufferNames::None, kAlways}},
    {2, "status", Cmd_status, {kShort, BufferNames::None, kAlways}},
    {3, "quit", Cmd_quit, {kShort, BufferNames::None, kAlways}},
    {4, "cmd", PlugIn_RunCommand, {kStatus, BufferNames::None, kOnFailure}},
    {5, "d_recv", Cmd_d_recv, {kStatus, BufferNames::None, kAlways}},
    {6, "d_load", Cmd_d_load, {kStatus, BufferNames::None, kAlways}},
    {7, "d_loadDir", Cmd_d_loadDir, {kStatus, BufferNames::None, kAlways}},
    {8, "d_freeAll", Cmd_d_freeAll, {kShort, BufferNames::None, kOnFailure}},
    {9, "s_new", Cmd_SynthNew<SynthArgs::Pairs>, {kShort, BufferNames::None, kOnFailure}},
    {10, "n_trace", Cmd_n_trace, {kShort, BufferNames::None, kOnFailure}},
    {11, "n_free", Cmd_n_free, {kShort, BufferNames::None, kOnFailure}},
    {12, "n_run", Cmd_n_run, {kShort, BufferNames::None, kOnFailure}},
    {14, "n_map", Cmd_MapPairs<MapBus::Control>, {kShort, BufferNames::None, kOnFailure}},
    {15, "n_set", Cmd_n_set, {kShort, BufferNames::None, kOnFailure}},
    {16, "n_setn", Cmd_n_setn, {kShort, BufferNames::None, kOnFailure}},
    {17, "n_fill", Cmd_n_fill, {kShort, BufferNames::None, kOnFailure}},
    {18, "n_before", Cmd_MovePairs<MovePlace::Before>, {kShort, BufferNames::None, kOnFailure}},
    {19, "n_after", Cmd_MovePairs<MovePlace::After>, {kShort, BufferNames::None, kOnFailure}},
    {20, "u_cmd", Unit_RunCommand, {kStatus, BufferNames::None, kOnFailure}},
    {21, "g_new", Cmd_g_new, {kShort, BufferNames::None, kOnFailure}},
    {22, "g_head", Cmd_MoveIntoGroup<kAddToHead>, {kShort, BufferNames::None, kOnFailure}},
    {23, "g_tail", Cmd_MoveIntoGroup<kAddToTail>, {kShort, BufferNames::None, kOnFailure}},
    {24, "g_freeAll", Cmd_g_freeAll, {kShort, BufferNames::None, kOnFailure}},
    {25, "c_set", Cmd_c_set, {kShort, BufferNames::None, kOnFailure}},
    {26, "c_setn", Cmd_c_setn, {kShort, BufferNames::None, kOnFailure}},
    {27, "c_fill", Cmd_c_fill, {kShort, BufferNames::None, kOnFailure}},
    {28, "b_alloc", Cmd_b_alloc, {kShort, BufferNames::First, kAlways, {}, Cmd_b_alloc_MemoryAhead}},
    {29, "b_allocRead", Cmd_b_allocRead, {kStatus, BufferNames::Load, kAlways, kLoadComesBack}},
    {30, "b_read", Cmd_b_read, {kStatus, BufferNames::First, kAlways}},
    {31, "b_write", Cmd_b_write, {kStatus, BufferNames::First, kAlways}},
    {32, "b_free", Cmd_b_free, {kShort, BufferNames::First, kAlways}},
    {33, "b_close", Cmd_b_close, {kShort, BufferNames::First, kAlways}},
    {34, "b_zero", Cmd_b_zero, {kShort, BufferNames::First, kAlways}},
    {35, "b_set", Cmd_b_set, {kShort, BufferNames::First, kOnFailure}},
    {36, "b_setn", Cmd_b_setn, {kShort, BufferNames::First, kOnFailure}},
    {37, "b_fill", Cmd_b_fill, {kShort, BufferNames::First, kOnFailure}},
    {38, "b_gen", Cmd_b_gen, {kShort, BufferNames::FirstAndGeneratorSource, kAlways}},
    {39, "dumpOSC", Cmd_dumpOSC, {kShort, BufferNames::None, kOnFailure}},
    {40, "c_get", Cmd_c_get, {kEchoed, BufferNames::None, kAlways}},
    {41, "c_getn", Cmd_c_getn, {Counted(0), BufferNames::None, kAlways}},
    {42, "b_get", Cmd_b_get, {kEchoed, BufferNames::First, kAlways}},
    {43, "b_getn", Cmd_b_getn, {Counted(1), BufferNames::First, kAlways}},
    {44, "s_get", Cmd_s_get, {kEchoed, BufferNames::None, kAlways}},
    {45, "s_getn", Cmd_s_getn, {Counted(1), BufferNames::None, kAlways}},
    {46, "n_query", Cmd_n_query, {kShort, BufferNames::None, kAlways}},
    {47, "b_query", Cmd_b_query, {kEchoed, BufferNames::Every, kAlways}},
    {48, "n_mapn", Cmd_MapRuns<MapBus::Control>, {kShort, BufferNames::None, kOnFailure}},
    {49, "s_noid", Cmd_s_noid, {kShort, BufferNames::None, kOnFailure}},
    {50, "g_deepFree", Cmd_g_deepFree, {kShort, BufferNames::None, kOnFailure}},
    {51, "clearSched", Cmd_none, {kShort, BufferNames::None, kOnFailure}},
    {52, "sync", Cmd_sync, {kShort, BufferNames::AfterEarlier, kAlways}},
    {53, "d_free", Cmd_d_free, {kShort, BufferNames::None, kOnFailure}},
    {54, "b_allocReadChannel", Cmd_b_allocReadChannel, {kStatus, BufferNames::First, kAlways}},
    {55, "b_readChannel", Cmd_b_readChannel, {kStatus, BufferNames::First, kAlways}},
    {56, "g_dumpTree", Cmd_g_dumpTree, {kShort, BufferNames::None, kOnFailure}},
    {57, "g_queryTree", Cmd_g_queryTree, {kWhole, BufferNames::None, kAlways}},
    {58, "error", Cmd_error, {kShort, BufferNames::None, kOnFailure}},
    {59, "s_newargs", Cmd_SynthNew<SynthArgs::Runs>, {kShort, BufferNames::None, kOnFailure}},
    {60, "n_mapa", Cmd_MapPairs<MapBus::Audio>, {kShort, BufferNames::None, kOnFailure}},
    {61, "n_mapan", Cmd_MapRuns<MapBus::Audio>, {kShort, BufferNames::None, kOnFailure}},
    {62, "n_order", Cmd_n_order, {kShort, BufferNames::None, kOnFailure}},
    {63, "p_new", Cmd_g_new, {kShort, BufferNames::None, kOnFailure}},
    {64, "version", Cmd_version, {kShort, BufferNames::None, kAlways}},
    {65, "rtMemoryStatus", Cmd_rtMemoryStatus, {kShort, BufferNames::None, kAlways}},
    {66, "b_allocPtr", Cmd_b_allocPtr, {kShort, BufferNames::First, kAlways}},
    {67, "superclock_get", Cmd_superclock_get, {kShort, BufferNames::None, kAlways}},
};

bool gRegistered = false;

}  // namespace

// Serves both "none" and "clearSched". The arguments are not looked at, so a message of any shape
// succeeds.
int32_t Cmd_none(World*, int32_t, const char*, const ReplyRoute*) { return kErr_None; }

// A null command gives null, so the result of a failed lookup can be passed straight in and the
// caller checks the returned pointer instead. Facts from this table belong to it and must not be
// freed.
const CommandFacts* CommandTable_FactsOf(const HX_LibCmd* command) { return command ? command->mFacts : nullptr; }

void Commands_RegisterAll() {
  // A call made before the library exists leaves the flag false, so a later call can still do the
  // registration.
  if (gRegistered || !CommandLibrary_Exists()) return;
  // The loop variable has to be a reference: the address of facts then points into kCommands,
  // which lives as long as the program. With a copy it would point at a local that ends with each
  // pass.
  for (const CommandEntry& entry : kCommands) Command_Register(entry.name, entry.number, entry.func, &entry.facts);
  gRegistered = true;
}

}  // namespace orvane
