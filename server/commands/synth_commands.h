// Synth commands: create synths from loaded definitions ("s_new",
// "s_newargs"), read their controls back ("s_get", "s_getn") and give running
// synths hidden IDs ("s_noid").
//
// Immediate commands on the audio thread.
#pragma once

#include <cstdint>

namespace orvane {

struct World;
struct ReplyRoute;

// The common core of "s_new" (pairsForm: control settings as pairs) and
// "s_newargs" (control, count, values): finds the definition, checks the
// placement, creates the synth with its settings, places it, announces it and
// constructs its units. An error code; on failure no synth is left behind.
int32_t Synth_NewFromArgs(World* world, int32_t size, const char* args, bool pairsForm);

// How the control settings follow the placement: "s_new" pairs of control
// and value, "s_newargs" control, count and values.
enum class SynthArgs { Pairs, Runs };
template <SynthArgs kForm>
int32_t Cmd_SynthNew(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_s_get(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_s_getn(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_s_noid(World* world, int32_t size, const char* args, const ReplyRoute* route);

}  // namespace orvane
