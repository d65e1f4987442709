// What the groups of the delay and buffer family share (internal to
// ugens/delay/): how a unit gives up, the delay clip, and the view of a
// sound buffer that the buffer units take for one block (inputs are read
// through ugens/common/unit_inputs.h).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "server/graph.h"
#include "server/world.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_inputs.h"

namespace orvane {
struct PluginInterface;
}

namespace orvane::delay {

// ---------------------------------------------------------------------------
// Units that cannot work

// (Unit_Silence and Unit_AllocFailed: ugens/common/unit_admission.h.)
// This block's outputs are zero and the unit reports itself done (a buffer
// unit whose buffer cannot serve it).
void Unit_BlockFailed(Unit* unit, int32_t n);

// ---------------------------------------------------------------------------
// Random values

// ---------------------------------------------------------------------------
// Delays in samples

// The largest float not above `limit` (limits above 2^24 are not all floats;
// rounding one up would let a delay reach the sample just written).
inline float FloatAtMost(int64_t limit) {
  float f = static_cast<float>(limit);
  if (static_cast<double>(f) > static_cast<double>(limit)) f = std::nextafter(f, -INFINITY);
  return f;
}

// A delay in samples clipped between the minimum and the upper bound, the
// two swapped when the bound lies below the minimum. NaN stays NaN.
inline float Delay_Clip(float samples, float minimum, float upper) {
  const float lo = minimum < upper ? minimum : upper;
  const float hi = minimum < upper ? upper : minimum;
  const float m = samples > hi ? hi : samples;
  return lo > m ? lo : m;
}

// ---------------------------------------------------------------------------
// Buffers

// How a delayed or buffered value is read: the nearest sample before the
// position, linear between two, or cubic over four.
enum class Interp { N, L, C };

// A buffer's data as the buffer units use it for one block. None when the
// buffer has no data.
struct BufferView {
  float* data;
  int32_t samples;  // channels x frames, at least 1
  int32_t channels;
  int32_t frames;  // whole frames inside `samples`, at least 1
};

// The buffer's view; false (view unchanged) when it is missing or has no
// data, frames or channels: such a record is "no data" to every unit. The
// frames counted are those that lie inside the samples, whatever the record
// says.
inline bool Buffer_View(const SoundBuffer* buf, BufferView* view) {
  if (!buf || !buf->mData || buf->mSamples <= 0 || buf->mFrames <= 0 || buf->mChannels <= 0) return false;
  const int32_t frames = std::min(buf->mFrames, buf->mSamples / buf->mChannels);
  if (frames <= 0) return false;
  *view = BufferView{buf->mData, buf->mSamples, buf->mChannels, frames};
  return true;
}

// P - 1 for P the largest power of two not above `samples` (samples >= 1).
inline uint32_t PowerOfTwoMask(int32_t samples) { return std::bit_floor(static_cast<uint32_t>(samples)) - 1; }

// The buffer-number input raised to 0 (NaN stays NaN).
inline float BufferNumber(const Unit* unit) {
  const float f = unit->mInBuf[0][0];
  return f < 0.f ? 0.f : f;
}

// Tap indices travel as the 32 bits of an int32 in a float sample: moved by
// bit copies, never converted.
inline float TapBits(int32_t index) {
  float f;
  std::memcpy(&f, &index, sizeof f);
  return f;
}

inline int32_t TapIndex(float bits) {
  int32_t i;
  std::memcpy(&i, &bits, sizeof i);
  return i;
}

}  // namespace orvane::delay
