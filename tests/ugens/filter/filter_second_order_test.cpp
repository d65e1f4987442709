// The second-order filters ("LPF" .. "MidEQ", "Resonz" .. "APF", the
// cookbook biquads) against their difference equations, written here in
// double precision from the coefficient tables: constant parameters over a
// table of ordinary and hostile values, parameter changes moved across the
// block in three-sample groups, recovery after NaN parameters, and the
// biquads' audio-rate parameters read once per group.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "server/unit_registry.h"
#include "ugens/filter_render.h"

namespace orvane {
namespace {

using test::ExpectMatches;
using test::FilterHarness;
using test::FilterSpec;
using test::ParamChange;
using test::Rate;
using test::RefZap;
using test::SameAsReference;
using test::Source;
using test::TestLineValue;
using test::TestWaveValue;

using ::orvane::test::kLn001;
using ::orvane::test::kNaN;
constexpr double kTwoPi = 6.283185307179586;

// ---------------------------------------------------------------------------
// The equations

using Coefs = std::vector<double>;
using Mems = std::vector<double>;

// How output sample 0 is made: a one-sample form with freshly computed
// coefficients; the block form for one sample with the zero coefficients;
// or (biquads) coefficients computed before that one sample.
enum class First { kOneSampleForm, kZeroCoefs, kPrecomputed };

struct Equation {
  int mems;
  uint32_t zapMask;  // memories zapped at the end of a block
  First first;
  std::vector<float> initial;  // stored parameters before the first call
  std::function<Coefs(const std::vector<float>& p, const RateInfo& r, bool oneSample)> coefs;
  std::function<double(double x, const Coefs& c, Mems& m)> step;
};

double Decay(float t, const RateInfo& r) { return t == 0.f ? 0.0 : std::exp(kLn001 / (double(t) * r.mSampleRate)); }
double Rps(float f, const RateInfo& r) { return double(f) * r.mRadiansPerSample; }

// y0 = x + b1 y1 + b2 y2 with c = {.., b1, b2} at c[i], c[i + 1].
double Fb(double x, double b1, double b2, const Mems& m) { return x + b1 * m[0] + b2 * m[1]; }
double Shift(Mems& m, double y0, double out) {
  m[1] = m[0];
  m[0] = y0;
  return out;
}

Coefs Resonator(double R, double w) { return {2 * R * (2 * R * std::cos(w) / (1 + R * R)), -(R * R)}; }

// The cookbook quantities.
struct Cook {
  double w0, cs, sn;
  Cook(float f, const RateInfo& r) : w0(double(f) * kTwoPi * r.mSampleDur), cs(std::cos(w0)), sn(std::sin(w0)) {}
};
double BiquadStep(double x, const Coefs& c, Mems& m) {
  const double y0 = x + c[3] * m[0] + c[4] * m[1];
  return Shift(m, y0, c[0] * y0 + c[1] * m[0] + c[2] * m[1]);
}
// The five units normalised by r = 1 / (1 + α): {a0 r, a1 r, a2 r, 2 cs r, −(1 − α) r}.
Coefs RqFamily(const Cook& k, double alpha, double a0, double a1, double a2) {
  const double r = 1 / (1 + alpha);
  return {a0 * r, a1 * r, a2 * r, 2 * k.cs * r, -(1 - alpha) * r};
}

const std::map<std::string, Equation>& Equations() {
  static const std::map<std::string, Equation> table = [] {
    std::map<std::string, Equation> e;
    const double sqrt2 = 1.4142135381698608;
    const float u = kNaN;
    const First one = First::kOneSampleForm, zero = First::kZeroCoefs, pre = First::kPrecomputed;
    e["LPF"] = {2,
                3,
                one,
                {u},
                [=](auto& p, auto& r, bool) {
                  const double C = 1 / std::tan(Rps(p[0], r) * 0.5);
                  const double a0 = 1 / (1 + sqrt2 * C + C * C);
                  return Coefs{a0, -2 * (1 - C * C) * a0, -(1 - sqrt2 * C + C * C) * a0};
                },
                [](double x, auto& c, auto& m) {
                  const double y0 = Fb(x, c[1], c[2], m);
                  return Shift(m, y0, c[0] * (y0 + 2 * m[0] + m[1]));
                }};
    e["HPF"] = {2,
                3,
                one,
                {u},
                [=](auto& p, auto& r, bool) {
                  const double C = std::tan(Rps(p[0], r) * 0.5);
                  const double a0 = 1 / (1 + sqrt2 * C + C * C);
                  return Coefs{a0, 2 * (1 - C * C) * a0, -(1 - sqrt2 * C + C * C) * a0};
                },
                [](double x, auto& c, auto& m) {
                  const double y0 = Fb(x, c[1], c[2], m);
                  return Shift(m, y0, c[0] * (y0 - 2 * m[0] + m[1]));
                }};
    e["BPF"] = {2,
                3,
                one,
                {u, u},
                [](auto& p, auto& r, bool) {
                  const double w = Rps(p[0], r);
                  const double C = 1 / std::tan(double(p[1]) * w * 0.5), D = 2 * std::cos(w), a0 = 1 / (1 + C);
                  return Coefs{a0, C * D * a0, (1 - C) * a0};
                },
                [](double x, auto& c, auto& m) {
                  const double y0 = Fb(x, c[1], c[2], m);
                  return Shift(m, y0, c[0] * (y0 - m[1]));
                }};
    e["BRF"] = {2,
                3,
                one,
                {u, u},
                [](auto& p, auto& r, bool) {
                  const double w = Rps(p[0], r);
                  const double C = std::tan(double(p[1]) * w * 0.5), D = 2 * std::cos(w), a0 = 1 / (1 + C);
                  return Coefs{a0, -D * a0, (1 - C) * a0};
                },
                [](double x, auto& c, auto& m) {
                  const double y0 = x - c[1] * m[0] - c[2] * m[1];
                  return Shift(m, y0, c[0] * (y0 + m[1]) + c[1] * m[0]);
                }};
    for (const bool high : {false, true}) {
      e[high ? "RHPF" : "RLPF"] = {2,
                                   3,
                                   one,
                                   {u, u},
                                   [high](auto& p, auto& r, bool oneSample) {
                                     // The floor: 0.001f, but the double 0.001 in the low-pass's block form.
                                     const double floor = (high || oneSample) ? double(0.001f) : 0.001;
                                     const double q = double(p[1]) > floor ? double(p[1]) : floor;
                                     const double w = Rps(p[0], r);
                                     const double D = std::tan(w * q * 0.5), C = (1 - D) / (1 + D),
                                                  b1 = (1 + C) * std::cos(w);
                                     return Coefs{(1 + C + (high ? b1 : -b1)) * 0.25, b1, -C};
                                   },
                                   [high](double x, auto& c, auto& m) {
                                     const double y0 = c[0] * x + c[1] * m[0] + c[2] * m[1];
                                     return Shift(m, y0, y0 + (high ? -2 : 2) * m[0] + m[1]);
                                   }};
    }
    e["MidEQ"] = {2,
                  3,
                  zero,
                  {u, u, u},
                  [](auto& p, auto& r, bool) {
                    const float g = std::pow(10.f, p[2] * 0.05f) - 1.f;
                    const double w = Rps(p[0], r);
                    const double C = 1 / std::tan(double(p[1]) * w * 0.5), D = 2 * std::cos(w);
                    return Coefs{g / (1 + C), C * D / (1 + C), (1 - C) / (1 + C)};
                  },
                  [](double x, auto& c, auto& m) {
                    const double y0 = Fb(x, c[1], c[2], m);
                    return Shift(m, y0, x + c[0] * (y0 - m[1]));
                  }};
    e["Resonz"] = {2,
                   3,
                   zero,
                   {u, 0.f},
                   [](auto& p, auto& r, bool) {
                     const double w = Rps(p[0], r), R = 1 - double(p[1]) * w * 0.5;
                     const Coefs b = Resonator(R, w);
                     return Coefs{(1 - R * R) * 0.5, b[0], b[1]};
                   },
                   [](double x, auto& c, auto& m) {
                     const double y0 = Fb(x, c[1], c[2], m);
                     return Shift(m, y0, c[0] * (y0 - m[1]));
                   }};
    e["Ringz"] = {2,
                  3,
                  zero,
                  {u, 0.f},
                  [](auto& p, auto& r, bool) { return Resonator(Decay(p[1], r), Rps(p[0], r)); },
                  [](double x, auto& c, auto& m) {
                    const double y0 = Fb(x, c[0], c[1], m);
                    return Shift(m, y0, (y0 - m[1]) * 0.5);
                  }};
    // Formlet's inputs: frequency, attack, decay. Memories yd1, yd2, ya1, ya2.
    e["Formlet"] = {4,
                    0,
                    one,
                    {u, u, u},
                    [](auto& p, auto& r, bool) {
                      const double w = Rps(p[0], r);
                      const Coefs d = Resonator(Decay(p[2], r), w), a = Resonator(Decay(p[1], r), w);
                      return Coefs{d[0], d[1], a[0], a[1]};
                    },
                    [](double x, auto& c, auto& m) {
                      const double yd = x + c[0] * m[0] + c[1] * m[1];
                      const double ya = x + c[2] * m[2] + c[3] * m[3];
                      const double out = ((yd - m[1]) - (ya - m[3])) * 0.25;
                      m = {yd, m[0], ya, m[2]};
                      return out;
                    }};
    // The radius products are made in single precision.
    e["TwoPole"] = {2,
                    3,
                    zero,
                    {u, u},
                    [](auto& p, auto& r, bool) {
                      return Coefs{double(2.f * p[1]) * std::cos(Rps(p[0], r)), -double(p[1] * p[1])};
                    },
                    [](double x, auto& c, auto& m) {
                      const double y0 = Fb(x, c[0], c[1], m);
                      return Shift(m, y0, y0);
                    }};
    e["TwoZero"] = {2,
                    0,
                    zero,
                    {u, u},
                    [](auto& p, auto& r, bool) {
                      return Coefs{-double(2.f * p[1]) * std::cos(Rps(p[0], r)), double(p[1] * p[1])};
                    },
                    [](double x, auto& c, auto& m) { return Shift(m, x, x + c[0] * m[0] + c[1] * m[1]); }};
    // APF's memories: y1, y2 (zapped), x1, x2.
    e["APF"] = {4,
                3,
                zero,
                {u, u},
                [](auto& p, auto& r, bool) {
                  return Coefs{double(2.f * p[1]) * std::cos(Rps(p[0], r)), -double(p[1] * p[1])};
                },
                [](double x, auto& c, auto& m) {
                  const double y0 = x + c[0] * (m[0] - m[2]) + c[1] * (m[1] - m[3]);
                  m = {y0, m[0], x, m[2]};
                  return y0;
                }};
    // Cookbook: c = {a0, a1, a2, b1, b2}.
    auto rq = [](const Cook& k, float q) { return k.sn * 0.5 * double(q); };
    auto octaves = [](const Cook& k, float bw) {
      return k.sn * std::sinh(0.34657359027997 * double(bw) * k.w0 / k.sn);
    };
    e["BLowPass"] = {2,
                     3,
                     pre,
                     {},
                     [=](auto& p, auto& r, bool) {
                       const Cook k(p[0], r);
                       return RqFamily(k, rq(k, p[1]), (1 - k.cs) * 0.5, 1 - k.cs, (1 - k.cs) * 0.5);
                     },
                     BiquadStep};
    e["BHiPass"] = {2,
                    3,
                    pre,
                    {},
                    [=](auto& p, auto& r, bool) {
                      const Cook k(p[0], r);
                      return RqFamily(k, rq(k, p[1]), (1 + k.cs) * 0.5, -(1 + k.cs), (1 + k.cs) * 0.5);
                    },
                    BiquadStep};
    e["BBandPass"] = {2,
                      3,
                      pre,
                      {},
                      [=](auto& p, auto& r, bool) {
                        const Cook k(p[0], r);
                        const double a = octaves(k, p[1]);
                        return RqFamily(k, a, a, 0, -a);
                      },
                      BiquadStep};
    e["BBandStop"] = {2,
                      3,
                      pre,
                      {},
                      [=](auto& p, auto& r, bool) {
                        const Cook k(p[0], r);
                        return RqFamily(k, octaves(k, p[1]), 1, -2 * k.cs, 1);
                      },
                      BiquadStep};
    e["BAllPass"] = {2,
                     3,
                     pre,
                     {},
                     [=](auto& p, auto& r, bool) {
                       const Cook k(p[0], r);
                       const double a = rq(k, p[1]);
                       Coefs c = RqFamily(k, a, 1 - a, -2 * k.cs, 0);
                       c[2] = 1;  // (1 + α) r
                       return c;
                     },
                     BiquadStep};
    e["BPeakEQ"] = {2,
                    3,
                    pre,
                    {},
                    [=](auto& p, auto& r, bool) {
                      const Cook k(p[0], r);
                      const double a = rq(k, p[1]), A = std::pow(10.0, double(p[2]) * 0.025);
                      const double n = 1 / (1 + a / A);
                      return Coefs{(1 + a * A) * n, -2 * k.cs * n, (1 - a * A) * n, 2 * k.cs * n, -(1 - a / A) * n};
                    },
                    BiquadStep};
    for (const bool high : {false, true}) {
      e[high ? "BHiShelf" : "BLowShelf"] = {
          2,
          3,
          pre,
          {},
          [high](auto& p, auto& r, bool) {
            const Cook k(p[0], r);
            const double A = std::pow(10.0, double(p[2]) * 0.025);
            const double alpha = k.sn * 0.5 * std::sqrt((1 / A + A) * (double(p[1]) - 1) + 2);
            const double S2 = 2 * std::sqrt(A) * alpha;
            // The high shelf is the low shelf with cs negated and a1, b1 negated.
            const double cs = high ? -k.cs : k.cs, s = high ? -1 : 1;
            const double n = 1 / ((A + 1) + (A - 1) * cs + S2);
            return Coefs{A * ((A + 1) - (A - 1) * cs + S2) * n, s * 2 * A * ((A - 1) - (A + 1) * cs) * n,
                         A * ((A + 1) - (A - 1) * cs - S2) * n, s * 2 * ((A - 1) + (A + 1) * cs) * n,
                         -((A + 1) + (A - 1) * cs - S2) * n};
          },
          BiquadStep};
    }
    return e;
  }();
  return table;
}

// ---------------------------------------------------------------------------
// The reference run: the constructor's first sample, then blocks of the rate
// record's groups and remainder, coefficients moved per group after a change
// and stored exactly, memories zapped at the end of every block.

struct Reference {
  const Equation& eq;
  const RateInfo& rate;
  std::vector<float> stored;
  Coefs c;
  Mems m;

