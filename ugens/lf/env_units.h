// The envelope tools beside "EnvGen", sharing its shape numbers
// (env_shapes.h):
//
// "Linen": an attack-sustain-release envelope. Inputs 0 gate, 1 attack time,
// 2 sustain level, 3 release time (seconds), 4 done action. A gate that opens
// rises linearly from the current level to the sustain level; a gate at or
// below 0 (noticed once the attack is over) falls to 0 over the release time,
// or over -gate - 1 seconds for a gate at or below -1; then one 0 and the
// done action. One step per sample of the unit's rate (one per block at
// control rate).
//
// "IEnvGen": a breakpoint envelope read at a position instead of run in
// time. Inputs 0 index (audio or control rate), 1 offset (subtracted from
// the index), 2 initial level, 3 number of stages n, 4 total duration, then
// per stage k: 5 + 4k duration, 6 + 4k shape, 7 + 4k curvature, 8 + 4k end
// level. n is limited to the stages the inputs hold. A position at or below
// 0 gives the initial level, one past the stages or at or past the total
// duration the last level. The envelope is copied into real-time memory at
// construction; without memory the unit logs "IEnvGen_Ctor: alloc failed,
// ...", is silent and done.
//
// The buffer generator "env" ("b_gen" buffer "env" start n release loop,
// then per segment level duration shape curvature): renders the envelope
// into a one-channel buffer, durations as fractions of the buffer's length
// summed segment after segment; frames past the last segment hold the last
// level. Buffers of other channel counts are left as they are.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane {
struct World;
struct SoundBuffer;
struct OscArgReader;
}  // namespace orvane

namespace orvane::lf {

struct LinenState : Unit {
  double mSlope;
  double mLevel;
  int32_t mCounter;
  int32_t mStage;  // 0 attack, 1 sustain, 2 release, 3 finishing, 4 silent
  float mPrevGate;
};

struct IEnvGenState : Unit {
  float mValue;  // the value written last (NaN before the first)
  float mOffset;
  float mIndex;  // the index that value was computed for (NaN: none)
  int32_t mNumStages;
  float* mEnvelope;  // 4n + 1 floats: initial level, then per stage duration, shape, curvature, end level
};

void Linen_Ctor(Unit* unit);
void Linen_next(Unit* unit, int32_t n);

void IEnvGen_Ctor(Unit* unit);
void IEnvGen_Dtor(Unit* unit);
template <bool AudioIndex>
void IEnvGen_Next(Unit* unit, int32_t n);
inline constexpr auto& IEnvGen_next_a = IEnvGen_Next<true>;
inline constexpr auto& IEnvGen_next_k = IEnvGen_Next<false>;

// The value of an IEnvGen envelope (4n + 1 floats) at position p (offset
// already taken off). `remembered` is the value last remembered (shape 8
// repeats it) and becomes what the next hold repeats.
float IEnvGen_ValueAt(const float* envelope, int32_t n, float total, float p, float& remembered);

void BufGen_env(World* world, SoundBuffer* buf, OscArgReader* args);

}  // namespace orvane::lf
