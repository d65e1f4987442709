// The one driver of the phase-vocoder units (internal to ugens/fft/): chain
// check, buffer lookup, size checks, the first-frame allocation, size check
// and trigger of the units with state, and the conversion to the form the
// unit works in. Each unit is a row: its bin rule is a small function of
// one frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "server/graph.h"
#include "server/plugin_interface.h"
#include "ugens/common/taus_random.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/fft/fft_shared.h"

namespace orvane::fft {

// Every phase-vocoder unit's record; the per-bin units use only the header
// and phaseOffset.
struct PvUnit : Unit {
  void* mem;        // the arrays of a unit with state, from its first frame
  int32_t numBins;  // the size they were made for
  float prevTrig;
  bool triggered;
  float dc;  // PV_MagFreeze's held dc and nyquist
  float nyq;
  float phaseOffset;  // PV_PhaseShift
};

enum class PvForm : uint8_t { Stored, Polar, Complex };

// One frame as the rule sees it: the buffers in the unit's form, pair k at
// a[2 + 2k], a[3 + 2k].
struct PvFrame {
  PvUnit* unit;
  SoundBuffer* bufA;
  SoundBuffer* bufB;  // two-buffer units
  float* a;
  float* b;
  int32_t numBins;
  bool firstFrame;  // units with state: the frame that made the arrays
};

// Input i of the frame's unit, as the rules read their parameters.
inline float PvIn(const PvFrame& f, uint32_t i) { return In0(f.unit, i); }

using PvRule = void (*)(const PvFrame& f);
using PvChoose = void (*)(PvUnit* unit, TausRandom* random);

struct PvRow {
  const char* name;
  const char* nextName;  // named by the alloc-failed message
  PvRule rule;
  PvForm form;
  uint8_t minInputs;
  bool twoBuffers;
  bool outputsB;        // the chain output is input 1 (PV_Copy)
  int8_t triggerInput;  // -1: none
  // Units with state: 32-bit words per bin, and whether a frame-sized
  // scratch buffer follows them.
  bool stateful;
  uint8_t wordsPerBin;
  bool tempBuf;
  PvChoose choose;
};

inline float* Pv_Pair(float* data, int32_t k) { return data + 2 + 2 * k; }

// The scratch buffer of a unit with state (after its words).
inline float* Pv_TempBuf(const PvFrame& f, uint8_t wordsPerBin) {
  return static_cast<float*>(f.unit->mem) + size_t{wordsPerBin} * static_cast<size_t>(f.numBins);
}

// One block (n samples) of the unit of that row.
void Pv_Run(PvUnit* unit, const PvRow& row, int32_t n);

// Registers every row: the constructor and calculation function of row I
// come from the templates below.
void Pv_Register(PluginInterface* table, const PvRow& row, UnitCtorFunc ctor);
void Pv_Construct(PvUnit* unit, const PvRow& row, UnitCalcFunc next);

template <const PvRow* Rows, size_t I>
void Pv_next(Unit* unit, int32_t n) {
  Pv_Run(static_cast<PvUnit*>(unit), Rows[I], n);
}

template <const PvRow* Rows, size_t I>
void Pv_Ctor(Unit* unit) {
  Pv_Construct(static_cast<PvUnit*>(unit), Rows[I], Pv_next<Rows, I>);
}

template <const PvRow* Rows, size_t... I>
void Pv_RegisterAll(PluginInterface* table, std::index_sequence<I...>) {
  (Pv_Register(table, Rows[I], Pv_Ctor<Rows, I>), ...);
}

}  // namespace orvane::fft