  Reference(const Equation& e, const RateInfo& r, const std::vector<float>& initialParams)
      : eq(e), rate(r), stored(e.initial), c(5, 0.0), m(static_cast<size_t>(e.mems), 0.0) {
    if (e.first == First::kPrecomputed) {
      stored = initialParams;
      c = eq.coefs(initialParams, rate, false);
    }
  }

  bool Changed(const std::vector<float>& p) const {
    for (size_t i = 0; i < p.size(); ++i)
      if (p[i] != stored[i]) return true;
    return false;
  }
  void Zap() {
    for (size_t k = 0; k < m.size(); ++k)
      if (eq.zapMask >> k & 1u) m[k] = RefZap(m[k]);
  }

  // The block form over `xs`, grouped as `loops` groups then the rest.
  void Block(const std::vector<float>& p, const std::vector<double>& xs, int32_t loops, std::vector<double>* out) {
    const bool changed = Changed(p);
    Coefs run = c, d(c.size(), 0.0);
    if (changed) {
      const Coefs c1 = eq.coefs(p, rate, false);
      for (size_t k = 0; k < c1.size(); ++k) d[k] = (c1[k] - c[k]) * rate.mFilterSlope;
      c = c1;
      stored = p;
    }
    for (size_t j = 0; j < xs.size(); ++j) {
      out->push_back(eq.step(xs[j], run, m));
      if (changed && j % 3 == 2 && static_cast<int32_t>(j / 3) < loops)
        for (size_t k = 0; k < d.size(); ++k) run[k] += d[k];
    }
    Zap();
  }

