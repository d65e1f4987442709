// What the grain units and Warp1 share (internal to ugens/grain/):
// the reading of a grain's parameters, the
// amplitude envelope (the built-in squared-sine window or a table from a
// world buffer), the sound buffers a grain reads and how it reads them, the
// sine lookup, the equal-power pan between two neighbouring outputs, and the
// per-sample loop that mixes one grain into the outputs.
//
// Everything runs on the audio thread inside calculation functions: no
// allocation, no locks. Buffers are found again in every block and read
// through a view taken for that block, so a buffer freed or replaced under a
// sounding grain is seen at once and never read past its current end.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "platform/float_to_int.h"
#include "server/graph.h"
#include "server/world.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/wrap_clip.h"
#include "ugens/delay/buffer_access.h"
#include "ugens/delay/delay_shared.h"

namespace orvane {
struct PluginInterface;
}

namespace orvane::grain {

// A quarter turn, for the equal-power pan of a grain between two channels.
inline constexpr float kHalfPi = 1.5707964f;

using delay::BufferView;

// ---------------------------------------------------------------------------
// Parameters

// A grain parameter at sample p of the block: an audio input's sample p, a
// demand input's next value (its source pulled), any other input's value.
inline float Grain_ReadInput(Unit* unit, uint32_t input, int32_t p) {
  switch (unit->mInput[input]->mCalcRate) {
    case kCalcRate_Audio: return unit->mInBuf[input][p];
    case kCalcRate_Demand: return Unit_DemandInput(unit, static_cast<int32_t>(input), p + 1);
    default: return unit->mInBuf[input][0];
  }
}

// Longest grain in samples: the largest float below 2^31, so that the
// counter taken from it fits its 32 bits.
inline constexpr double kMaxGrainLength = 2147483520.0;

// A grain's length in samples from a computed one: at least 4 (a length that
// is not a number counts as 4), at most kMaxGrainLength.
inline double Grain_Length(double samples) {
  if (!(samples > 4.0)) return 4.0;
  return samples < kMaxGrainLength ? samples : kMaxGrainLength;
}

// ---------------------------------------------------------------------------
// Envelope

// The amplitude envelope of one grain. The built-in window runs the
// recursion y0 = b1 y1 - y2 of a sine and squares it; a table is walked once
// over the grain by `increment` table samples per output sample.
struct GrainEnvelope {
  double b1;
  double y1;
  double y2;
  double amplitude;  // computed in single precision
  double position;
  double increment;
};

// A table envelope's samples as found for one block; no data when the grain
// uses the built-in window.
struct EnvelopeTable {
  const float* data = nullptr;
  int64_t samples = 0;  // S
};

// The table of envelope choice e (>= 0): world buffer (int)e. False when the
// number names no world buffer or the buffer holds no data.
bool Envelope_Table(const World* world, float e, EnvelopeTable* table);

// The envelope of a grain of c samples (c >= 4, not truncated): the window
// for a table without data, else the table.
void Envelope_Start(GrainEnvelope* envelope, const EnvelopeTable& table, double c);

// The built-in window: sample k of a grain of c samples has amplitude
// sin^2((k + 1) pi / c).
struct WindowEnvelope {
  double b1, y1, y2;

  explicit WindowEnvelope(const GrainEnvelope& e) : b1(e.b1), y1(e.y1), y2(e.y2) {}
  float Next() {
    const double y0 = b1 * y1 - y2;
    y2 = y1;
    y1 = y0;
    return static_cast<float>(y0 * y0);
  }
  void Store(GrainEnvelope* e) const {
    e->y1 = y1;
    e->y2 = y2;
  }
};

// A table treated as a loop: both the sample at the position and the one
// after it are taken modulo the table's current length, so the step after
// the last sample, or a position left past the end by a shorter table that
// replaced the first, reads inside the table.
struct TableEnvelope {
  const float* data;
  int64_t samples;
  double position, increment;

