// The oscillator family's buffer generators: the sums of sine partials and
// Chebyshev polynomials ("sine1", "sine2", "sine3", "cheby"), "normalize",
// "wnormalize", "copy" and "cantorFill".
#include <algorithm>
#include <cmath>
#include <cstring>

#include "server/perform_osc.h"
#include "server/world.h"
#include "ugens/osc/osc_units.h"

namespace orvane {

namespace {

// ---------------------------------------------------------------------------
// Buffer generators

constexpr double kTwoPi = 6.283185307179586;
constexpr double kHalfPi = 1.5707963267948966;

// Reads the values of a sum generator one at a time until the arguments end.
// Every read steps over an argument or ends them, so the loop always ends.
class ValueReader {
 public:
  explicit ValueReader(OscArgReader* args) : mArgs(args) {}
  bool more() const { return !mArgs->atEnd(); }
  // The next value, 0 past the end (the missing members of a last group).
  float next() { return more() ? mArgs->nextFloat(0.f) : 0.f; }

 private:
  OscArgReader* mArgs;
};

// The common frame of "sine1", "sine2", "sine3" and "cheby": one channel,
// the flags, clearing, the terms, normalising. The buffer is changed in
// place: nothing reads it while a generator runs, so the result is that of a
// working copy without taking memory on the audio thread.
template <class Terms>
void SumGenerator(SoundBuffer* buf, OscArgReader* args, Terms terms) {
  if (!buf || buf->mChannels != 1) return;
  const int32_t flags = args->nextInt(0);
  const int32_t n = buf->mSamples;
  float* data = buf->mData;
  if (!data || n <= 0) return;
  if (flags & kBufGenClear) std::memset(data, 0, sizeof(float) * static_cast<size_t>(n));
  ValueReader values(args);
  terms(n, data, (flags & kBufGenWavetable) != 0, values);
  if (flags & kBufGenNormalize) {
    if (flags & kBufGenWavetable) {
      Wavetable_Normalize(n, data, 1.f);
    } else {
      Table_Normalize(n, data, 1.f);
    }
  }
}

inline void AddSinePartial(bool wavetable, int32_t n, float* data, double freq, float amp, double phase) {
  if (wavetable) {
    Wavetable_AddSinePartial(n, data, freq, amp, phase);
  } else {
    Table_AddSinePartial(n, data, freq, amp, phase);
  }
}

// A Chebyshev term A cos(d arccos x) less its value at x = 0.
struct ChebyTerm {
  double amp;
  double degree;
  double offset;
  double at(double x) const {
    // Accumulated steps may overshoot the ends by a rounding error.
    if (x > 1.0) x = 1.0;
    if (x < -1.0) x = -1.0;
    return amp * std::cos(degree * std::acos(x)) - offset;
  }
};

void AddChebyTerm(bool wavetable, int32_t n, float* data, const ChebyTerm& term) {
  if (wavetable) {
    const int32_t points = n / 2;
    if (points <= 0) return;
    const double w = 2.0 / points;
    double prev = term.at(-1.0);
    for (int32_t j = 0; j < points; ++j) {
      const double next = term.at(-1.0 + (j + 1) * w);
      data[2 * j] = static_cast<float>(data[2 * j] + (2.0 * prev - next));
      data[2 * j + 1] = static_cast<float>(data[2 * j + 1] + (next - prev));
      prev = next;
    }
  } else {
    const double step = 2.0 / n;
    double x = -1.0;
    for (int32_t i = 0; i < n; ++i) {
      data[i] = static_cast<float>(data[i] + term.at(x));
      x += step;
    }
  }
}

bool HasNoDigitOneInBase3(uint32_t i) {
  while (i != 0) {
    if (i % 3 == 1) return false;
    i /= 3;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public functions

void Table_AddSinePartial(int32_t n, float* table, double freq, float amp, double phase) {
  if (n <= 0) return;
  const double w = kTwoPi * freq / n;
  double theta = phase;
  for (int32_t i = 0; i < n; ++i) {
    table[i] = static_cast<float>(table[i] + amp * std::sin(theta));
    theta += w;
  }
}

void Wavetable_AddSinePartial(int32_t n, float* table, double freq, float amp, double phase) {
  const int32_t points = n / 2;
  if (points <= 0) return;
  const double w = kTwoPi * freq / points;
  double prev = amp * std::sin(phase);
  for (int32_t j = 0; j < points; ++j) {
    const double next = amp * std::sin(phase + (j + 1) * w);
    table[2 * j] = static_cast<float>(table[2 * j] + (2.0 * prev - next));
    table[2 * j + 1] = static_cast<float>(table[2 * j + 1] + (next - prev));
    prev = next;
  }
}

void Table_Normalize(int32_t n, float* table, float peak) {
  float most = 0.f;
  for (int32_t i = 0; i < n; ++i) {
    const float a = std::fabs(table[i]);
    if (a > most) most = a;
  }
  if (most == 0.f || most == peak) return;
  const float factor = peak / most;
  for (int32_t i = 0; i < n; ++i) table[i] *= factor;
}

void Wavetable_Normalize(int32_t n, float* table, float peak) {
  const int32_t points = n / 2;
  float most = 0.f;
  for (int32_t j = 0; j < points; ++j) {
    const float a = std::fabs(table[2 * j] + table[2 * j + 1]);
    if (a > most) most = a;
  }
  if (most == 0.f || most == peak) return;
  const float factor = peak / most;
  for (int32_t i = 0; i < 2 * points; ++i) table[i] *= factor;
}

void BufGen_sine1(World* /*world*/, SoundBuffer* buf, OscArgReader* args) {
  SumGenerator(buf, args, [](int32_t n, float* data, bool wavetable, ValueReader& values) {
    for (int32_t partial = 1; values.more(); ++partial) {
      const float amp = values.next();
      if (amp != 0.f) AddSinePartial(wavetable, n, data, partial, amp, 0.0);
    }
  });
}

void BufGen_sine2(World* /*world*/, SoundBuffer* buf, OscArgReader* args) {
  SumGenerator(buf, args, [](int32_t n, float* data, bool wavetable, ValueReader& values) {
    while (values.more()) {
      const float freq = values.next();
      const float amp = values.next();
      if (amp != 0.f) AddSinePartial(wavetable, n, data, freq, amp, 0.0);
    }
  });
}

void BufGen_sine3(World* /*world*/, SoundBuffer* buf, OscArgReader* args) {
  SumGenerator(buf, args, [](int32_t n, float* data, bool wavetable, ValueReader& values) {
    while (values.more()) {
      const float freq = values.next();
      const float amp = values.next();
      const float phase = values.next();
      if (amp != 0.f) AddSinePartial(wavetable, n, data, freq, amp, phase);
    }
  });
}

void BufGen_cheby(World* /*world*/, SoundBuffer* buf, OscArgReader* args) {
  SumGenerator(buf, args, [](int32_t n, float* data, bool wavetable, ValueReader& values) {
    for (int32_t degree = 1; values.more(); ++degree) {
      const float amp = values.next();
      if (amp == 0.f) continue;
      const ChebyTerm term{amp, static_cast<double>(degree), amp * std::cos(degree * kHalfPi)};
      AddChebyTerm(wavetable, n, data, term);
    }
  });
}

void BufGen_normalize(World* /*world*/, SoundBuffer* buf, OscArgReader* args) {
  const float peak = args->atEnd() ? 1.f : args->nextFloat(0.f);
  if (!buf || !buf->mData || buf->mSamples <= 0) return;
  Table_Normalize(buf->mSamples, buf->mData, peak);
}

void BufGen_wnormalize(World* /*world*/, SoundBuffer* buf, OscArgReader* args) {
  const float peak = args->atEnd() ? 1.f : args->nextFloat(0.f);
  if (!buf || !buf->mData || buf->mSamples <= 0) return;
  Wavetable_Normalize(buf->mSamples, buf->mData, peak);
}

void BufGen_copy(World* world, SoundBuffer* buf, OscArgReader* args) {
  const int32_t dstStartIn = args->nextInt(0);
  const int32_t srcNumber = args->nextInt(0);
  const int32_t srcStartIn = args->nextInt(0);
  const int32_t countIn = args->nextInt(0);
  // "b_gen" refuses a source that names no buffer before this runs.
  if (!buf || !world || srcNumber < 0 || static_cast<uint32_t>(srcNumber) >= world->mNumBuffers) return;
  const SoundBuffer* src = world->mBuffers + srcNumber;
  if (!src->mData || !buf->mData || src->mChannels != buf->mChannels || buf->mChannels <= 0) return;
  const int64_t srcFrames = src->mFrames;
  const int64_t dstFrames = buf->mFrames;
  if (srcFrames <= 0 || dstFrames <= 0) return;
  const int64_t srcStart = std::min<int64_t>(std::max<int64_t>(srcStartIn, 0), srcFrames - 1);
  const int64_t dstStart = std::min<int64_t>(std::max<int64_t>(dstStartIn, 0), dstFrames - 1);
  int64_t count = std::min(srcFrames - srcStart, dstFrames - dstStart);
  if (countIn >= 0) count = std::min<int64_t>(count, countIn);
  if (count <= 0) return;
  const int64_t channels = buf->mChannels;
  std::memmove(buf->mData + dstStart * channels, src->mData + srcStart * channels,
               sizeof(float) * static_cast<size_t>(count * channels));
}

void BufGen_cantorFill(World* /*world*/, SoundBuffer* buf, OscArgReader* /*args*/) {
  if (!buf || !buf->mData) return;
  for (int32_t i = 0; i < buf->mSamples; ++i) {
    if (HasNoDigitOneInBase3(static_cast<uint32_t>(i))) buf->mData[i] += 1.f;
  }
}
}  // namespace orvane
