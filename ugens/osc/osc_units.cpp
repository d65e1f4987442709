// The oscillator family's registration table.
#include "ugens/osc/osc_units.h"

#include "server/plugin_interface.h"
#include "ugens/osc/bank_units.h"
#include "ugens/osc/blit_units.h"
#include "ugens/osc/lookup_units.h"
#include "ugens/osc/osc_shared.h"
#include "ugens/osc/sine_units.h"
#include "ugens/osc/vosc_units.h"
#include "ugens/static_tables.h"

namespace orvane {

namespace {

using namespace oscillators;

struct Entry {
  const char* name;
  size_t size;
  UnitCtorFunc ctor;
  UnitDtorFunc dtor;
  // Every input and output the unit reads or writes: the loader's refusal of
  // shorter definitions is what lets the units read them unchecked.
  int32_t minInputs;
  int32_t minOutputs;
};

// Registration order.
const Entry kUnits[] = {
    {"DegreeToKey", sizeof(DegreeToKey), DegreeToKey_Ctor, nullptr, 3, 1},
    {"Select", sizeof(Unit), Select_Ctor, nullptr, 2, 1},
    {"TWindex", sizeof(TWindex), TWindex_Ctor, nullptr, 2, 1},
    {"Index", sizeof(BufferLookup), Index_Ctor, nullptr, 2, 1},
    {"IndexL", sizeof(BufferLookup), IndexL_Ctor, nullptr, 2, 1},
    {"FoldIndex", sizeof(BufferLookup), FoldIndex_Ctor, nullptr, 2, 1},
    {"WrapIndex", sizeof(BufferLookup), WrapIndex_Ctor, nullptr, 2, 1},
    {"IndexInBetween", sizeof(BufferLookup), IndexInBetween_Ctor, nullptr, 2, 1},
    {"DetectIndex", sizeof(DetectIndex), DetectIndex_Ctor, nullptr, 2, 1},
    {"Shaper", sizeof(Shaper), Shaper_Ctor, nullptr, 2, 1},
    {"FSinOsc", sizeof(FSinOsc), FSinOsc_Ctor, nullptr, 2, 1},
    {"PSinGrain", sizeof(PSinGrain), PSinGrain_Ctor, nullptr, 3, 1},
    {"SinOsc", sizeof(SinOsc), SinOsc_Ctor, nullptr, 2, 1},
    {"SinOscFB", sizeof(SinOscFB), SinOscFB_Ctor, nullptr, 2, 1},
    {"VOsc", sizeof(VOsc), VOsc_Ctor, nullptr, 3, 1},
    {"VOsc3", sizeof(VOsc3), VOsc3_Ctor, nullptr, 4, 1},
    {"Osc", sizeof(Osc), Osc_Ctor, nullptr, 3, 1},
    {"OscN", sizeof(Osc), OscN_Ctor, nullptr, 3, 1},
    {"COsc", sizeof(COsc), COsc_Ctor, nullptr, 3, 1},
    {"Formant", sizeof(Formant), Formant_Ctor, nullptr, 3, 1},
    {"Blip", sizeof(Blip), Blip_Ctor, nullptr, 2, 1},
    {"Saw", sizeof(Saw), Saw_Ctor, nullptr, 1, 1},
    {"Pulse", sizeof(Pulse), Pulse_Ctor, nullptr, 2, 1},
    {"Klang", sizeof(Klang), Klang_Ctor, Klang_Dtor, 2, 1},
    {"Klank", sizeof(Klank), Klank_Ctor, Klang_Dtor, 4, 1},
};

struct BufGenEntry {
  const char* name;
  BufGenFunc func;
};

const BufGenEntry kBufGens[] = {
    {"cheby", BufGen_cheby}, {"sine1", BufGen_sine1},           {"sine2", BufGen_sine2},
    {"sine3", BufGen_sine3}, {"normalize", BufGen_normalize},   {"wnormalize", BufGen_wnormalize},
    {"copy", BufGen_copy},   {"cantorFill", BufGen_cantorFill},
};

}  // namespace

void OscUnits_Load(PluginInterface* table) {
  oscillators::ft = table;
  StaticTables_Init();
  for (const Entry& e : kUnits) {
    if (table->registerUnit(e.name, e.size, e.ctor, e.dtor, 0) && table->setUnitMinIO)
      table->setUnitMinIO(e.name, e.minInputs, e.minOutputs);
  }
  for (const BufGenEntry& e : kBufGens) table->registerBufGen(e.name, e.func);
}

}  // namespace orvane
