#include "ugens/trigger/reply_units.h"

#include <cmath>
#include <cstring>

#include "platform/printable_text.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/trigger/trigger_shared.h"

namespace orvane::trigger {

namespace {

// The length read from input `at`, or -1 when it is negative (or NaN) or
// when `before` inputs plus the length do not fit the unit's inputs.
int32_t InputLength(const Unit* unit, uint32_t at, int64_t before) {
  const int32_t length = truncToInt32(In0(unit, at));
  if (length < 0 || before + length > static_cast<int64_t>(unit->mNumInputs)) return -1;
  return length;
}

// A definition whose lengths do not fit its inputs: silent, done, nothing
// sent.
void RefuseLengths(Unit* unit, const char* ctorName) {
  Unit_Refuse(unit, ctorName, "lengths do not fit the inputs");
  unit->mDone = 1;
}

// The low byte of each of `length` inputs from `first`, then a zero byte.
void CopyName(char* to, const Unit* unit, uint32_t first, int32_t length) {
  for (int32_t k = 0; k < length; ++k)
    to[k] = static_cast<char>(truncToInt32(In0(unit, first + static_cast<uint32_t>(k))) & 0xFF);
  to[length] = '\0';
}

// ---------------------------------------------------------------------------
// SendTrig, SendReply, Poll

void SendTrig_next(Unit* u, int32_t n) {
  auto* unit = static_cast<SendTrigState*>(u);
  const Signal trig = InputSignal(unit, 0);
  const Signal value = InputSignal(unit, 2);
  unit->mPrevTrig = WalkTrigger(trig, unit->mPrevTrig, TriggerTests(trig, n), [&](int32_t i, float, bool rising) {
    if (rising) UnitInterface_Get()->postTrigger(unit->mParent, truncToInt32(In0(unit, 1)), value[i]);
  });
}

void SendReply_next(Unit* u, int32_t n) {
  auto* unit = static_cast<SendReplyState*>(u);
  const Signal trig = InputSignal(unit, 0);
  unit->mPrevTrig = WalkTrigger(trig, unit->mPrevTrig, TriggerTests(trig, n), [&](int32_t i, float, bool rising) {
    if (!rising) return;
    for (int32_t k = 0; k < unit->mNumValues; ++k)
      unit->mValues[k] = InputSignal(unit, static_cast<uint32_t>(unit->mFirstValue + k))[i];
    UnitInterface_Get()->sendNodeReply(unit->mParent, truncToInt32(In0(unit, 1)), unit->mName, unit->mNumValues,
                                       unit->mValues);
  });
}

void Poll_next(Unit* u, int32_t n) {
  auto* unit = static_cast<PollState*>(u);
  const Signal trig = InputSignal(unit, 0);
  const Signal value = InputSignal(unit, 1);
  unit->mPrevTrig = WalkTrigger(trig, unit->mPrevTrig, TriggerTests(trig, n), [&](int32_t i, float, bool rising) {
    if (!rising) return;
    if (unit->mMayPrint)
      UnitInterface_Get()->printLog("%s: %g\n", platform::ClientText(unit->mLabel).c_str(),
                                    static_cast<double>(value[i]));
    const int32_t id = truncToInt32(In0(unit, 2));
    if (id >= 0) UnitInterface_Get()->postTrigger(unit->mParent, id, value[i]);
  });
}

// ---------------------------------------------------------------------------
// SendPeakRMS

constexpr uint32_t kFirstSignal = 4;

// Samples per tick from a computed length: at least 1 (a rate above the
// audio rate, zero, negative or NaN would otherwise make ticks of no sample,
// which the countdown would never leave), at most the 32-bit range.
int32_t TickLength(double samples) {
  if (!(samples >= 1.0)) return 1;
  if (samples >= 2147483647.0) return INT32_MAX;
  return truncToInt32(samples);
}

// Peak of |x| and sum of x² of in[0 .. count-1] into *peak and *sum. The
// vector form keeps four partial maxima and sums and needs count a multiple
// of 16.
void PeakSum(const float* in, int32_t count, float* peak, float* sum) {
  float m = *peak, s = *sum;
  for (int32_t j = 0; j < count; ++j) {
    const float a = std::fabs(in[j]);
    if (a > m) m = a;
    s += in[j] * in[j];
  }
  *peak = m;
  *sum = s;
}

void PeakSumVector(const float* in, int32_t count, float* peak, float* sum) {
  const Vec4 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  Vec4 m = Vec4_Splat(*peak);
  Vec4 s = _mm_setzero_ps();
  for (int32_t j = 0; j < count; j += 4) {
    const Vec4 x = Vec4_Load(in + j);
    m = _mm_max_ps(_mm_and_ps(x, absMask), m);
    s = _mm_add_ps(s, _mm_mul_ps(x, x));
  }
  float lanes[4], sums[4];
  Vec4_Store(lanes, m);
  Vec4_Store(sums, s);
  float result = lanes[0];
  for (int k = 1; k < 4; ++k)
    if (lanes[k] > result) result = lanes[k];
  *peak = result;
  *sum += (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

// Analyses samples from .. from+count-1 of every channel; a signal of one
// value counts once, when `withControl`.
template <bool Vector>
void Analyse(SendPeakRMSState* unit, int32_t from, int32_t count, bool withControl) {
  float* data = unit->mData;
  for (uint32_t c = 0; c < unit->mNumChannels; ++c) {
    const uint32_t input = kFirstSignal + c;
    float* peak = data + 2 * c;
    float* sum = peak + 1;
    if (IsAudioInput(unit, input)) {
      const float* in = unit->mInBuf[input] + from;
      if (Vector && count % 16 == 0 && from % 4 == 0)
        PeakSumVector(in, count, peak, sum);
      else
        PeakSum(in, count, peak, sum);
    } else if (withControl) {
      PeakSum(unit->mInBuf[input], 1, peak, sum);
    }
  }
}

// Held peaks (a peak that falls decays by the factor per reply) and RMS over
// the tick, sent as held_0, rms_0, held_1, ...; the tick's peaks and sums
// start again from 0. The values are written over the tick's peaks and sums
// before they are cleared, so no room is needed beside the block.
void Reply(SendPeakRMSState* unit) {
  const uint32_t channels = unit->mNumChannels;
  float* data = unit->mData;
  float* held = data + 2 * channels;
  for (uint32_t c = 0; c < channels; ++c) {
    const float peak = data[2 * c];
    const float h = peak >= held[c] ? peak : (held[c] - peak) * unit->mDecay + peak;
    held[c] = h;
    const float ticks =
        static_cast<float>(IsAudioInput(unit, kFirstSignal + c) ? unit->mAudioPerTick : unit->mControlPerTick);
    data[2 * c] = h;
    data[2 * c + 1] = std::sqrt(data[2 * c + 1] / ticks);
  }
  const char* name = reinterpret_cast<const char*>(held + channels);
  UnitInterface_Get()->sendNodeReply(unit->mParent, truncToInt32(In0(unit, 2)), name,
                                     static_cast<int32_t>(2 * channels), data);
  std::memset(data, 0, sizeof(float) * 2 * channels);
}

// Control-rate unit: the countdown runs in blocks; an audio-rate signal is
// analysed over its whole block.
template <bool Vector>
void SendPeakRMS_nextBlock(Unit* u, int32_t) {
  auto* unit = static_cast<SendPeakRMSState*>(u);
  if (--unit->mLeft <= 0) {
    unit->mLeft += unit->mControlPerTick;
    Reply(unit);
  }
  Analyse<Vector>(unit, 0, unit->mParent->mAudioRate->mBlockLength, true);
}

// Audio-rate unit: the countdown runs in samples; a call is cut where ticks
// end. A tick that ends on the call's last sample is replied at the start of
// the next call.
template <bool Vector>
void SendPeakRMS_nextAudio(Unit* u, int32_t n) {
  auto* unit = static_cast<SendPeakRMSState*>(u);
  if (unit->mLeft >= n) {
    unit->mLeft -= n;
    Analyse<Vector>(unit, 0, n, true);
    return;
  }
  if (unit->mLeft == 0) {
    Reply(unit);
    unit->mLeft = unit->mAudioPerTick;
  }
  for (int32_t pos = 0; pos < n;) {
    const int32_t chunk = unit->mLeft < n - pos ? unit->mLeft : n - pos;  // at least 1
    Analyse<Vector>(unit, pos, chunk, pos == 0);
    unit->mLeft -= chunk;
    pos += chunk;
    if (unit->mLeft == 0) {
      Reply(unit);
      unit->mLeft = unit->mAudioPerTick;
    }
  }
}

void FreeBlock(Unit* unit, void* block) {
  if (block) UnitInterface_Get()->rtFree(unit->mWorld, block);
}

}  // namespace

void SendTrig_Ctor(Unit* u) { StartUnit<SendTrigState>(u, SendTrig_next); }

void SendReply_Ctor(Unit* u) {
  auto* unit = StartUnit<SendReplyState>(u, SendReply_next);
  const int32_t length = InputLength(unit, 2, 3);
  if (length < 0) return RefuseLengths(unit, "SendReply_Ctor");
  const int32_t numValues = static_cast<int32_t>(unit->mNumInputs) - length - 3;
  const size_t nameBytes = (static_cast<size_t>(length) + 1 + 3) & ~size_t{3};
  auto* block = static_cast<char*>(
      UnitInterface_Get()->rtAlloc(unit->mWorld, nameBytes + sizeof(float) * static_cast<size_t>(numValues)));
  if (!block) return Unit_AllocFailed(unit, "SendReply_Ctor");
  CopyName(block, unit, 3, length);
  unit->mName = block;
  unit->mNameLength = length;
  unit->mValues = reinterpret_cast<float*>(block + nameBytes);
  unit->mNumValues = numValues;
  unit->mFirstValue = length + 3;
}

void SendReply_Dtor(Unit* u) { FreeBlock(u, static_cast<SendReplyState*>(u)->mName); }

void Poll_Ctor(Unit* u) {
  auto* unit = StartUnit<PollState>(u, Poll_next);
  const int32_t length = InputLength(unit, 3, 4);
  if (length < 0) return RefuseLengths(unit, "Poll_Ctor");
  auto* label = static_cast<char*>(UnitInterface_Get()->rtAlloc(unit->mWorld, static_cast<size_t>(length) + 1));
  if (!label) return Unit_AllocFailed(unit, "Poll_Ctor");
  CopyName(label, unit, 4, length);
  unit->mLabel = label;
  unit->mMayPrint = unit->mWorld->mVerbosityLevel >= -1;
}

void Poll_Dtor(Unit* u) { FreeBlock(u, static_cast<PollState*>(u)->mLabel); }

void SendPeakRMS_Ctor(Unit* u) {
  auto* unit = StartUnit<SendPeakRMSState>(u, UnitInterface_Get()->zeroUnitOutputs);
  const int32_t channels = InputLength(unit, 3, kFirstSignal + 1);
  const int32_t length = channels < 0 ? -1 : InputLength(unit, kFirstSignal + channels, kFirstSignal + 1 + channels);
  if (length < 0) return RefuseLengths(unit, "SendPeakRMS");
  const size_t floats = 3 * static_cast<size_t>(channels);
  auto* data = static_cast<float*>(
      UnitInterface_Get()->rtAlloc(unit->mWorld, sizeof(float) * floats + static_cast<size_t>(length) + 1));
  if (!data) return Unit_AllocFailed(unit, "SendPeakRMS");
  std::memset(data, 0, sizeof(float) * floats);
  CopyName(reinterpret_cast<char*>(data + floats), unit, kFirstSignal + 1 + static_cast<uint32_t>(channels), length);
  unit->mData = data;
  unit->mNumChannels = static_cast<uint32_t>(channels);

  const float rate = In0(unit, 0);
  const float lag = In0(unit, 1);
  const RateInfo* audio = unit->mParent->mAudioRate;
  unit->mAudioPerTick = TickLength(audio->mSampleRate / static_cast<double>(rate));
  unit->mControlPerTick = TickLength(unit->mRate->mBlockRate / static_cast<double>(rate));
  unit->mDecay = lag == 0.f ? 0.f : static_cast<float>(std::exp(kLog001 / static_cast<double>(lag * rate)));
  const bool vector = audio->mBlockLength % 16 == 0;
  if (AudioUnit(unit)) {
    unit->mLeft = unit->mAudioPerTick;
    unit->mCalcFunc = vector ? SendPeakRMS_nextAudio<true> : SendPeakRMS_nextAudio<false>;
  } else {
    unit->mLeft = unit->mControlPerTick;
    unit->mCalcFunc = vector ? SendPeakRMS_nextBlock<true> : SendPeakRMS_nextBlock<false>;
  }
}

void SendPeakRMS_Dtor(Unit* u) { FreeBlock(u, static_cast<SendPeakRMSState*>(u)->mData); }

}  // namespace orvane::trigger
