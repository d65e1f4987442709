// The real transform of N points is a complex transform of N/2 points on
// the pairs z[m] = x[2m] + i x[2m + 1], followed (forward) or preceded
// (inverse) by the stage that separates the spectra of the even and the odd
// samples. The complex transform is an iterative radix-2 decimation in time
// after a bit-reversal permutation; each stage walks its groups outermost so
// that the butterflies run over neighbouring memory.
#include "ugens/fft/real_fft.h"

#include <cstddef>
#include <utility>

namespace orvane {

namespace {

// cos and sin of 2 pi t / N for t = 0 .. N/2, from the quarter-wave table
// of N/4 + 1 entries.
struct Twiddles {
  const float* cosine;
  size_t quarter;  // N/4

  void at(size_t t, float* c, float* s) const {
    if (t <= quarter) {
      *c = cosine[t];
      *s = cosine[quarter - t];
    } else {
      *c = -cosine[2 * quarter - t];
      *s = cosine[t - quarter];
    }
  }
};

// In-place bit-reversal permutation of m complex values (m a power of two).
void BitReverse(float* z, size_t m) {
  size_t j = 0;
  for (size_t i = 0; i + 1 < m; ++i) {
    if (i < j) {
      std::swap(z[2 * i], z[2 * j]);
      std::swap(z[2 * i + 1], z[2 * j + 1]);
    }
    size_t bit = m >> 1;
    while (j & bit) {
      j ^= bit;
      bit >>= 1;
    }
    j |= bit;
  }
}

// Complex transform of m = N/2 values in place, exponent sign -1 (forward)
// or +1 (sign > 0), unnormalised.
void ComplexTransform(float* z, size_t m, const Twiddles& tw, bool inverse) {
  BitReverse(z, m);
  // Stage of span 2: no twiddles.
  for (size_t i = 0; i < m; i += 2) {
    float* a = z + 2 * i;
    const float ar = a[0], ai = a[1], br = a[2], bi = a[3];
    a[0] = ar + br;
    a[1] = ai + bi;
    a[2] = ar - br;
    a[3] = ai - bi;
  }
  const size_t n = 2 * m;  // the real length N
  for (size_t half = 2; half < m; half <<= 1) {
    const size_t stride = n / (2 * half);  // table steps per twiddle index
    for (size_t g = 0; g < m; g += 2 * half) {
      float* a = z + 2 * g;
      float* b = a + 2 * half;
      for (size_t j = 0; j < half; ++j) {
        float c, s;
        tw.at(j * stride, &c, &s);
        if (!inverse) s = -s;
        const float br = b[2 * j], bi = b[2 * j + 1];
        const float tr = br * c - bi * s;
        const float ti = br * s + bi * c;
        const float ar = a[2 * j], ai = a[2 * j + 1];
        a[2 * j] = ar + tr;
        a[2 * j + 1] = ai + ti;
        b[2 * j] = ar - tr;
        b[2 * j + 1] = ai - ti;
      }
    }
  }
}

// Z (transform of the pairs) to the packed spectrum X.
//   E = (Z[k] + conj Z[M-k]) / 2,  O = (Z[k] - conj Z[M-k]) / 2i
//   X[k] = E + W^k O,  X[M-k] = conj(E - W^k O),  W = e^(-2 pi i / N)
void SeparateForward(float* d, size_t m, const Twiddles& tw) {
  const float z0r = d[0], z0i = d[1];
  d[0] = z0r + z0i;
  d[1] = z0r - z0i;
  for (size_t k = 1; k < m / 2; ++k) {
    float* p = d + 2 * k;
    float* q = d + 2 * (m - k);
    const float er = 0.5f * (p[0] + q[0]);
    const float ei = 0.5f * (p[1] - q[1]);
    const float orr = 0.5f * (p[1] + q[1]);
    const float oi = -0.5f * (p[0] - q[0]);
    float c, s;
    tw.at(k, &c, &s);
    // W^k O with W^k = c - i s.
    const float wr = orr * c + oi * s;
    const float wi = oi * c - orr * s;
    p[0] = er + wr;
    p[1] = ei + wi;
    q[0] = er - wr;
    q[1] = wi - ei;
  }
  // k = M/2: X = conj Z.
  d[m + 1] = -d[m + 1];
}

// The packed spectrum X back to Z, half the scale of the forward's input:
//   E = (X[k] + conj X[M-k]) / 2,  O = (X[k] - conj X[M-k]) conj(W^k) / 2
//   Z[k] = E + i O,  Z[M-k] = conj(E) + i conj(O)
void CombineInverse(float* d, size_t m, const Twiddles& tw) {
  const float x0 = d[0], xm = d[1];
  d[0] = 0.5f * (x0 + xm);
  d[1] = 0.5f * (x0 - xm);
  for (size_t k = 1; k < m / 2; ++k) {
    float* p = d + 2 * k;
    float* q = d + 2 * (m - k);
    const float er = 0.5f * (p[0] + q[0]);
    const float ei = 0.5f * (p[1] - q[1]);
    const float dr = 0.5f * (p[0] - q[0]);
    const float di = 0.5f * (p[1] + q[1]);
    float c, s;
    tw.at(k, &c, &s);
    // O = (dr + i di)(c + i s).
    const float orr = dr * c - di * s;
    const float oi = dr * s + di * c;
    p[0] = er - oi;
    p[1] = ei + orr;
    q[0] = er + oi;
    q[1] = orr - ei;
  }
  d[m + 1] = -d[m + 1];
}

}  // namespace

void Fft_RealForward(float* data, int32_t log2N, int32_t rows, const float* cosineTable) {
  const size_t n = size_t{1} << log2N;
  const Twiddles tw{cosineTable, n / 4};
  for (int32_t r = 0; r < rows; ++r, data += n) {
    ComplexTransform(data, n / 2, tw, false);
    SeparateForward(data, n / 2, tw);
  }
}

void Fft_RealInverse(float* data, int32_t log2N, int32_t rows, const float* cosineTable) {
  const size_t n = size_t{1} << log2N;
  const Twiddles tw{cosineTable, n / 4};
  // The combination stage gives Z exactly; the complex inverse of M = N/2
  // points then needs 1/M.
  const float scale = 2.0f / static_cast<float>(n);
  for (int32_t r = 0; r < rows; ++r, data += n) {
    CombineInverse(data, n / 2, tw);
    ComplexTransform(data, n / 2, tw, true);
    for (size_t i = 0; i < n; ++i) data[i] *= scale;
  }
}

}  // namespace orvane