  TableEnvelope(const GrainEnvelope& e, const EnvelopeTable& t)
      : data(t.data), samples(t.samples), position(e.position), increment(e.increment) {}
  float Next() {
    position += increment;
    const int64_t i = truncToInt64(position);
    const auto f = static_cast<float>(position - static_cast<double>(i));
    int64_t at = i < samples ? i : i % samples;
    if (at < 0) at = 0;
    const int64_t next = at + 1 < samples ? at + 1 : 0;
    const float a = data[at];
    return a + f * (data[next] - a);
  }
  void Store(GrainEnvelope* e) const { e->position = position; }
};

// ---------------------------------------------------------------------------
// Sound buffers

// The buffer a grain names by number: as Unit_FindBuffer (world buffers,
// then the synth's local buffers, anything else world buffer 0), except that
// the local slot the synth has not filled yet (number - mNumBuffers equal to
// its count of local buffers) holds no data: none.
SoundBuffer* Grain_FindBuffer(Unit* unit, int32_t number);

// Warp1's buffer (input 0, raised to 0), looked up again only when the number
// changes, with Grain_FindBuffer's rule for the unfilled local slot.
void Grain_LookupBuffer(Unit* unit, float* cachedNumber, SoundBuffer** buffer);

// Buffer frames per output sample at rate 1: the buffer's sample rate as a
// float times the unit's sample duration, in single precision.
inline float Buffer_RateScale(const Unit* unit, const SoundBuffer* buffer) {
  return static_cast<float>(static_cast<double>(static_cast<float>(buffer->mSampleRate)) * unit->mRate->mSampleDur);
}

// Channel `channel` of the buffer at read position p, all frames taken
// around the buffer (it plays as a loop both ways). p is wrapped into
// [0, frames) first and the wrapped value is kept; a position that is not a
// number reads silence. Interpolation: 1 or less none, 2 or 3 linear, 4 or
// more cubic.
inline float Buffer_ReadLooped(const BufferView& view, double* p, int32_t interpolation, int32_t channel) {
  const auto frames = static_cast<double>(view.frames);
  double q = *p;
  if (!(q >= 0.0 && q < frames)) {
    q = Math_WrapDouble(q, frames);
    if (!(q >= 0.0 && q < frames)) return 0.f;
    *p = q;
  }
  using delay::Interp;
  if (interpolation >= 4) return delay::Frame_Value<Interp::C>(delay::Frame_Locate<Interp::C>(view, q, true), channel);
  if (interpolation >= 2) return delay::Frame_Value<Interp::L>(delay::Frame_Locate<Interp::L>(view, q, true), channel);
  return delay::Frame_Value<Interp::N>(delay::Frame_Locate<Interp::N>(view, q, true), channel);
}

// ---------------------------------------------------------------------------
// Sine

// The sine of a 32-bit phase from the interface's wavetable (one period is
// 2^29 phase units): the pair at (phase >> 16) mod 8192 and the fraction in
// the low 16 bits, put under the bits of 1.0 as 1 + f.
inline float Grain_Sine(const float* wavetable, uint32_t phase) {
  const float* pair = wavetable + 2u * ((phase >> 16) & 8191u);
  const float onePlusF = std::bit_cast<float>(0x3F800000u | ((phase & 0xFFFFu) << 7));
  return pair[0] + onePlusF * pair[1];
}

// ---------------------------------------------------------------------------
// Panning

// Where a grain sounds: two neighbouring outputs and their gains.
struct GrainPan {
  int32_t first;
  int32_t second;
  float gain1;
  float gain2;
};

// Equal-power pan over `outputs` outputs. One output: all on it. Two: pan -1
// is output 0 only, +1 output 1 only. Three or more: pan -1 .. +1 goes once
// around the ring, pan 0 halfway between outputs 0 and 1. A pan that is not
// a finite number is 0 (it names no output).
GrainPan Grain_Pan(float pan, int32_t outputs);

// ---------------------------------------------------------------------------
// Mixing one grain

// `count` samples of a grain from block sample `from`: the voice gives the
// grain's signal at each sample (and advances its phases), the envelope its
// amplitude; amplitude x signal goes into `first` x gain1 and, unless
// `second` is none, into `second` x gain2. The amplitude for the first sample
// is `amplitude`; the one for the sample after the last is returned.
template <class Voice, class Envelope>
inline float Grain_Mix(Voice& voice, Envelope& envelope, float amplitude, float* first, float* second, float gain1,
                       float gain2, int32_t from, int32_t count) {
  const int32_t end = from + count;
  if (second) {
    for (int32_t j = from; j < end; ++j) {
      const float v = amplitude * voice.Next(j);
      first[j] += v * gain1;
      second[j] += v * gain2;
      amplitude = envelope.Next();
    }
  } else {
    for (int32_t j = from; j < end; ++j) {
      first[j] += amplitude * voice.Next(j) * gain1;
      amplitude = envelope.Next();
    }
  }
  return amplitude;
}

// Grain_Mix with the grain's own envelope, stored back afterwards.
template <class Voice>
inline void Grain_MixEnveloped(Voice& voice, GrainEnvelope* e, const EnvelopeTable& table, float* first, float* second,
                               float gain1, float gain2, int32_t from, int32_t count) {
  const auto amplitude = static_cast<float>(e->amplitude);
  if (table.data) {
    TableEnvelope envelope(*e, table);
    e->amplitude = Grain_Mix(voice, envelope, amplitude, first, second, gain1, gain2, from, count);
    envelope.Store(e);
  } else {
    WindowEnvelope envelope(*e);
    e->amplitude = Grain_Mix(voice, envelope, amplitude, first, second, gain1, gain2, from, count);
    envelope.Store(e);
  }
}

}  // namespace orvane::grain