  double One(const std::vector<float>& p, double x) {
    if (Changed(p)) {
      c = eq.coefs(p, rate, true);
      stored = p;
    }
    const double y = eq.step(x, c, m);
    Zap();
    return y;
  }
};

// The unit's expected output for the case's source, the parameters in force
// at each block (changes apply from their block on).
std::vector<double> Expected(const std::string& unit, const FilterSpec& s, const RateInfo& rate, int samples,
                             const std::vector<ParamChange>& changes = {}) {
  const Equation& eq = Equations().at(unit);
  Reference ref(eq, rate, s.params);
  const int32_t bs = rate.mBlockLength;
  std::vector<double> out, discard;
  const double x0 = test::SourceValue(s, 0);
  if (eq.first == First::kOneSampleForm)
    ref.One(s.params, x0);
  else
    ref.Block(s.params, {x0}, 0, &discard);
  std::vector<float> p = s.params;
  for (int32_t b = 0; static_cast<int>(out.size()) < samples; ++b) {
    for (const ParamChange& c : changes)
      if (c.block == b) p[static_cast<size_t>(std::stoi(c.name.substr(1)))] = c.value;
    std::vector<double> xs;
    for (int32_t j = 0; j < bs; ++j) xs.push_back(test::SourceValue(s, static_cast<uint32_t>(b * bs + j)));
    if (eq.first == First::kOneSampleForm && bs == 1)
      out.push_back(ref.One(p, xs[0]));
    else
      ref.Block(p, xs, rate.mFilterLoops, &out);
  }
  out.resize(static_cast<size_t>(samples));
  return out;
}

std::string Describe(const FilterSpec& s, int32_t bs) {
  std::string d = s.unit + "(";
  for (float p : s.params) d += std::to_string(p) + " ";
  return d + std::string(") at block size ").append(std::to_string(bs));
}

// ---------------------------------------------------------------------------

TEST(SecondOrderFilters, FollowTheirDifferenceEquations) {
  // Frequency 0 and above Nyquist, widths of 0 and below, NaN: the formulas
  // run on (no unit refuses a value); blown-up memories are zapped at the
  // end of each block.
  const float nan = kNaN;
  const std::vector<std::pair<std::string, std::vector<std::vector<float>>>> rows = {
      {"LPF", {{1000}, {0}, {30000}, {-500}, {nan}}},
      {"HPF", {{1000}, {0}, {30000}}},
      {"BPF", {{1000, 0.5f}, {1000, 0}, {1000, -0.2f}, {0, 0.5f}, {30000, 0.3f}}},
      {"BRF", {{1000, 0.5f}, {1000, 0}, {30000, 0.3f}}},
      {"RLPF", {{1000, 0.2f}, {1000, 0}, {1000, -1}, {1000, nan}, {1000, 0.0005f}, {30000, 0.5f}, {0, 0.5f}}},
      {"RHPF", {{1000, 0.2f}, {1000, 0}, {1000, -1}, {1000, 0.0005f}, {30000, 0.5f}}},
      {"MidEQ", {{1000, 0.5f, 6}, {1000, 0.5f, -12}, {1000, 0, 6}, {nan, 0.5f, 6}}},
      {"Resonz", {{1000, 0.1f}, {0, 0.1f}, {30000, 0.1f}, {1000, -1}}},
      {"Ringz", {{1000, 0.05f}, {1000, 0}, {1000, -0.05f}, {nan, 0.1f}}},
      {"Formlet", {{1000, 0.01f, 0.1f}, {1000, 0.05f, 0.05f}, {1000, 0, 0}, {1000, nan, 0.1f}}},
      {"TwoPole", {{1000, 0.95f}, {1000, 1.01f}, {0, 0.5f}, {30000, 0.9f}}},
      {"TwoZero", {{1000, 1}, {30000, 0.5f}, {nan, 1}}},
      // APF's recursion acts on y − x, which is 0 from rest: it follows its
      // input until a memory is zapped apart from its input's.
      {"APF", {{1000, 0.9f}, {nan, 0.9f}, {1000, 1.5f}}},
      {"BLowPass", {{1000, 0.7f}, {0, 0.7f}, {30000, 0.7f}, {1000, 0}, {1000, -0.5f}}},
      {"BHiPass", {{1000, 0.7f}, {1000, nan}}},
      {"BBandPass", {{1000, 1}, {0, 1}, {1000, 0}}},
      {"BBandStop", {{1000, 1}, {30000, 2}}},
      {"BPeakEQ", {{1000, 1, 6}, {1000, 1, -40}, {0, 1, 6}}},
      {"BAllPass", {{1000, 1}, {1000, -3}}},
      {"BLowShelf", {{200, 1, 6}, {200, 3, 12}, {200, -5, 6}}},
      {"BHiShelf", {{5000, 1, -6}, {5000, 0.5f, 18}}},
  };
  for (const int32_t bs : {64, 10}) {
    const RateInfo rate = test::AudioRateOf(bs);
    for (const auto& [unit, sets] : rows) {
      for (const std::vector<float>& params : sets) {
        FilterSpec s{unit, params};
        const std::vector<float> got = test::RenderFilter(bs, s, 640);
        ExpectMatches(got, Expected(unit, s, rate, 640), Describe(s, bs));
      }
    }
  }
}

TEST(SecondOrderFilters, AChangedParameterMovesTheCoefficientsGroupByGroup) {
  // "n_set" before block 3. At 64 the coefficients move in 21 group steps
  // and the remainder sample runs with the values reached; at block lengths
  // without groups (1 and 2) the block form runs the old coefficients and the
  // new ones apply from the next block.
  const std::vector<FilterSpec> specs = {
      {"LPF", {500}},
      {"RLPF", {500, 0.3f}},
      {"MidEQ", {500, 0.5f, 6}},
      {"Resonz", {500, 0.2f}},
      {"Formlet", {500, 0.01f, 0.05f}},
      {"Ringz", {500, 0.05f}},
      {"BLowPass", {500, 0.7f}},
      {"BLowShelf", {500, 1, 6}},
  };
  const std::vector<ParamChange> change = {{3, "p0", 3000.f}};
  for (const int32_t bs : {64, 10, 2, 1}) {
    const RateInfo rate = test::AudioRateOf(bs);
    for (const FilterSpec& s : specs) {
      const int samples = 8 * std::max(bs, 16);
      const std::vector<float> got = test::RenderFilter(bs, s, samples, change);
      ExpectMatches(got, Expected(s.unit, s, rate, samples, change), Describe(s, bs));
      const bool oneSampleForm = bs == 1 && Equations().at(s.unit).first == First::kOneSampleForm;
      if (rate.mFilterLoops > 0 || oneSampleForm) continue;
      // The change block itself is the unchanged filter's.
      const std::vector<float> unchanged = test::RenderFilter(bs, s, samples);
      for (int32_t j = 0; j < bs; ++j) ASSERT_EQ(got[3 * bs + j], unchanged[3 * bs + j]) << Describe(s, bs);
      ASSERT_NE(got[4 * bs + bs - 1], unchanged[4 * bs + bs - 1]) << Describe(s, bs);
    }
  }
}

TEST(SecondOrderFilters, RecoverWhenTheirParametersBecomeValidAgain) {
  // NaN (or a frequency of 0, which gives infinite coefficients) fills the
  // memories with NaN; they are stored as 0, so once the parameters are
  // valid the filter runs on from rest.
  const std::vector<std::pair<FilterSpec, ParamChange>> cases = {
      {{"LPF", {kNaN}}, {4, "p0", 1000.f}},        {{"LPF", {0}}, {4, "p0", 1000.f}},
      {{"RHPF", {kNaN, 0.3f}}, {4, "p0", 1000.f}}, {{"Resonz", {kNaN, 0.1f}}, {4, "p0", 1000.f}},
      {{"BBandPass", {0, 1}}, {4, "p0", 1000.f}},  {{"BPeakEQ", {1000, 1, kNaN}}, {4, "p2", 6.f}},
  };
  const RateInfo rate = test::AudioRateOf(64);
  for (const auto& [spec, change] : cases) {
    const std::vector<float> got = test::RenderFilter(64, spec, 64 * 10, {change});
    ExpectMatches(got, Expected(spec.unit, spec, rate, 64 * 10, {change}), Describe(spec, 64));
    ASSERT_TRUE(std::isnan(got[64])) << spec.unit << ": the invalid parameters did reach the output";
    // The change block still ramps from the invalid coefficients; the next
    // block is clean.
    for (size_t s = 64 * 5; s < got.size(); ++s) ASSERT_TRUE(std::isfinite(got[s])) << spec.unit << " sample " << s;
  }
}

// ---------------------------------------------------------------------------
// Audio-rate biquad parameters

TEST(BiquadFilters, AudioRateParametersAreReadAtEachGroupsFirstSample) {
  struct Line {
    float start, slope;
  };
  // Frequency, rq and gain each sweep; the remainder samples of a block keep
  // the last group's coefficients, and a value met only there is picked up
  // by the next block's first group.
  const std::vector<Line> lines = {{500.f, 7.f}, {0.5f, 0.001f}, {-12.f, 0.05f}};
  for (const int32_t bs : {64, 10, 1}) {
    FilterHarness f(bs);
    test::SynthDefBuilder d("sweep");
    const int wave = d.addUnit("TestWave", Rate::Audio, {}, 1);
    std::vector<test::SynthDefInput> inputs{d.output(wave)};
    for (const Line& l : lines)
      inputs.push_back(d.output(d.addUnit("TestLine", Rate::Audio, {d.constant(l.start), d.constant(l.slope)}, 1)));
    d.addUnit("BPeakEQ", Rate::Audio, inputs, 1);
    ASSERT_TRUE(f.h.AddDef(d));
    ASSERT_EQ(f.h.NewSynth("sweep", 1000), 0);
    Graph* g = f.h.Synth(1000);
    Unit* unit = g->mUnits[g->mNumUnits - 1];
    const std::vector<float> got = f.Collect(unit, 640);

    const RateInfo& rate = f.h.world()->mAudioRate;
    const Equation& eq = Equations().at("BPeakEQ");
    auto params = [&](uint32_t s) {
      std::vector<float> p;
      for (const Line& l : lines) p.push_back(TestLineValue(l.start, l.slope, s));
      return p;
    };
    // Constructor: coefficients from sample 0's values, which the first-sample
    // call (control form, parameters unchanged) uses.
    std::vector<float> stored = params(0);
    Coefs c = eq.coefs(stored, rate, false);
    Mems m(2, 0.0);
    eq.step(TestWaveValue(0), c, m);
    m = {RefZap(m[0]), RefZap(m[1])};
    const int32_t loops = rate.mFilterLoops;
    Coefs next = c;
    for (int32_t s = 0; s < 640; ++s) {
      const int32_t j = s % bs;
      if (loops == 0 && j == 0) {
        // Without groups the control form reads each block's first sample;
        // new coefficients apply from the next block.
        const std::vector<float> p = params(static_cast<uint32_t>(s));
        if (p != stored) {
          next = eq.coefs(p, rate, false);
          stored = p;
        }
      } else if (j % 3 == 0 && j / 3 < loops) {
        const std::vector<float> p = params(static_cast<uint32_t>(s));
        if (p != stored) {
          c = eq.coefs(p, rate, false);
          stored = p;
        }
      }
      const double y = eq.step(TestWaveValue(static_cast<uint32_t>(s)), c, m);
      ASSERT_TRUE(SameAsReference(got[static_cast<size_t>(s)], y)) << "block size " << bs << " sample " << s;
      if (j == bs - 1) {
        m = {RefZap(m[0]), RefZap(m[1])};
        if (loops == 0) c = next;
      }
    }
  }
}

}  // namespace
}  // namespace orvane
