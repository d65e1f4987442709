// Delay lines in a private memory: DelayN/L/C, CombN/L/C, AllpassN/L/C.
#include <bit>
#include <cmath>
#include <cstddef>

#include "server/plugin_interface.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/delay/delay_line_body.h"

namespace orvane::delay {

// DelayLine_Dtor finds the memory right after the Unit header in every state
// it serves (the pitch shifter's too).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(DelayLineState, memory) == sizeof(Unit));
static_assert(offsetof(FeedbackDelayState, memory) == sizeof(Unit));
#pragma GCC diagnostic pop

namespace {

// The longest memory a unit may take, in samples (4 GB of floats).
constexpr double kMaxMemorySamples = 1073741824.0;

// A constant delay time of 0 with an input that is not a block: its value.
void Delay_PassThroughHeld(Unit* unit, int32_t n) {
  // Read once per call, so a control-rate input moves in steps, one value per block.
  const float x = unit->mInBuf[0][0];
  float* out = unit->mOutBuf[0];
  for (int32_t j = 0; j < n; ++j) out[j] = x;
}

// Shared constructor body of all nine units. Inputs are stored first because DelayLine_Alloc sizes
// the memory from maxDelayTime, and the delay can be clipped only once memoryLength is known.
template <Interp K, Form F>
void Line_Ctor(Unit* u, const char* ctorName) {
  auto* s = static_cast<LineState<F, Memory::Private>*>(u);
  s->delayTime = u->mInBuf[kDelayInput][0];
  s->maxDelayTime = u->mInBuf[1][0];
  if constexpr (F != Form::Delay) s->decayTime = u->mInBuf[kDecayInput][0];
  // Must be null before the call below, which frees any pointer it finds here.
  s->memory = nullptr;
  if (!DelayLine_Alloc(u)) {
    Unit_AllocFailed(u, ctorName);
    return;
  }
  const float sampleRate = static_cast<float>(u->mRate->mSampleRate);
  s->delaySamples =
      Delay_Clip(sampleRate * s->delayTime, kMinDelay<K, F, Memory::Private>, Private_Upper<F>(s->memoryLength));
  // Both counts start at 0, so warm-up treats the whole uncleared memory as unwritten.
  s->samplesOutput = 0;
  s->writePhase = 0;
  // Uses the delay time as given in seconds, not the clipped delaySamples.
  if constexpr (F != Form::Delay) s->feedback = Math_DecayFeedback(s->delayTime, s->decayTime);
  // Only the plain delay can become a pass-through. The memory already taken stays with the unit
  // until its destructor runs.
  if constexpr (F == Form::Delay)
    if (DelayLine_InitZeroDelay(u)) return;
  u->mCalcFunc = Line_FirstFunc<K, F, Memory::Private>(u);
  u->mOutBuf[0][0] = 0.f;
}

}  // namespace

bool DelayLine_Alloc(Unit* unit) {
  auto* s = static_cast<DelayLineState*>(unit);
  // Nulled after the release so that a failure further down can't leave a dangling pointer for the
  // destructor to free again.
  if (s->memory) {
    UnitInterface_Get()->rtFree(unit->mWorld, s->memory);
    s->memory = nullptr;
  }
  // For example, 0.5 s at 48000 Hz gives 24001; a block of 64 makes 24065, which rounds up to
  // 32768 samples and a mask of 32767.
  const double n = std::ceil(static_cast<double>(s->maxDelayTime) * unit->mRate->mSampleRate + 1.0);
  if (!std::isfinite(n)) return false;
  // Sized in double: a 32-bit sum would wrap for long maxima.
  const double sum = n + static_cast<double>(unit->mBlockLength);
  if (!(sum <= kMaxMemorySamples)) return false;
  // A negative maximum can bring the sum below zero, where the conversion to unsigned would be
  // undefined, so it gets one sample. The limit above keeps bit_ceil within 2^30.
  const uint32_t length = sum <= 1.0 ? 1u : std::bit_ceil(static_cast<uint32_t>(sum));
  auto* memory = static_cast<float*>(UnitInterface_Get()->rtAlloc(unit->mWorld, size_t{length} * sizeof(float)));
  if (!memory) return false;
  s->memory = memory;
  s->memoryLength = length;
  s->memoryLengthF = static_cast<float>(length);
  s->mask = length - 1;
  return true;
}

void DelayLine_Dtor(Unit* unit) {
  UnitInterface_Get()->rtFree(unit->mWorld, static_cast<DelayLineState*>(unit)->memory);
}

bool DelayLine_InitZeroDelay(Unit* unit) {
  // Only a scalar input qualifies, since a control or audio input that is 0 now may change later.
  if (unit->mInput[kDelayInput]->mCalcRate != kCalcRate_Scalar || unit->mInBuf[kDelayInput][0] != 0.f) return false;
  // With a shared buffer the output already holds the input. Otherwise a held input is spread over
  // the block, and the copy depends on the block length: 64 takes Unit_PassThrough, 10 takes
  // Unit_PassThroughAny.
  if (unit->mInBuf[0] == unit->mOutBuf[0])
    unit->mCalcFunc = Unit_NoOp;
  else if (!IsAudioInput(unit, 0))
    unit->mCalcFunc = Delay_PassThroughHeld;
  else if (unit->mBlockLength % 16 == 0)
    unit->mCalcFunc = Unit_PassThrough;
  else
    unit->mCalcFunc = Unit_PassThroughAny;
  unit->mOutBuf[0][0] = unit->mInBuf[0][0];
  return true;
}

void Unit_PassThroughAny(Unit* unit, int32_t n) { Vec_CopyAny(n, unit->mOutBuf[0], unit->mInBuf[0]); }

// The constructors differ only in interpolation, form and the name handed to Unit_AllocFailed.
void DelayN_Ctor(Unit* unit) { Line_Ctor<Interp::N, Form::Delay>(unit, "DelayN_Ctor"); }
void DelayL_Ctor(Unit* unit) { Line_Ctor<Interp::L, Form::Delay>(unit, "DelayL_Ctor"); }
void DelayC_Ctor(Unit* unit) { Line_Ctor<Interp::C, Form::Delay>(unit, "DelayC_Ctor"); }
// From here on the forms have feedback, so they also read a decay time.
void CombN_Ctor(Unit* unit) { Line_Ctor<Interp::N, Form::Comb>(unit, "CombN_Ctor"); }
void CombL_Ctor(Unit* unit) { Line_Ctor<Interp::L, Form::Comb>(unit, "CombL_Ctor"); }
void CombC_Ctor(Unit* unit) { Line_Ctor<Interp::C, Form::Comb>(unit, "CombC_Ctor"); }
void AllpassN_Ctor(Unit* unit) { Line_Ctor<Interp::N, Form::Allpass>(unit, "AllpassN_Ctor"); }
void AllpassL_Ctor(Unit* unit) { Line_Ctor<Interp::L, Form::Allpass>(unit, "AllpassL_Ctor"); }
void AllpassC_Ctor(Unit* unit) { Line_Ctor<Interp::C, Form::Allpass>(unit, "AllpassC_Ctor"); }

}  // namespace orvane::delay
