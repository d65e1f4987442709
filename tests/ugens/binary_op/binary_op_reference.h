// A reference "BinaryOpUGen" written from the operator definitions and the
// shapes' rules, for the binary-operator tests: one block at a time, plain or
// vectorised, with its own taus88 generator.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "platform/float_to_int.h"
#include "ugens/binary_op/binary_op_math.h"
#include "ugens/common/wrap_clip.h"
#include "ugens/lane_reference.h"

namespace orvane::test {

// The test's own taus88.
struct Taus {
  // The masks in Step drop the low bits, so a word seeded below 2, 8 or 16 respectively becomes
  // zero and stays there. With all three at zero, as Taus{} leaves them, NextUnit returns 0 for
  // good.
  uint32_t s1, s2, s3;
  uint32_t Step() {
    s1 = ((s1 & 0xFFFFFFFEu) << 12) ^ (((s1 << 13) ^ s1) >> 19);
    s2 = ((s2 & 0xFFFFFFF8u) << 4) ^ (((s2 << 2) ^ s2) >> 25);
    s3 = ((s3 & 0xFFFFFFF0u) << 17) ^ (((s3 << 3) ^ s3) >> 11);
    return s1 ^ s2 ^ s3;
  }
  // The top 23 bits become the fraction of a float in [1, 2), and subtracting 1 leaves [0, 1): a
  // step of 0x80000000 gives 1.5 - 1 = 0.5.
  float NextUnit() { return std::bit_cast<float>((Step() >> 9) | 0x3F800000u) - 1.f; }
  double ExpRange(double lo, double hi) {
    const uint32_t r = Step();
    // The high word makes a double of 2^20 whose last bit is worth 2^-32, so u is r / 2^32. With r
    // = 0x80000000, u is 0.5 and the range 1 to 4 gives 2.
    const double u = std::bit_cast<double>((uint64_t{0x41300000u} << 32) | r) - 1048576.0;
    return lo * std::exp(std::log(hi / lo) * u);
  }
};

// The operator a special index selects: 28, 29, above 48 and negative add.
inline int RefOperator(int special) {
  // The index wraps to 16 bits before the range test: -1 becomes 65535 and adds, while 65538
  // becomes 2 and multiplies.
  const int code = static_cast<uint16_t>(special);
  return code > 48 || code == 28 || code == 29 ? 0 : code;
}

// The plain form of each operator. Only 47 and 48 step g, once per call, so the order of calls
// decides which sample gets which random value.
inline float RefOp(int code, float a, float b, Taus& g) {
  const auto i = [](float x) { return truncToInt32(x); };
  const float sqrt2m1 = std::bit_cast<float>(0x3ED413CDu);
  switch (code) {
    case 1: return a - b;
    case 2: return a * b;
    case 3: return std::floor(a / b);
    case 4: return a / b;
    case 5: return Math_Mod(a, b);
    case 6: return a == b ? 1.f : 0.f;
    case 7: return a == b ? 0.f : 1.f;
    case 8: return a < b ? 1.f : 0.f;
    case 9: return a > b ? 1.f : 0.f;
    case 10: return a <= b ? 1.f : 0.f;
    case 11: return a >= b ? 1.f : 0.f;
    // Ties and NaN fall through to b, which shows with signed zeros: (0, -0) gives -0 here and 0
    // in RefVectorOp.
    case 12: return a < b ? a : b;
    case 13: return a > b ? a : b;
    case 14: return static_cast<float>(i(a) & i(b));
    case 15: return static_cast<float>(i(a) | i(b));
    case 16: return static_cast<float>(i(a) ^ i(b));
    case 17: return Math_Lcm(a, b);
    case 18: return static_cast<float>(Math_Gcd(i(a), i(b)));
    // The guard returns a for a step of either zero, where the division would give infinity or
    // NaN. Halves round upwards: 7 to a step of 2 gives 8, and -3 gives -2.
    case 19: return b == 0.f ? a : std::floor(a / b + 0.5f) * b;
    case 20: return b == 0.f ? a : std::ceil(a / b) * b;
    case 21: return b == 0.f ? a : std::floor(a / b) * b;
    case 22: return std::atan2(a, b);
    case 23: return std::hypot(a, b);
    case 24: {
      const float x = std::fabs(a), y = std::fabs(b);
      // For (3, 4) this is 7 - 3 * 0.41421 = 5.757, an approximation where operator 23 gives 5.
      return (x + y) - (x < y ? x : y) * sqrt2m1;
    }
    // The power is taken of the magnitude and the sign put back, since powf of a negative base
    // with a fractional exponent is NaN: (-4, 0.5) gives -2.
    case 25: return a >= 0.f ? ::powf(a, b) : -::powf(-a, b);
    // The count is masked to 0..31, so 33 shifts by 1 and -1 by 31. Shifting as unsigned lets bits
    // run into the sign without signed overflow.
    case 26: return static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(i(a)) << (i(b) & 31)));
    case 27: return static_cast<float>(i(a) >> (i(b) & 31));
    case 30: return a * b + a;
    case 31: return a * b + a + b;
    case 32: return a * a * b;
    case 33: return a * a * b - a * b * b;
    case 34: return a * a - b * b;
    case 35: return a * a + b * b;
    case 36: return (a + b) * (a + b);
    case 37: return (a - b) * (a - b);
    case 38: return std::fabs(a - b);
    case 39: return a < b ? 0.f : a;
    case 40: return (b + std::fabs(b)) * (a * 0.5f);
    case 41: return a >= 0.f ? a : a * b;
    case 42: return a > b ? b : (-b > a ? -b : a);
    case 43: return a > b ? a - b : (-b > a ? b + a : 0.f);
    case 44: return Math_Fold(a, -b, b);
    case 45: return Math_Wrap(a, -b, b);
    case 46: return a;
    case 47: {
      // Drawn before the bounds are compared, so equal or reversed bounds cost one step too.
      const float u = g.NextUnit();
      return b > a ? (b - a) * u + a : (a - b) * u + b;
    }
    case 48: return static_cast<float>(b > a ? g.ExpRange(a, b) : g.ExpRange(b, a));
    default: return a + b;
  }
}

