// The one body of the eighteen delay lines (internal to ugens/delay/:
// delay_lines.cpp and buf_delay_lines.cpp instantiate it, each for its own
// memory kind; the plucked string reuses its cubic read).
//
// Line_next<kind, form, memory, delay rate, warm-up> is every calculation
// function of the family: DelayN_next_k_warmup is
// Line_next<N, Delay, Private, false, true>, BufAllpassC_next_a is
// Line_next<C, Allpass, Buffer, true, false>, and so on. A warm-up function
// installs its steady partner once the memory has been filled. The
// interpolation kinds differ only in how a delayed value is read
// (Line_Read); the forms only in what is written back (Line_Step).
//
// The runs of DelayN, CombN and AllpassN with an unchanged delay move whole
// stretches that reach neither end of the memory without masking; they give
// exactly the samples of the per-sample rule.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/float_to_int.h"
#include "server/world.h"
#include "ugens/common/buffer_lookup.h"
#include "ugens/common/interpolation.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/delay/delay_lines.h"
#include "ugens/delay/delay_shared.h"

namespace orvane::delay {

enum class Form { Delay, Comb, Allpass };
enum class Memory { Private, Buffer };

template <Form F, Memory M>
using LineState =
    std::conditional_t<M == Memory::Private, std::conditional_t<F == Form::Delay, DelayLineState, FeedbackDelayState>,
                       std::conditional_t<F == Form::Delay, BufDelayState, BufFeedbackDelayState>>;

// Inputs. Private memory: 0 signal, 1 maximum delay, 2 delay, 3 decay.
// Buffer: 0 buffer number, 1 signal, 2 delay, 3 decay.
template <Memory M>
inline constexpr uint32_t kSignalInput = M == Memory::Private ? 0 : 1;
inline constexpr uint32_t kDelayInput = 2;
inline constexpr uint32_t kDecayInput = 3;

// Shortest delay in samples: cubic reads need a point on each side, except
// DelayC, which may read the sample it has just written as its newest point.
template <Interp K, Form F, Memory M>
inline constexpr float kMinDelay = (K == Interp::C && (F != Form::Delay || M == Memory::Buffer)) ? 2.f : 1.f;

// The memory of one block.
struct LineMemory {
  float* data;
  uint32_t mask;        // length - 1, the length a power of two
  float upper;          // longest delay in samples
  uint32_t warmLength;  // samples after which every position has been written
};

// The Delay form writes before it reads: a delay of the whole memory would
// read the sample just written, so its longest is one less. Comb and
// Allpass read first.
template <Form F>
inline float Private_Upper(uint32_t memoryLength) {
  if constexpr (F == Form::Delay)
    return FloatAtMost(int64_t{memoryLength} - 1);
  else
    return static_cast<float>(memoryLength);
}

template <Form F>
inline LineMemory PrivateLine_Memory(const DelayLineState* s) {
  return LineMemory{s->memory, s->mask, Private_Upper<F>(s->memoryLength), s->memoryLength};
}

// The longest delay on a buffer of `samples` samples: P - 1 for P the
// largest power of two not above it; -1 without samples.
inline float Buffer_Upper(const SoundBuffer* buf) {
  if (!buf || buf->mSamples <= 0) return -1.f;
  return FloatAtMost(int64_t{PowerOfTwoMask(buf->mSamples)});
}

// The buffer of this block, looked up again when the raised buffer number
// changes. False when it has no data.
inline bool BufLine_Memory(BufDelayState* s, LineMemory* m) {
  const float b = BufferNumber(s);
  if (!(b == s->bufferNumber)) {
    s->buffer = Unit_FindBuffer(s, b);
    s->bufferNumber = b;
  }
  BufferView view;
  if (!Buffer_View(s->buffer, &view)) return false;
  const uint32_t mask = PowerOfTwoMask(view.samples);
  *m = LineMemory{view.data, mask, FloatAtMost(int64_t{mask}), static_cast<uint32_t>(view.samples)};
  return true;
}

// ---------------------------------------------------------------------------
// One sample

// A position this unit has not written yet has a negative phase; while
// warming up it reads as 0.
template <bool Warm>
inline float Line_At(const float* mem, uint32_t mask, uint32_t phase) {
  if constexpr (Warm)
    if (static_cast<int32_t>(phase) < 0) return 0.f;
  return mem[phase & mask];
}

// The delayed value at read phase rd with the fraction frac, before or
// after (WrittenFirst) the sample at write phase wp is written. The newest
// point (rd, or rd + 1 for cubic) lies at or after the first write:
// Line_Step checks it first. A cubic read of a form that reads first finds
// at rd + 1 = wp (a delay under 2 samples, in a memory of one sample) what
// was written one memory length ago: while warming up that may be nothing
// yet, and the pool's old contents (an inf left by a freed synth) would turn
// the interpolation, and through the feedback the whole line, into NaN.
template <Interp K, bool Warm, bool WrittenFirst>
inline float Line_Read(const float* mem, uint32_t mask, uint32_t rd, float frac, uint32_t wp) {
  if constexpr (K == Interp::N) {
    return mem[rd & mask];
  } else if constexpr (K == Interp::L) {
    const float d1 = mem[rd & mask];
    const float d2 = Line_At<Warm>(mem, mask, rd - 1);
    return d1 + frac * (d2 - d1);
  } else {
    float newest;
    if constexpr (Warm && !WrittenFirst)
      newest = Line_At<true>(mem, mask, rd + 1 == wp ? wp - (mask + 1) : rd + 1);
    else
      newest = mem[(rd + 1) & mask];
    return Interp_Cubic(frac, newest, Line_At<Warm>(mem, mask, rd), Line_At<Warm>(mem, mask, rd - 1),
                        Line_At<Warm>(mem, mask, rd - 2));
  }
}

// Whether even the newest point of a read lies before the first write.
template <Interp K>
inline bool Line_Unwritten(uint32_t rd) {
  return static_cast<int32_t>(K == Interp::C ? rd + 1 : rd) < 0;
}

// One sample at write phase wp, delay id + frac samples, coefficient g,
// input x: the output.
template <Interp K, Form F, bool Warm>
inline float Line_Step(float* mem, uint32_t mask, uint32_t wp, int32_t id, float frac, float g, float x) {
  const uint32_t rd = wp - static_cast<uint32_t>(id);
  float* w = mem + (wp & mask);
  if constexpr (F == Form::Delay) *w = x;
  if constexpr (Warm) {
    if (Line_Unwritten<K>(rd)) {
      if constexpr (F != Form::Delay) *w = x;
      if constexpr (F == Form::Allpass && K != Interp::C) return -g * x;
      return 0.f;
    }
  }
  const float v = Line_Read<K, Warm, F == Form::Delay>(mem, mask, rd, frac, wp);
  if constexpr (F == Form::Delay) {
    return v;
  } else if constexpr (F == Form::Comb) {
    *w = v * g + x;
    return v;
  } else {
    const float fed = v * g + x;
    *w = fed;
    return v - fed * g;
  }
}

// The whole and fractional samples of a delay.
struct DelaySplit {
  int32_t whole;
  float frac;
};

inline DelaySplit Delay_Split(float d) {
  const int32_t whole = truncToInt32(d);
  return DelaySplit{whole, d - static_cast<float>(whole)};
}

template <Interp K, Form F, bool Warm>
inline float Line_Sample(float* mem, uint32_t mask, uint32_t wp, float d, float g, float x) {
  const DelaySplit s = Delay_Split(d);
  return Line_Step<K, F, Warm>(mem, mask, wp, s.whole, s.frac, g, x);
}

// ---------------------------------------------------------------------------
// Runs of the N forms

inline void Run_Copy(float* out, const float* in, int32_t run) {
  if (run % 16 == 0)
    Vec_Copy(out, in, run);
  else
    Vec_CopyAny(run, out, in);
}

// The next run from write phase wp with read phase rd: at most `left`
// samples, reaching neither end of the memory with either position, and,
// while warming up, not crossing from unwritten to written reads.
template <bool Warm>
inline int32_t Run_Length(uint32_t wp, uint32_t rd, uint32_t mask, int32_t left, bool* unwritten) {
  const uint32_t length = mask + 1;
  uint32_t limit = std::min(length - (wp & mask), length - (rd & mask));
  *unwritten = Warm && static_cast<int32_t>(rd) < 0;
  if (*unwritten) limit = std::min(limit, 0u - rd);
  return static_cast<int32_t>(std::min(limit, static_cast<uint32_t>(left)));
}

// DelayN with an unchanged delay and an input block. Runs whose read and
// write stretches lie apart are block copies (input first, so an output that
// shares the input's buffer is written last); others go sample by sample,
// writing before reading.
template <bool Warm>
void DelayN_Runs(float* mem, uint32_t mask, uint32_t& wp, int32_t id, const float* in, float* out, int32_t n) {
  for (int32_t j = 0; j < n;) {
    const uint32_t rd = wp - static_cast<uint32_t>(id);
    bool unwritten;
    const int32_t run = Run_Length<Warm>(wp, rd, mask, n - j, &unwritten);
    float* w = mem + (wp & mask);
    const float* r = mem + (rd & mask);
    if (unwritten) {
      Run_Copy(w, in + j, run);
      std::memset(out + j, 0, sizeof(float) * static_cast<size_t>(run));
    } else if ((w > r ? w - r : r - w) >= run) {
      Run_Copy(w, in + j, run);
      Run_Copy(out + j, r, run);
    } else {
      for (int32_t k = 0; k < run; ++k) {
        w[k] = in[j + k];
        out[j + k] = r[k];
      }
    }
    wp += static_cast<uint32_t>(run);
    j += run;
  }
}

// CombN and AllpassN with an unchanged delay and coefficient, in runs.
template <Form F, bool Warm>
void FeedbackN_Runs(float* mem, uint32_t mask, uint32_t& wp, int32_t id, float g, Signal x, float* out, int32_t n) {
  for (int32_t j = 0; j < n;) {
    const uint32_t rd = wp - static_cast<uint32_t>(id);
    bool unwritten;
    const int32_t run = Run_Length<Warm>(wp, rd, mask, n - j, &unwritten);
    float* w = mem + (wp & mask);
    const float* r = mem + (rd & mask);
    if (unwritten) {
      for (int32_t k = 0; k < run; ++k) {
        const float xk = x[j + k];
        w[k] = xk;
        out[j + k] = F == Form::Allpass ? -g * xk : 0.f;
      }
    } else {
      for (int32_t k = 0; k < run; ++k) {
        const float v = r[k];
        const float xk = x[j + k];
        const float fed = v * g + xk;
        w[k] = fed;
        out[j + k] = F == Form::Comb ? v : v - fed * g;
      }
    }
    wp += static_cast<uint32_t>(run);
    j += run;
  }
}

// A block with an unchanged delay d and coefficient g.
template <Interp K, Form F, bool Warm>
void Line_Hold(const LineMemory& m, uint32_t& wp, float d, float g, Signal x, float* out, int32_t n) {
  const DelaySplit s = Delay_Split(d);
  if constexpr (K == Interp::N && F == Form::Delay) {
    if (x.isBlock()) {
      DelayN_Runs<Warm>(m.data, m.mask, wp, s.whole, x.data, out, n);
      return;
    }
  } else if constexpr (K == Interp::N) {
    FeedbackN_Runs<F, Warm>(m.data, m.mask, wp, s.whole, g, x, out, n);
    return;
  }
  for (int32_t j = 0; j < n; ++j) out[j] = Line_Step<K, F, Warm>(m.data, m.mask, wp++, s.whole, s.frac, g, x[j]);
}

// ---------------------------------------------------------------------------
// Blocks

// A ramped delay, kept within the bounds its ends lie in: the sum of the
// steps may round past them, and a delay below the shortest reads, while
// warming up, a position not written yet (what the pool held, which a comb
// would then keep feeding back).
template <Interp K, Form F, Memory M>
inline float Ramp_Delay(float d, const LineMemory& m) {
  return Delay_Clip(d, kMinDelay<K, F, M>, m.upper);
}

// Delay time not at audio rate: a changed delay (or decay) time ramps the
// delay in samples (and the coefficient) over the block; the targets are
// stored, so the next block holds them exactly.
template <Interp K, Form F, Memory M, bool Warm>
void Line_Control(Unit* u, const LineMemory& m, uint32_t& wp, Signal x, float* out, int32_t n) {
  auto* s = static_cast<LineState<F, M>*>(u);
  const float dt = u->mInBuf[kDelayInput][0];
  const bool delayChanged = !(dt == s->delayTime);
  float decay = 0.f;
  bool decayChanged = false;
  if constexpr (F != Form::Delay) {
    decay = u->mInBuf[kDecayInput][0];
    decayChanged = !(decay == s->decayTime);
  }
  if (!delayChanged && !decayChanged) {
    float g = 0.f;
    if constexpr (F != Form::Delay) g = s->feedback;
    Line_Hold<K, F, Warm>(m, wp, s->delaySamples, g, x, out, n);
    return;
  }

  const float slope = static_cast<float>(u->mRate->mSlopeFactor);
  const float sampleRate = static_cast<float>(u->mRate->mSampleRate);
  const float next = Delay_Clip(sampleRate * dt, kMinDelay<K, F, M>, m.upper);
  float d = s->delaySamples;
  const float dStep = (next - d) * slope;
  if constexpr (F == Form::Delay) {
    for (int32_t j = 0; j < n; ++j) {
      d += dStep;
      out[j] = Line_Sample<K, F, Warm>(m.data, m.mask, wp++, Ramp_Delay<K, F, M>(d, m), 0.f, x[j]);
    }
  } else {
    const float nextFeedback = Math_DecayFeedback(dt, decay);
    float g = s->feedback;
    const float gStep = (nextFeedback - g) * slope;
    s->feedback = nextFeedback;
    s->decayTime = decay;
    if (K == Interp::N && !delayChanged) {
      // Only the decay time: the delay stays, and the block's first sample
      // still uses the old coefficient.
      const DelaySplit split = Delay_Split(d);
      for (int32_t j = 0; j < n; ++j) {
        out[j] = Line_Step<K, F, Warm>(m.data, m.mask, wp++, split.whole, split.frac, g, x[j]);
        g += gStep;
      }
      return;
    }
    for (int32_t j = 0; j < n; ++j) {
      d += dStep;
      g += gStep;
      out[j] = Line_Sample<K, F, Warm>(m.data, m.mask, wp++, Ramp_Delay<K, F, M>(d, m), g, x[j]);
    }
  }
  s->delaySamples = next;
  s->delayTime = dt;
}

// Delay time at audio rate: each sample's own delay (and coefficient), no
// ramps; nothing is stored but the write phase.
template <Interp K, Form F, Memory M, bool Warm>
void Line_Audio(Unit* u, const LineMemory& m, uint32_t& wp, Signal x, float* out, int32_t n) {
  const float* delayIn = u->mInBuf[kDelayInput];
  const float sampleRate = static_cast<float>(u->mRate->mSampleRate);
  float decay = 0.f;
  if constexpr (F != Form::Delay) decay = u->mInBuf[kDecayInput][0];
  for (int32_t j = 0; j < n; ++j) {
    const float dt = delayIn[j];
    const float d = Delay_Clip(sampleRate * dt, kMinDelay<K, F, M>, m.upper);
    float g = 0.f;
    if constexpr (F != Form::Delay) g = Math_DecayFeedback(dt, decay);
    out[j] = Line_Sample<K, F, Warm>(m.data, m.mask, wp++, d, g, x[j]);
  }
}

template <Interp K, Form F, Memory M, bool AudioDelay, bool Warm>
void Line_next(Unit* u, int32_t n) {
  auto* s = static_cast<LineState<F, M>*>(u);
  LineMemory m;
  if constexpr (M == Memory::Private) {
    m = PrivateLine_Memory<F>(s);
  } else if (!BufLine_Memory(s, &m)) {
    // Nothing moves until a buffer with data is selected.
    Unit_BlockFailed(u, n);
    return;
  }
  const Signal x = InputSignal(u, kSignalInput<M>);
  float* out = u->mOutBuf[0];
  uint32_t wp = s->writePhase;
  if constexpr (AudioDelay)
    Line_Audio<K, F, M, Warm>(u, m, wp, x, out, n);
  else
    Line_Control<K, F, M, Warm>(u, m, wp, x, out, n);
  s->writePhase = wp;
  if constexpr (Warm) {
    s->samplesOutput += static_cast<uint32_t>(n);
    if (s->samplesOutput >= m.warmLength) u->mCalcFunc = Line_next<K, F, M, AudioDelay, false>;
  }
}

// The warm-up function a constructor installs: by the rate of the delay time.
template <Interp K, Form F, Memory M>
inline UnitCalcFunc Line_FirstFunc(const Unit* u) {
  return IsAudioInput(u, kDelayInput) ? Line_next<K, F, M, true, true> : Line_next<K, F, M, false, true>;
}

}  // namespace orvane::delay
