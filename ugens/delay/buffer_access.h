// How the buffer players, recorders and granular units reach a sound buffer
// (internal to ugens/delay/): the cached lookups of the buffer-number input,
// the two checks of the players, and the frame reader with the loop's edge
// rules.
//
// A unit keeps a pointer to the buffer's record, never a copy: data, frames
// and channels are read again in every block (through Buffer_View), so a
// buffer freed or reallocated smaller while a unit plays it is seen at once.
#pragma once

#include <cstdint>

#include "platform/float_to_int.h"
#include "server/graph.h"
#include "server/world.h"
#include "ugens/common/interpolation.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/wrap_clip.h"
#include "ugens/delay/delay_shared.h"

namespace orvane::delay {

// The number a unit's lookup cache holds before its first lookup.
inline constexpr float kNoBufferNumber = -1e9f;

// Input 0 at its first sample, raised to 0, names a world buffer, a local
// buffer of the synth (numbers from mNumBuffers on), or else world buffer 0
// (Unit_FindBuffer). The lookup runs only when the number differs from
// *cached; *buffer keeps the record found (none when the World has no
// buffers). Returns the number looked up, for the warnings.
float Unit_LookupBuffer(Unit* unit, float* cached, SoundBuffer** buffer);

// The same over world buffers only, without the raise to 0: a number that is
// negative, not a number, beyond the 32-bit range, or at or above mNumBuffers
// (local buffers included) gives world buffer 0.
float Unit_LookupWorldBuffer(Unit* unit, float* cached, SoundBuffer** buffer);

// The checks of PlayBuf and BufRd after the lookup of number f. No data: the
// block's outputs are zeroed and the result is false. A channel count other
// than the number of outputs: a warning, and true (the outputs beyond the
// buffer's channels play 0). Each warning is printed once per buffer number
// (f compared by its bits, so a NaN number does not repeat it), not while the
// unit is done and not below verbosity 0.
bool Player_Check(Unit* unit, const SoundBuffer* buffer, float f, float* failedNumber, BufferView* view, int32_t n);

// The loop rule: Math_WrapOrDone with hi = frames when looping, frames - 1
// when not (which may set the done flag). Whatever rounding or a position
// that is not a number left outside [0, frames) reads frame 0.
inline double Buffer_Fold(Unit* unit, double p, int32_t frames, int32_t loop) {
  const double hi = loop ? static_cast<double>(frames) : static_cast<double>(frames - 1);
  // Inside the range: nothing to fold (the common case, without a call).
  if (p >= 0.0 && p < hi) return p;
  const double q = Math_WrapOrDone(unit, p, hi, loop);
  return (q >= 0.0 && q < static_cast<double>(frames)) ? q : 0.0;
}

// Frame j (j from i - 1 to i + 2 of a frame i inside) by the edge rules:
// taken around the buffer when looping, held at its ends when not. This is
// what keeps the reads of a one- or two-frame buffer inside it.
inline int64_t Frame_Neighbour(int64_t j, int64_t frames, bool loop) {
  if (j < 0) return loop ? j + frames : 0;
  if (j < frames) return j;
  if (!loop) return frames - 1;
  j -= frames;
  return j < frames ? j : j - frames;
}

// The frames around a folded position and the fraction between y1 and y2,
// each frame as a pointer to its first channel.
struct FramePoint {
  const float* y0;
  const float* y1;
  const float* y2;
  const float* y3;
  float x;
};

// p inside [0, frames) (as Buffer_Fold leaves it).
template <Interp K>
inline FramePoint Frame_Locate(const BufferView& b, double p, bool loop) {
  const int64_t i = truncToInt64(p);
  const int64_t c = b.channels;
  FramePoint f;
  f.x = static_cast<float>(p - static_cast<double>(i));
  f.y1 = b.data + i * c;
  if constexpr (K == Interp::N) {
    f.y0 = f.y2 = f.y3 = f.y1;
  } else if (i >= 1 && i + 2 < b.frames) {
    f.y0 = f.y1 - c;
    f.y2 = f.y1 + c;
    f.y3 = f.y2 + c;
  } else {
    f.y0 = b.data + Frame_Neighbour(i - 1, b.frames, loop) * c;
    f.y2 = b.data + Frame_Neighbour(i + 1, b.frames, loop) * c;
    f.y3 = b.data + Frame_Neighbour(i + 2, b.frames, loop) * c;
  }
  return f;
}

// Channel ch of the point, read with interpolation K.
template <Interp K>
inline float Frame_Value(const FramePoint& f, int32_t ch) {
  if constexpr (K == Interp::N) {
    return f.y1[ch];
  } else if constexpr (K == Interp::L) {
    const float y1 = f.y1[ch];
    return y1 + f.x * (f.y2[ch] - y1);
  } else {
    return Interp_Cubic(f.x, f.y0[ch], f.y1[ch], f.y2[ch], f.y3[ch]);
  }
}

}  // namespace orvane::delay
