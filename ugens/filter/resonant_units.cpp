/*
 * Supplies the coefficient and per-sample arithmetic of seven second-order filters as recipes for
 * the shared driver, which handles the buffers, the parameter comparison and the stored state. A
 * constructor at the end hands its recipe to Sos_Ctor, which installs the block or one-sample
 * function built around it. On a changed parameter the driver calls Coefs, and for each sample it
 * calls Step with a coefficient array and the memories. Coefs and Step of one recipe must agree on
 * the signs and scaling of c, because the driver only copies and ramps those values.
 */
#include "ugens/filter/resonant_units.h"

#include <cmath>

#include "ugens/filter/second_order_driver.h"

namespace orvane::filter {

namespace {

// √2 as the float it was always written as, widened.
constexpr double kSqrt2 = static_cast<double>(1.41421356f);

// Coefficients c = {a0, b1, b2}, memories m = {y1, y2}; per sample
// y0 = x + b1 y1 + b2 y2 unless a recipe says otherwise.
struct ThreeCoefs {
  static constexpr int kCoefs = 3;
  static constexpr int kMems = 2;
  // Bits 0 and 1 are both set, so y1 and y2 both pass through Zap when the driver stores them.
  static constexpr uint32_t kZapMask = 3;
  static constexpr bool kOneSampleForm = true;

  // c[0] is left out: recipes using this apply a0 on the output side, so their memories hold
  // values without that gain.
  static double Feedback(double x, const double* c, const double* m) { return x + c[1] * m[0] + c[2] * m[1]; }
};

struct OneParam : ThreeCoefs {
  static constexpr int kParams = 1;
  // The driver calls Coefs only when an input differs from the stored value, and the coefficients
  // start at 0, so this start value decides whether the first read computes them.
  static constexpr float kInitial[kParams] = {kUnset};
};

struct TwoParams : ThreeCoefs {
  static constexpr int kParams = 2;
  static constexpr float kInitial[kParams] = {kUnset, kUnset};
};

// The Butterworth pair from C (1 / tan for the low-pass, tan for the
// high-pass) and the sign of b1.
inline void Butterworth(double C, double b1Sign, double* c) {
  // At w = π/2 either form of C is 1, giving a0 = 1 / (2 + √2) ≈ 0.2929, b1 = 0 and b2 ≈ −0.1716.
  // The low-pass gain at DC is then 4 a0 / (1 − b1 − b2) = 1.
  const double C2 = C * C;
  const double a0 = 1.0 / (1.0 + kSqrt2 * C + C2);
  c[0] = a0;
  c[1] = b1Sign * 2.0 * (1.0 - C2) * a0;
  c[2] = -(1.0 - kSqrt2 * C + C2) * a0;
}

struct LPF_Recipe : OneParam {
  static void Coefs(const Unit* unit, const float* p, double* c, bool) {
    Butterworth(1.0 / std::tan(AngleRps(unit, p[0]) * 0.5), -1.0, c);
  }
  static double Step(double x, const double* c, double* m) {
    const double y0 = Feedback(x, c, m);
    const double out = c[0] * (y0 + 2.0 * m[0] + m[1]);
    // The shift overwrites y1 and y2, so the output has to be formed before it.
    Sos_Shift(m, 0, y0);
    return out;
  }
};

struct HPF_Recipe : OneParam {
  static void Coefs(const Unit* unit, const float* p, double* c, bool) {
    Butterworth(std::tan(AngleRps(unit, p[0]) * 0.5), 1.0, c);
  }
  static double Step(double x, const double* c, double* m) {
    const double y0 = Feedback(x, c, m);
    // A constant input settles to equal y0, y1 and y2, and 1 − 2 + 1 = 0 removes it.
    const double out = c[0] * (y0 - 2.0 * m[0] + m[1]);
    Sos_Shift(m, 0, y0);
    return out;
  }
};

struct BPF_Recipe : TwoParams {
  static void Coefs(const Unit* unit, const float* p, double* c, bool) {
    const double w = AngleRps(unit, p[0]);
    // The bandwidth multiplies the centre angle, so it is relative to the frequency. With w = π/2
    // and p[1] = 1, C = 1 and D = 0, hence a0 = 0.5 and b1 = b2 = 0; y0 − y2 doubles a sine at the
    // centre, for a gain of 1.
    const double C = 1.0 / std::tan(static_cast<double>(p[1]) * w * 0.5);
    const double D = 2.0 * std::cos(w);
    const double a0 = 1.0 / (1.0 + C);
    c[0] = a0;
    c[1] = C * D * a0;
    c[2] = (1.0 - C) * a0;
  }
  static double Step(double x, const double* c, double* m) {
    const double y0 = Feedback(x, c, m);
    const double out = c[0] * (y0 - m[1]);
    Sos_Shift(m, 0, y0);
    return out;
  }
};

struct BRF_Recipe : TwoParams {
  static void Coefs(const Unit* unit, const float* p, double* c, bool) {
    const double w = AngleRps(unit, p[0]);
    const double C = std::tan(static_cast<double>(p[1]) * w * 0.5);
    const double D = 2.0 * std::cos(w);
    const double a0 = 1.0 / (1.0 + C);
    c[0] = a0;
    // b1 and b2 have the opposite sign to the one Feedback expects, so Step subtracts them.
    // Keeping −D a0 in this form lets the same value serve as the middle output term.
    c[1] = -D * a0;
    c[2] = (1.0 - C) * a0;
  }
  static double Step(double x, const double* c, double* m) {
    const double y0 = x - c[1] * m[0] - c[2] * m[1];
    const double out = c[0] * (y0 + m[1]) + c[1] * m[0];
    Sos_Shift(m, 0, y0);
    return out;
  }
};

// The resonant pair; a0 from (1 + C ∓ b1). The rq floor is the float 0.001f
// except in the low-pass's block form, which has always used the double. A
// NaN rq takes the floor.
template <bool HighPass>
struct ResonantRecipe : TwoParams {
  static void Coefs(const Unit* unit, const float* p, double* c, bool oneSample) {
    const double floor = (HighPass || oneSample) ? static_cast<double>(0.001f) : 0.001;
    const double rq = p[1];
    const double q = rq > floor ? rq : floor;
    const double w = AngleRps(unit, p[0]);
    const double D = std::tan(w * q * 0.5);
    const double C = (1.0 - D) / (1.0 + D);
    const double b1 = (1.0 + C) * std::cos(w);
    // Four times a0 equals the recursion's denominator at DC for the low-pass and at Nyquist for
    // the high-pass, so the gain there is 1. With w = π/2 and q = 1, D = 1, C = 0 and b1 = 0, so
    // a0 = 0.25.
    c[0] = HighPass ? (1.0 + C + b1) * 0.25 : (1.0 + C - b1) * 0.25;
    c[1] = b1;
    c[2] = -C;
  }
  static double Step(double x, const double* c, double* m) {
    // Here a0 scales the input before the recursion, so the memories already contain the gain and
    // Feedback cannot be used.
    const double y0 = c[0] * x + c[1] * m[0] + c[2] * m[1];
    const double out = HighPass ? y0 - 2.0 * m[0] + m[1] : y0 + 2.0 * m[0] + m[1];
    Sos_Shift(m, 0, y0);
    return out;
  }
};

struct MidEQ_Recipe : ThreeCoefs {
  static constexpr int kParams = 3;
  static constexpr float kInitial[kParams] = {kUnset, kUnset, kUnset};
  // With this false, output 0 is made with zero coefficients, for which Step returns x unchanged.
  static constexpr bool kOneSampleForm = false;