// The vectorised functions' lanes: minimum and maximum keep a on ties and
// NaN, bipolarClip lets the lower bound win, signedPower's base test is > 0.
inline float RefVectorOp(int code, float a, float b, Taus& g) {
  switch (code) {
    case 12: return a > b ? b : a;
    case 13: return b > a ? b : a;
    case 25: return a > 0.f ? ::powf(a, b) : -::powf(-a, b);
    case 42: {
      // The upper bound is applied first and the lower one last: (1, -0.5) gives t = -0.5, m = 0.5
      // and so 0.5, where RefOp stops at -0.5. Writing 0 - b also makes the lower bound +0 when b
      // is 0, not -0.
      const float t = a > b ? b : a;
      const float m = 0.f - b;
      return t > m ? t : m;
    }
    default: return RefOp(code, a, b, g);
  }
}

// The demand shape's bipolarClip and clipExcess put the bounds in order.
inline float RefDemandOp(int code, float a, float b, Taus& g) {
  if (code != 42 && code != 43) return RefOp(code, a, b, g);
  const float lo = -b > b ? b : -b, hi = -b > b ? -b : b;
  const float c = a > hi ? hi : (lo > a ? lo : a);
  return code == 42 ? c : a - c;
}

enum class Pair { AA, AK, AI, KA, IA };
inline constexpr Pair kPairs[] = {Pair::AA, Pair::AK, Pair::AI, Pair::KA, Pair::IA};
inline const char* PairName(Pair p) {
  static const char* const names[] = {"aa", "ak", "ai", "ka", "ia"};
  return names[static_cast<int>(p)];
}

// Which operators have vectorised functions for a pair.
inline bool RefHasVector(int code, Pair pair) {
  switch (code) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 25:
    case 34:
    case 35:
    case 36:
    case 37:
    case 42: return true;
    case 30:
    case 31:
    case 32:
    // For ak and ka the answer is no, so Run takes the plain functions and the accumulating ramp
    // for these four even in a block of 64.
    case 33: return pair == Pair::AA || pair == Pair::AI || pair == Pair::IA;
    case 46: return pair == Pair::AA;
    default: return false;
  }
}

// Ramp ends and generator state carry over from one Run to the next, so blocks must be run in
// order. Before the first, prevA and prevB need the starting control values, or that block ramps
// up from 0.
struct RefUnit {
  int code = 0;  // the operator (RefOperator of the special index)
  Pair pair = Pair::AA;
  int blockLength = 64;     // 1: the one-sample shape
  bool vectorised = false;  // block length a multiple of 16
  // Must be 1 / n for the n given to Run, or a ramp does not end at the new control value.
  double slopeFactor = 1.0 / 64;
  float prevA = 0.f, prevB = 0.f;
  Taus g{};

