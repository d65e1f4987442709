// The oscillator family's registration table.
#include "ugens/osc/osc_units.h"

#include "server/plugin_interface.h"
#include "ugens/common/static_tables.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"
#include "ugens/osc/bank_units.h"
#include "ugens/osc/blit_units.h"
#include "ugens/osc/lookup_units.h"
#include "ugens/osc/osc_shared.h"
#include "ugens/osc/sine_units.h"
#include "ugens/osc/vosc_units.h"

namespace orvane {

namespace {

using namespace oscillators;

// Registration order.
constexpr UnitRow kUnits[] = {
    {"DegreeToKey", "DegreeToKey_Ctor", sizeof(DegreeToKey), DegreeToKey_Ctor, {3, 1}},
    {"Select", "Select_Ctor", sizeof(Unit), Select_Ctor, {2, 1}},
    {"TWindex", "TWindex_Ctor", sizeof(TWindex), TWindex_Ctor, {2, 1}},
    {"Index", "Index_Ctor", sizeof(BufferLookup), Index_Ctor, {2, 1}},
    {"IndexL", "IndexL_Ctor", sizeof(BufferLookup), IndexL_Ctor, {2, 1}},
    {"FoldIndex", "FoldIndex_Ctor", sizeof(BufferLookup), FoldIndex_Ctor, {2, 1}},
    {"WrapIndex", "WrapIndex_Ctor", sizeof(BufferLookup), WrapIndex_Ctor, {2, 1}},
    {"IndexInBetween", "IndexInBetween_Ctor", sizeof(BufferLookup), IndexInBetween_Ctor, {2, 1}},
    {"DetectIndex", "DetectIndex_Ctor", sizeof(DetectIndex), DetectIndex_Ctor, {2, 1}},
    {"Shaper", "Shaper_Ctor", sizeof(Shaper), Shaper_Ctor, {2, 1}},
    {"FSinOsc", "FSinOsc_Ctor", sizeof(FSinOsc), FSinOsc_Ctor, {2, 1}},
    {"PSinGrain", "PSinGrain_Ctor", sizeof(PSinGrain), PSinGrain_Ctor, {3, 1}},
    {"SinOsc", "SinOsc_Ctor", sizeof(SinOsc), SinOsc_Ctor, {2, 1}},
    {"SinOscFB", "SinOscFB_Ctor", sizeof(SinOscFB), SinOscFB_Ctor, {2, 1}},
    {"VOsc", "VOsc_Ctor", sizeof(VOsc), VOsc_Ctor, {3, 1}},
    {"VOsc3", "VOsc3_Ctor", sizeof(VOsc3), VOsc3_Ctor, {4, 1}},
    {"Osc", "Osc_Ctor", sizeof(Osc), Osc_Ctor, {3, 1}},
    {"OscN", "OscN_Ctor", sizeof(Osc), OscN_Ctor, {3, 1}},
    {"COsc", "COsc_Ctor", sizeof(COsc), COsc_Ctor, {3, 1}},
    {"Formant", "Formant_Ctor", sizeof(Formant), Formant_Ctor, {3, 1}},
    {"Blip", "Blip_Ctor", sizeof(Blip), Blip_Ctor, {2, 1}},
    {"Saw", "Saw_Ctor", sizeof(Saw), Saw_Ctor, {1, 1}},
    {"Pulse", "Pulse_Ctor", sizeof(Pulse), Pulse_Ctor, {2, 1}},
    {"Klang", "Klang_Ctor", sizeof(Klang), Klang_Ctor, {2, 1}, Klang_Dtor},
    {"Klank", "Klank_Ctor", sizeof(Klank), Klank_Ctor, {4, 1}, Klang_Dtor},
};

struct BufGenEntry {
  const char* name;
  BufGenFunc func;
  int32_t maxChannels = 0;     // 0: any
  int32_t bufferArgument = 0;  // the argument that names a buffer it reads, from 1; 0: none
};

// The sums fill one channel: "b_gen" refuses a buffer of more, so that a
// client does not read "/done" for a buffer nothing was written to.
const BufGenEntry kBufGens[] = {
    {"cheby", BufGen_cheby, 1},  {"sine1", BufGen_sine1, 1},        {"sine2", BufGen_sine2, 1},
    {"sine3", BufGen_sine3, 1},  {"normalize", BufGen_normalize},   {"wnormalize", BufGen_wnormalize},
    {"copy", BufGen_copy, 0, 2}, {"cantorFill", BufGen_cantorFill},
};

}  // namespace

void OscUnits_Load(PluginInterface* table) {
  UnitInterface_Set(table);
  StaticTables_Init();
  UnitTable_Register<kUnits>(table);
  for (const BufGenEntry& e : kBufGens) {
    // A name another family took keeps that family's limit.
    const bool registered = table->registerBufGen(e.name, e.func);
    if (registered && e.maxChannels > 0 && table->setBufGenMaxChannels)
      table->setBufGenMaxChannels(e.name, e.maxChannels);
    if (registered && e.bufferArgument > 0 && table->setBufGenBufferArgument)
      table->setBufGenBufferArgument(e.name, e.bufferArgument);
  }
}

}  // namespace orvane
