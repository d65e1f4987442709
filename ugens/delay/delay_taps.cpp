// "DelTapWr" and "DelTapRd".
#include "ugens/delay/delay_taps.h"

#include <cmath>
#include <cstring>

#include "platform/float_to_int.h"
#include "server/world.h"
#include "ugens/common/buffer_lookup.h"
#include "ugens/common/interpolation.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/delay/delay_line_body.h"
#include "ugens/delay/delay_shared.h"

namespace orvane::delay {

namespace {

constexpr uint32_t kWriterSignalInput = 1;
constexpr uint32_t kTapIndexInput = 1;
constexpr uint32_t kTapDelayInput = 2;
constexpr uint32_t kTapInterpInput = 3;

// The buffer of this block: mono, with data.
inline bool DelTap_Buffer(DelTapState* s, BufferView* view) {
  s->buffer = Unit_FindBuffer(s, BufferNumber(s));
  return Buffer_View(s->buffer, view) && view->channels == 1;
}

template <bool Simd>
inline void Block_Copy(float* out, const float* in, int32_t n) {
  if (Simd && n % 16 == 0)
    Vec_Copy(out, in, n);
  else
    std::memcpy(out, in, sizeof(float) * static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------
// Writer

// Writes from the index on; a block that fits before the end of the buffer
// is one copy (the input first: the output may share its buffer).
template <bool Simd>
void DelTapWr_next(Unit* u, int32_t n) {
  auto* s = static_cast<DelTapState*>(u);
  BufferView b;
  if (!DelTap_Buffer(s, &b)) {
    Unit_BlockFailed(u, n);
    return;
  }
  const Signal x = InputSignal(u, kWriterSignalInput);
  float* out = u->mOutBuf[0];
  const auto samples = static_cast<uint32_t>(b.samples);
  uint32_t index = s->writeIndex;
  // The buffer may have been reallocated smaller, or another one chosen.
  if (index >= samples) index = 0;
  if (x.isBlock() && static_cast<uint32_t>(n) < samples - index) {
    Block_Copy<Simd>(b.data + index, x.data, n);
    for (int32_t k = 0; k < n; ++k) out[k] = TapBits(static_cast<int32_t>(index + static_cast<uint32_t>(k)));
    index += static_cast<uint32_t>(n);
  } else {
    for (int32_t k = 0; k < n; ++k) {
      b.data[index] = x[k];
      out[k] = TapBits(static_cast<int32_t>(index));
      if (++index == samples) index = 0;
    }
  }
  s->writeIndex = index;
}

// The constructor's sample: clears the buffer, then writes the first input
// sample at index 0.
void DelTapWr_first(Unit* u, int32_t /*n*/) {
  auto* s = static_cast<DelTapState*>(u);
  BufferView b;
  if (!DelTap_Buffer(s, &b)) {
    Unit_BlockFailed(u, 1);
    return;
  }
  // Read first: the output may share the input's buffer.
  const float x = u->mInBuf[kWriterSignalInput][0];
  std::memset(b.data, 0, sizeof(float) * static_cast<size_t>(b.samples));
  u->mOutBuf[0][0] = TapBits(0);
  b.data[s->writeIndex] = x;
  if (++s->writeIndex == static_cast<uint32_t>(b.samples)) s->writeIndex = 0;
}

// ---------------------------------------------------------------------------
// Reader

// A read position brought into [0, samples): one step each way covers every
// delay within the buffer; positions beyond one wrap (huge delays, arbitrary
// index bits) are reduced fully, and one that is not a number reads 0.
inline double Tap_Wrap(double p, double samples) {
  if (p < 0.0) p += samples;
  if (p >= samples) p -= samples;
  if (p >= 0.0 && p < samples) return p;
  if (!std::isfinite(p)) return 0.0;
  p = std::fmod(p, samples);
  if (p < 0.0) p += samples;
  return p < samples ? p : 0.0;
}

// A neighbour index (i - 1 .. i + 2 of an index inside) wrapped into the buffer.
inline int64_t Tap_Neighbour(int64_t i, int64_t samples) {
  if (i < 0) return i + samples;
  if (i >= samples) i -= samples;
  if (i >= samples) i -= samples;  // a buffer of one sample
  return i;
}

// The value at position p, inside the buffer; Wrap: the neighbours may lie
// beyond either end.
template <Interp K, bool Wrap>
inline float Tap_ValueAt(const float* buf, int64_t samples, double p) {
  const int64_t i = truncToInt64(p);
  if constexpr (K == Interp::N) {
    return buf[i];
  } else {
    const auto x = static_cast<float>(p - static_cast<double>(i));
    auto at = [&](int64_t j) { return buf[Wrap ? Tap_Neighbour(j, samples) : j]; };
    if constexpr (K == Interp::L) {
      const float y1 = buf[i];
      return y1 + x * (at(i + 1) - y1);
    } else {
      return Interp_Cubic(x, at(i - 1), buf[i], at(i + 1), at(i + 2));
    }
  }
}

// Sample k reads at (t + k) - d.
inline double Tap_Position(int64_t t, int32_t k, double d) { return static_cast<double>(t + k) - d; }

template <Interp K>
inline float Tap_Read(const float* buf, int64_t samples, double p) {
  return Tap_ValueAt<K, true>(buf, samples, Tap_Wrap(p, static_cast<double>(samples)));
}

// A constant delay: when every position of the block and its neighbours lie
// inside the buffer, no wrapping; consecutive indices without interpolation
// are one copy.
template <Interp K, bool Simd>
void Tap_Run(const float* buf, int64_t samples, int64_t t, double d, float* out, int32_t n) {
  constexpr int64_t before = K == Interp::C ? 1 : 0;
  constexpr int64_t after = K == Interp::N ? 0 : (K == Interp::L ? 1 : 2);
  const double first = Tap_Position(t, 0, d);
  const double last = Tap_Position(t, n - 1, d);
  if (first >= static_cast<double>(before) && last < static_cast<double>(samples - after)) {
    const int64_t i0 = truncToInt64(first);
    if (K == Interp::N && truncToInt64(last) - i0 == n - 1) {
      Block_Copy<Simd>(out, buf + i0, n);
      return;
    }
    for (int32_t k = 0; k < n; ++k) out[k] = Tap_ValueAt<K, false>(buf, samples, Tap_Position(t, k, d));
    return;
  }
  for (int32_t k = 0; k < n; ++k) out[k] = Tap_Read<K>(buf, samples, Tap_Position(t, k, d));
}

// One reader for every form: the delay at audio rate per sample; otherwise
// held, or ramped over the block from the delay reached to the new one.
template <Interp K, bool AudioDelay, bool Simd>
void DelTapRd_next(Unit* u, int32_t n) {
  auto* s = static_cast<DelTapState*>(u);
  BufferView b;
  if (!DelTap_Buffer(s, &b)) {
    Unit_BlockFailed(u, n);
    return;
  }
  const int64_t samples = b.samples;
  const int64_t t = TapIndex(u->mInBuf[kTapIndexInput][0]);
  const double sampleRate = u->mRate->mSampleRate;
  float* out = u->mOutBuf[0];
  if constexpr (AudioDelay) {
    const float* delayIn = u->mInBuf[kTapDelayInput];
    for (int32_t k = 0; k < n; ++k) {
      const double d = static_cast<double>(delayIn[k]) * sampleRate;
      out[k] = Tap_Read<K>(b.data, samples, Tap_Position(t, k, d));
    }
  } else {
    const auto next = static_cast<float>(static_cast<double>(u->mInBuf[kTapDelayInput][0]) * sampleRate);
    float d = s->delaySamples;
    if (next == d) {
      Tap_Run<K, Simd>(b.data, samples, t, d, out, n);
      return;
    }
    const float step = (next - d) * static_cast<float>(u->mRate->mSlopeFactor);
    for (int32_t k = 0; k < n; ++k) {
      out[k] = Tap_Read<K>(b.data, samples, Tap_Position(t, k, d));
      d += step;
    }
    // A delay that was not a number (or infinite) would never ramp back.
    s->delaySamples = std::isfinite(d) ? d : next;
  }
}

UnitCalcFunc DelTapRd_Func(bool audioDelay, int32_t interp, bool simd) {
  switch (interp) {
    case 2: return audioDelay ? DelTapRd_next<Interp::L, true, false> : DelTapRd_next<Interp::L, false, false>;
    case 4: return audioDelay ? DelTapRd_next<Interp::C, true, false> : DelTapRd_next<Interp::C, false, false>;
    default:
      if (audioDelay) return DelTapRd_next<Interp::N, true, false>;
      return simd ? DelTapRd_next<Interp::N, false, true> : DelTapRd_next<Interp::N, false, false>;
  }
}

}  // namespace

void DelTapWr_Ctor(Unit* u) {
  auto* s = static_cast<DelTapState*>(u);
  u->mCalcFunc = u->mBlockLength % 16 == 0 ? DelTapWr_next<true> : DelTapWr_next<false>;
  s->buffer = nullptr;
  s->writeIndex = 0;
  DelTapWr_first(u, 1);
}

void DelTapRd_Ctor(Unit* u) {
  auto* s = static_cast<DelTapState*>(u);
  s->buffer = nullptr;
  s->delaySamples = static_cast<float>(static_cast<double>(u->mInBuf[kTapDelayInput][0]) * u->mRate->mSampleRate);
  const bool audioDelay = IsAudioInput(u, kTapDelayInput);
  const int32_t interp = truncToInt32(u->mInBuf[kTapInterpInput][0]);
  u->mCalcFunc = DelTapRd_Func(audioDelay, interp, u->mBlockLength % 16 == 0);
  // The first sample: the per-block copy is no use for one.
  DelTapRd_Func(audioDelay, interp, false)(u, 1);
}

}  // namespace orvane::delay