  // One block: a and b are the unit's input buffers (a control or scalar
  // input's value at index 0).
  void Run(const float* a, const float* b, float* out, int n) {
    // No ramp and no held-value shortcut applies here: infinity times a control of 0 is NaN, where
    // a longer block holding that 0 is filled with zeros.
    if (blockLength == 1) {
      out[0] = RefOp(code, a[0], b[0], g);
      return;
    }
    // A control first input is spread over the block as a step, without a ramp and without
    // updating prevA.
    if (code == 46) {
      for (int i = 0; i < n; ++i) out[i] = (pair == Pair::KA || pair == Pair::IA) ? a[0] : a[i];
      return;
    }
    const bool v = vectorised && RefHasVector(code, pair);
    const auto op = [&](float x, float y) { return v ? RefVectorOp(code, x, y, g) : RefOp(code, x, y, g); };
    // The block writers return true so that the shortcuts can chain them after a condition and
    // report the block as written.
    const auto copy = [&](const float* in) {
      for (int i = 0; i < n; ++i) out[i] = in[i];
      return true;
    };
    const auto zeros = [&] {
      for (int i = 0; i < n; ++i) out[i] = 0.f;
      return true;
    };
    // Indices must run upwards from 0, because the plain ramps advance r inside f.
    const auto each = [&](auto f) {
      for (int i = 0; i < n; ++i) out[i] = f(i);
      return true;
    };
    switch (pair) {
      case Pair::AA: each([&](int i) { return op(a[i], b[i]); }); break;
      case Pair::AI: {
        const float s = b[0];
        if (code == 4) {
          // Multiplying by the reciprocal rounds twice, so the last bit can differ from a[i] / s.
          const float r = 1.f / s;
          each([&](int i) { return a[i] * r; });
        } else {
          each([&](int i) { return op(a[i], s); });
        }
        break;
      }
      case Pair::IA: each([&](int i) { return op(a[0], b[i]); }); break;
      case Pair::AK: {
        const float p = prevB, c = b[0];
        // 0 and -0 compare equal, so a change between them counts as held and the old sign stays
        // in use. NaN equals nothing, so it takes the ramp branch.
        if (p == c) {
          if (HeldB(v, p, a, copy, zeros, each)) break;
          each([&](int i) { return op(a[i], p); });
        } else {
          const float s = static_cast<float>(slopeFactor) * (c - p);
          if (v) {
            each([&](int i) { return op(a[i], RampValue({p, s}, static_cast<uint32_t>(i), code == 2)); });
            prevB = c;
          } else {
            float r = p;
            // Sample 0 still uses the old value: from 0 to 1 over 4 samples the op sees 0, 0.25,
            // 0.5 and 0.75, and r ends at 1.
            each([&](int i) {
              const float y = op(a[i], r);
              r = r + s;
              return y;
            });
            prevB = r;
          }
        }
        break;
      }
      case Pair::KA: {
        const float p = prevA, c = a[0];
        if (p == c) {
          if (HeldA(v, p, b, copy, zeros, each)) break;
          each([&](int i) { return op(p, b[i]); });
        } else {
          const float s = static_cast<float>(slopeFactor) * (c - p);
          if (v) {
            each([&](int i) { return op(RampValue({p, s}, static_cast<uint32_t>(i), code == 2), b[i]); });
            // Storing c itself makes the next block with the same control compare equal and count
            // as held.
            prevA = c;
          } else {
            float r = p;
            each([&](int i) {
              const float y = op(r, b[i]);
              r = r + s;
              return y;
            });
            prevA = r;
          }
        }
        break;
      }
    }
  }

  // The held-value shortcuts of shape ak (input 1 held at p); true when the
  // block is written.
  template <class Copy, class Zeros, class Each>
  bool HeldB(bool /*v*/, float p, const float* a, Copy copy, Zeros zeros, Each each) {
    // These are not mere speedups, as they change results: copying keeps a -0 that adding 0 would
    // turn into 0, and zeros replaces the NaN of infinity times 0. Run calls this only when p
    // equals the new value, so p is not NaN.
    switch (code) {
      case 0:
      case 1:
      case 31: return p == 0.f && copy(a);
      case 2: return p == 0.f ? zeros() : p == 1.f && copy(a);
      case 4: {
        // A held divisor of 0 silences the block, unlike a scalar one in shape ai, whose
        // reciprocal is infinite.
        if (p == 0.f) return zeros();
        if (p == 1.f) return copy(a);
        const float r = 1.f / p;
        return each([&](int i) { return a[i] * r; });
      }
      case 30: return p == 0.f ? copy(a) : p == 1.f && each([&](int i) { return a[i] + a[i]; });
      case 32: return p == 0.f ? zeros() : p == 1.f && each([&](int i) { return a[i] * a[i]; });
      case 33: return p == 0.f ? zeros() : p == 1.f && each([&](int i) { return a[i] * a[i] - a[i]; });
      // For positive p, (p + p) * (a * 0.5) reduces to p * a. Otherwise the block is zeros, even
      // where a is infinite or NaN.
      case 40: return p > 0.f ? each([&](int i) { return p * a[i]; }) : zeros();
      default: return false;
    }
  }

  // The same for shape ka (input 0 held at p).
  template <class Copy, class Zeros, class Each>
  bool HeldA(bool v, float p, const float* b, Copy copy, Zeros zeros, Each each) {
    // Subtraction has no entry, since 0 - b is not a copy of b.
    switch (code) {
      case 0:
      case 31: return p == 0.f && copy(b);
      case 2: return p == 0.f ? zeros() : p == 1.f && copy(b);
      case 3:
      case 4:
      case 5:
      // A held 0 gives zeros even where b is 0 and the division itself would be NaN.
      case 30: return p == 0.f && zeros();
      case 32: return p == 0.f ? zeros() : p == 1.f && copy(b);
      case 33: return p == 0.f ? zeros() : p == 1.f && each([&](int i) { return b[i] - b[i] * b[i]; });
      // A held base that is not negative takes the plain power.
      case 25: return v && !(p < 0.f || p != p) && each([&](int i) { return ::powf(p, b[i]); });
      // Nothing has been written yet, so Run goes on to apply op to each sample.
      default: return false;
    }
  }
};

}  // namespace orvane::test
