/*
 * Plays one piano voice from a table of recorded samples. MdaPiano_next watches the gate: a rise
 * runs MdaPiano_NoteOn, which reads the inputs and derives the sample region, step, envelope,
 * filter and pan; a fall runs MdaPiano_NoteOff, which can replace the decay factor. The loop then
 * steps through the region, interpolates, applies envelope and low-pass filter, and widens the
 * stereo image with a short delay. The constructor must allocate and clear that delay before the
 * first calculation, and the destructor frees it.
 */
#include "ugens/mda_piano/mda_piano.h"

#include <cmath>
#include <cstring>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_inputs.h"
#include "ugens/common/unit_interface.h"
#include "ugens/mda_piano/mda_piano_table.h"

namespace orvane::piano {

// The loop also reads the sample after a group's end, so one spare sample follows each end before
// the next start; for the last group the table must reach index 586344.
const MdaPianoKeygroup kMdaPianoKeygroupTable[kMdaPianoKeygroups] = {
    {36, 37, 0, 36275, 14774},       {40, 41, 36278, 83135, 16268},   {43, 45, 83137, 146756, 33541},
    {48, 49, 146758, 204997, 21156}, {52, 53, 204999, 244908, 17191}, {55, 57, 244910, 290978, 23286},
    {60, 61, 290980, 342948, 18002}, {64, 65, 342950, 391750, 19746}, {67, 69, 391752, 436915, 22253},
    {72, 73, 436917, 468807, 8852},  {76, 77, 468809, 492772, 9693},  {79, 81, 492774, 532293, 10596},
    {84, 85, 532295, 560192, 6011},  {88, 89, 560194, 574121, 3414},  {93, 999, 574123, 586343, 2399},
};

namespace {

// These are input positions, so their order must match the order in which the unit's inputs are
// supplied.
enum Input : int32_t {
  kFreq,
  kGate,
  kVelocity,
  kDecay,
  kRelease,
  kHardness,
  kVelHardness,
  kMuffle,
  kVelMuffle,
  kVelCurve,
  kStereo,
  kTune,
  kRandom,
  kStretch,
  kSustain,
};

// A NaN gate counts as closed. Stored in mPrevGate as it is, it would fail both comparisons at the
// next call and hide an edge.
float NoNaN(float x) { return std::isnan(x) ? 0.f : x; }

void MdaPiano_NoteOn(MdaPianoState* unit) {
  const double rate = unit->mRate->mSampleRate;
  // Velocity 0..127: outside it the level curve has no meaning (and a
  // negative base no real power).
  int32_t v = saturatingTruncToInt32(In0(unit, kVelocity));
  v = v < 0 ? 0 : (v > 127 ? 127 : v);
  const int32_t note = MdaPiano_Note(In0(unit, kFreq));
  unit->mNote = note;

  // 0.5 is neutral: 0 gives -6 notes, 1 gives +6, and the fraction is cut off.
  unit->mHardnessOffset = saturatingTruncToInt32(In0(unit, kHardness) * 12.f - 6.f);
  unit->mVelocityHardness = In0(unit, kVelHardness) * 0.12f;
  const float velMuffle = In0(unit, kVelMuffle);
  unit->mVelocityMuffle = velMuffle * velMuffle * 5.f;
  const float curve = In0(unit, kVelCurve);
  // The two pieces meet at 0.25, where both give 1.5.
  unit->mCurvePower = curve < 0.25f ? 0.25f + 5.f * curve : 1.f + 2.f * curve;
  const float stereo = In0(unit, kStereo);
  unit->mWidth = stereo * stereo;
  unit->mPanDepth = stereo * 0.04f < 0.03f ? stereo * 0.04f : 0.03f;
  unit->mTrim = 1.5f - 0.79f * unit->mWidth;
  unit->mTune = In0(unit, kTune);
  unit->mRandom = In0(unit, kRandom);
  unit->mStretch = In0(unit, kStretch);

  const int32_t k = (note - 60) * (note - 60);
  float detune = unit->mTune - 0.5f;
  // The "random" part is fixed for each note: note 64 has k = 16, 16 % 13 = 3, and so a factor of
  // -3.5. Detune is in semitones, as MdaPiano_Step adds it to the note distance.
  detune += (static_cast<float>(k % 13) - 6.5f) * unit->mRandom * unit->mRandom * 0.077f;
  if (note > 60) detune += static_cast<float>(k) * (unit->mStretch - 0.5f) * 0.000434f;

  // 64 bits, because both parts may be saturated 32-bit values whose sum would overflow.
  int64_t offset = unit->mHardnessOffset;
  if (v > 40) offset += saturatingTruncToInt32(static_cast<float>(v - 40) * unit->mVelocityHardness);
  const int32_t group = MdaPiano_Keygroup(note, offset);
  const MdaPianoKeygroup& kg = kMdaPianoKeygroupTable[group];
  unit->mStep = MdaPiano_Step(note, group, detune, rate);
  unit->mFraction = 0;
  unit->mPosition = kg.start;
  unit->mEnd = kg.end;
  unit->mLoop = kg.loop;

  const float envelope = std::pow(static_cast<float>(v) * 0.0078f, unit->mCurvePower) * (unit->mCurvePower + 0.5f);
  // A negative curve power turns velocity 0 into infinity; such a note is made silent, or the
  // value would stay in the filter and the delay.
  unit->mEnvelope = std::isfinite(envelope) ? envelope : 0.f;

  const float muffle = In0(unit, kMuffle);
  // Velocity 64 leaves the cutoff unchanged. Muffle 0 then gives 50, which the floor below raises
  // to 70 for note 60.
  float cutoff = muffle * muffle * unit->mMuffleScale + 50.f + static_cast<float>(v - 64) * unit->mVelocityMuffle;
  const float lowest = static_cast<float>(note) * 0.25f + 55.f;
  if (!(cutoff >= lowest)) cutoff = lowest;  // NaN too
  if (cutoff > 210.f) cutoff = 210.f;
  // At 44100 Hz the cap of 210 gives a coefficient of 1, at which the filter just passes the sum
  // of two neighbouring samples.
  unit->mFilterCoef = static_cast<float>(cutoff * cutoff / rate);
  unit->mFilter = unit->mPrevSample = 0.f;

  const int32_t n = note < 12 ? 12 : (note > 108 ? 108 : note);
  const float b = unit->mTrim * unit->mVolume;
  unit->mRightGain = b + b * unit->mPanDepth * static_cast<float>(n - 60);
  // The gains sum to 2b whatever the pan: note 72 with depth 0.02 gives 1.24b right and 0.76b
  // left.
  unit->mLeftGain = 2.f * b - unit->mRightGain;

  const float decay = In0(unit, kDecay);
  const float d2 = 2.f * decay;
  // The two pieces meet at decay 0.5, where both give 1.
  const float kd = d2 < 1.f ? 0.25f + 1.5f * decay : d2;
  const float nd = static_cast<float>(n > 44 ? n : 44);
  // A factor per sample, made from a rate per second so that the sample rate does not change the
  // decay time. Note 60 with decay 0.5 gives exp(0.38), about 1.46 per second; notes below 44
  // decay like 44.
  unit->mDecay = static_cast<float>(std::exp(-std::exp(0.033f * nd - 0.6f - kd) / rate));
}

// Release only swaps in a faster decay; the sample goes on playing. Note 60 with release 0.5 falls
// at exp(2.02), about 7.5 per second. Sustain is read at the moment the gate closes.
void MdaPiano_NoteOff(MdaPianoState* unit) {
  if (In0(unit, kSustain) > 0.f || unit->mNote >= 94) return;  // held, or above the dampers
  const float release = In0(unit, kRelease);
  unit->mDecay = static_cast<float>(
      std::exp(-std::exp(static_cast<float>(unit->mNote) * 0.017f + 2.f - 2.f * release) / unit->mRate->mSampleRate));
}

void MdaPiano_next(Unit* u, int32_t count) {
  auto* unit = static_cast<MdaPianoState*>(u);
  float* outL = unit->mOutBuf[0];
  float* outR = unit->mOutBuf[1];
  const float gate = NoNaN(In0(unit, kGate));
  const int16_t* table = MdaPiano_SampleTable().samples;
  if (!table) {
    for (int32_t j = 0; j < count; ++j) outL[j] = outR[j] = 0.f;
    // The gate is followed without a table too, so a rise that happened meanwhile is not taken for
    // a new one later.
    unit->mPrevGate = gate;
    return;
  }
  if (unit->mPrevGate <= 0.f && gate > 0.f)
    MdaPiano_NoteOn(unit);
  else if (unit->mPrevGate > 0.f && gate <= 0.f)
    MdaPiano_NoteOff(unit);

  // Copied after the gate handling, because MdaPiano_NoteOn rewrites these fields.
  int32_t position = unit->mPosition, fraction = unit->mFraction, combIndex = unit->mCombIndex;
  float envelope = unit->mEnvelope, filter = unit->mFilter, prev = unit->mPrevSample;
  const int32_t step = unit->mStep, end = unit->mEnd, loop = unit->mLoop, mask = unit->mCombMask;
  const float decay = unit->mDecay, coef = unit->mFilterCoef, lg = unit->mLeftGain, rg = unit->mRightGain;
  const float width = unit->mWidth;
  float* comb = unit->mComb;
  for (int32_t j = 0; j < count; ++j) {
    // The position has 16 fractional bits: fraction 40000 plus step 32768 is 72768, which moves on
    // one sample and leaves 7232.
    fraction += step;
    position += fraction >> 16;
    fraction &= 0xFFFF;
    if (position > end) position -= loop;
    const int32_t a = table[position];
    // The product of a difference and a fraction needs 33 bits.
    const auto s = static_cast<int32_t>(a + ((static_cast<int64_t>(table[position + 1] - a) * fraction) >> 16));
    const float x = static_cast<float>(s) * envelope / 32768.f;
    envelope *= decay;
    filter = filter + coef * (x + prev - filter);
    prev = x;
    const float r = filter * rg;
    const float l = filter * lg;
    comb[combIndex] = r + l;
    // After the advance the index points at the oldest entry, so the delay is mask samples (127 or
    // 255). Wrapping by "&" needs a mask of a power of two minus 1.
    combIndex = (combIndex + 1) & mask;
    const float w = width * comb[combIndex];
    // The delayed signal is added left and subtracted right, so it cancels when the channels are
    // summed.
    outL[j] = l + w;
    outR[j] = r - w;
  }
  unit->mPosition = position;
  unit->mFraction = fraction;
  unit->mCombIndex = combIndex;
  unit->mEnvelope = envelope;
  unit->mFilter = filter;
  unit->mPrevSample = prev;
  unit->mPrevGate = gate;
}

}  // namespace

// Equal-tempered note number, rounded and kept in 0..127: 440 Hz gives 69.5, cut to 69. Zero,
// negative and NaN frequencies give 0, infinity 127.
int32_t MdaPiano_Note(float frequency) {
  if (!(frequency > 0.f)) return 0;
  const float n = 12.f * std::log2(frequency * 0.0022727272f) + 69.f + 0.5f;
  const int32_t note = saturatingTruncToInt32(n);
  return note < 0 ? 0 : (note > 127 ? 127 : note);
}

// Takes the first group whose highest note, moved by offset, reaches the note. Note 60 gets group
// 6 at offset 0, group 5 (a lower recording played faster) at +6 and group 8 at -6. The last group
// takes whatever is left.
int32_t MdaPiano_Keygroup(int32_t note, int64_t offset) {
  int32_t group = 0;
  while (group < kMdaPianoKeygroups - 1 && kMdaPianoKeygroupTable[group].highest + offset < note) ++group;
  return group;
}

int32_t MdaPiano_Step(int32_t note, int32_t group, float detune, double sampleRate) {
  const MdaPianoKeygroup& kg = kMdaPianoKeygroupTable[group];
  // The constant is ln(2) / 12, one semitone. Note 60 in group 6 (root 60), without detune at
  // 44100 Hz, gives ratio 0.5 and step 32768.
  const auto ratio = static_cast<float>(std::exp((static_cast<float>(note - kg.root) + detune) * 0.05776226505) *
                                        22050.0 / sampleRate);
  const double step = std::trunc(static_cast<double>(ratio) * 65536.0);
  // One loop subtraction must bring the position back inside the group.
  const double most = static_cast<double>(kg.loop - 1) * 65536.0;
  if (!(step > 0.0)) return 0;  // NaN too
  return truncToInt32(step > most ? most : step);
}

void MdaPiano_Ctor(Unit* u) {
  auto* unit = static_cast<MdaPianoState*>(u);
  unit->mDecay = 0.99f;
  unit->mVolume = 0.2f;
  // With the previous gate at 0, a gate already open at construction counts as a rise and starts a
  // note in the first calculation below.
  unit->mPrevGate = 0.f;
  unit->mEnvelope = 0.f;
  unit->mCombIndex = 0;
  unit->mMuffleScale = 160.f;
  unit->mComb = static_cast<float*>(UnitInterface_Get()->rtAlloc(unit->mWorld, kMdaPianoCombSize * sizeof(float)));
  if (!unit->mComb) {
    Unit_AllocFailed(unit, "MdaPiano_Ctor");
    return;
  }
  // The delay is read before it has been filled once, so leftover memory would be heard.
  std::memset(unit->mComb, 0, kMdaPianoCombSize * sizeof(float));
  // The mask must stay below kMdaPianoCombSize; the longer delay keeps its time similar at high
  // sample rates.
  unit->mCombMask = unit->mRate->mSampleRate > 64000.0 ? 255 : 127;
  // No table ships with the server: say why the piano is silent where the
  // player looks, once per piano started.
  if (!MdaPiano_SampleTable().samples)
    UnitInterface_Get()->printLog("MdaPiano: no piano sample table loaded (--piano-wavetable) - the piano is silent\n");
  unit->mCalcFunc = MdaPiano_next;
  MdaPiano_next(unit, 1);
}

void MdaPiano_Dtor(Unit* u) {
  auto* unit = static_cast<MdaPianoState*>(u);
  // mComb is null when the constructor's allocation failed.
  if (unit->mComb) UnitInterface_Get()->rtFree(unit->mWorld, unit->mComb);
  unit->mComb = nullptr;
}

}  // namespace orvane::piano
