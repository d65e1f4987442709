#include "ugens/filter/resonator_units.h"

#include <cmath>

#include "ugens/filter/second_order_driver.h"

namespace orvane::filter {

namespace {

// A resonator's feedback pair for pole radius R at angle w:
// b1 = 2R × (2R cos w / (1 + R²)), b2 = −R².
inline void ResonatorPoles(double R, double w, double* b1, double* b2) {
  const double twoR = 2.0 * R;
  const double R2 = R * R;
  *b1 = twoR * (twoR * std::cos(w) / (1.0 + R2));
  *b2 = -R2;
}

// The sections on a radius input: the products 2·radius and radius² are
// made in single precision, then widened. Sign +1 gives poles, −1 zeros.
inline void RadiusPair(const Unit* unit, const float* p, double sign, double* c) {
  const float radius = p[1];
  const float twoRadius = 2.f * radius;
  const float radius2 = radius * radius;
  const double cosw = std::cos(AngleRps(unit, p[0]));
  c[0] = sign * (static_cast<double>(twoRadius) * cosw);
  c[1] = -sign * static_cast<double>(radius2);
}

// No one-sample form: output 0 comes from the block form under the rate
// override, with the zero coefficients.
struct Grouped {
  static constexpr bool kOneSampleForm = false;
  static constexpr int kParams = 2;
};

// Resonz: R from the relative bandwidth; {a0, b1, b2}.
struct Resonz_Recipe : Grouped {
  static constexpr int kCoefs = 3;
  static constexpr int kMems = 2;
  static constexpr uint32_t kZapMask = 3;
  static constexpr float kInitial[kParams] = {kUnset, 0.f};

  static void Coefs(const Unit* unit, const float* p, double* c, bool) {
    const double w = AngleRps(unit, p[0]);
    const double R = 1.0 - static_cast<double>(p[1]) * w * 0.5;
    ResonatorPoles(R, w, &c[1], &c[2]);
    c[0] = (1.0 - R * R) * 0.5;
  }
  static double Step(double x, const double* c, double* m) {
    const double y0 = x + c[1] * m[0] + c[2] * m[1];
    const double out = c[0] * (y0 - m[1]);
    Sos_Shift(m, 0, y0);
    return out;
  }
};

// Ringz: R from the 60 dB ring time; {b1, b2}.
struct Ringz_Recipe : Grouped {
  static constexpr int kCoefs = 2;
  static constexpr int kMems = 2;
  static constexpr uint32_t kZapMask = 3;
  static constexpr float kInitial[kParams] = {kUnset, 0.f};

  static void Coefs(const Unit* unit, const float* p, double* c, bool) {
    ResonatorPoles(DecayCoef(unit, p[1]), AngleRps(unit, p[0]), &c[0], &c[1]);
  }
  static double Step(double x, const double* c, double* m) {
    const double y0 = x + c[0] * m[0] + c[1] * m[1];
    const double out = (y0 - m[1]) * 0.5;
    Sos_Shift(m, 0, y0);
    return out;
  }
};

// Formlet: inputs frequency, attack time, decay time; a decay resonator
// minus an attack resonator. Its memories are stored as they are.
struct Formlet_Recipe {
  static constexpr bool kOneSampleForm = true;
  static constexpr int kParams = 3;
  static constexpr int kCoefs = 4;
  static constexpr int kMems = 4;
  static constexpr uint32_t kZapMask = 0;
  static constexpr float kInitial[kParams] = {kUnset, kUnset, kUnset};

  static void Coefs(const Unit* unit, const float* p, double* c, bool) {
    const double w = AngleRps(unit, p[0]);
    ResonatorPoles(DecayCoef(unit, p[2]), w, &c[0], &c[1]);
    ResonatorPoles(DecayCoef(unit, p[1]), w, &c[2], &c[3]);
  }
  static double Step(double x, const double* c, double* m) {
    const double yd = x + c[0] * m[0] + c[1] * m[1];
    const double ya = x + c[2] * m[2] + c[3] * m[3];
    const double out = ((yd - m[1]) - (ya - m[3])) * 0.25;
    Sos_Shift(m, 0, yd);
    Sos_Shift(m, 2, ya);
    return out;
  }
};

struct TwoPole_Recipe : Grouped {
  static constexpr int kCoefs = 2;
  static constexpr int kMems = 2;
  static constexpr uint32_t kZapMask = 3;
  static constexpr float kInitial[kParams] = {kUnset, kUnset};

  static void Coefs(const Unit* unit, const float* p, double* c, bool) { RadiusPair(unit, p, 1.0, c); }
  static double Step(double x, const double* c, double* m) {
    const double y0 = x + c[0] * m[0] + c[1] * m[1];
    Sos_Shift(m, 0, y0);
    return y0;
  }
};

// TwoZero: memories x1, x2, stored as they are.
struct TwoZero_Recipe : Grouped {
  static constexpr int kCoefs = 2;
  static constexpr int kMems = 2;
  static constexpr uint32_t kZapMask = 0;
  static constexpr float kInitial[kParams] = {kUnset, kUnset};

  static void Coefs(const Unit* unit, const float* p, double* c, bool) { RadiusPair(unit, p, -1.0, c); }
  static double Step(double x, const double* c, double* m) {
    const double out = x + c[0] * m[0] + c[1] * m[1];
    Sos_Shift(m, 0, x);
    return out;
  }
};

// APF: memories y1, y2 (zapped), x1, x2 (stored as they are).
struct APF_Recipe : Grouped {
  static constexpr int kCoefs = 2;
  static constexpr int kMems = 4;
  static constexpr uint32_t kZapMask = 3;
  static constexpr float kInitial[kParams] = {kUnset, kUnset};

  static void Coefs(const Unit* unit, const float* p, double* c, bool) { RadiusPair(unit, p, 1.0, c); }
  static double Step(double x, const double* c, double* m) {
    const double y0 = x + c[0] * (m[0] - m[2]) + c[1] * (m[1] - m[3]);
    Sos_Shift(m, 0, y0);
    Sos_Shift(m, 2, x);
    return y0;
  }
};

}  // namespace

void Resonz_Ctor(Unit* unit) { Sos_Ctor<Resonz_Recipe>(unit); }
void Ringz_Ctor(Unit* unit) { Sos_Ctor<Ringz_Recipe>(unit); }
void Formlet_Ctor(Unit* unit) { Sos_Ctor<Formlet_Recipe>(unit); }
void TwoPole_Ctor(Unit* unit) { Sos_Ctor<TwoPole_Recipe>(unit); }
void TwoZero_Ctor(Unit* unit) { Sos_Ctor<TwoZero_Recipe>(unit); }
void APF_Ctor(Unit* unit) { Sos_Ctor<APF_Recipe>(unit); }

}  // namespace orvane::filter