  static void Coefs(const Unit* unit, const float* p, double* c, bool) {
    // The gain is made in single precision.
    const float g = std::pow(10.f, p[2] * 0.05f) - 1.f;
    const double w = AngleRps(unit, p[0]);
    const double C = 1.0 / std::tan(static_cast<double>(p[1]) * w * 0.5);
    const double D = 2.0 * std::cos(w);
    // The filter adds a scaled band-pass to the input: 0 dB gives g = 0 and leaves x alone, while
    // 20 dB gives g = 9 and a centre gain of 1 + 9 = 10.
    c[0] = static_cast<double>(g) / (1.0 + C);
    c[1] = C * D / (1.0 + C);
    c[2] = (1.0 - C) / (1.0 + C);
  }
  static double Step(double x, const double* c, double* m) {
    const double y0 = Feedback(x, c, m);
    const double out = x + c[0] * (y0 - m[1]);
    Sos_Shift(m, 0, y0);
    return out;
  }
};

}  // namespace

void LPF_Ctor(Unit* unit) { Sos_Ctor<LPF_Recipe>(unit); }
void HPF_Ctor(Unit* unit) { Sos_Ctor<HPF_Recipe>(unit); }
void BPF_Ctor(Unit* unit) { Sos_Ctor<BPF_Recipe>(unit); }
void BRF_Ctor(Unit* unit) { Sos_Ctor<BRF_Recipe>(unit); }
void RLPF_Ctor(Unit* unit) { Sos_Ctor<ResonantRecipe<false>>(unit); }
void RHPF_Ctor(Unit* unit) { Sos_Ctor<ResonantRecipe<true>>(unit); }
void MidEQ_Ctor(Unit* unit) { Sos_Ctor<MidEQ_Recipe>(unit); }

}  // namespace orvane::filter
