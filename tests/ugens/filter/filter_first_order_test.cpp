// One-pole, direct-coefficient, leaky and decay sections and the
// parameterless averages, delays and slew against their difference
// equations, written here in double precision from the rules (ramps per
// sample or per group, stored values, zapped memories), at several block
// sizes and with a parameter changed mid-run; and the cases known without
// the formulas (the sign forms of OnePole, the first output samples, Flip's
// alternation, Slew's crossed limits).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "ugens/filter/one_pole_units.h"
#include "ugens/filter_render.h"

namespace orvane {
namespace {

using test::ExpectMatches;
using test::FilterHarness;
using test::FilterSpec;
using test::ParamChange;
using test::ParamsAt;
using test::Rate;
using test::RefDecay;
using test::RefZap;
using test::Source;

using ::orvane::test::kInf;
using ::orvane::test::kNaN;

// ---------------------------------------------------------------------------
// The equations

// A reference: what the constructor leaves with the first input sample, then
// one block at a time with the parameters of that block.
struct Model {
  RateInfo rate;
  explicit Model(const RateInfo& r) : rate(r) {}
  virtual ~Model() = default;
  virtual void Start(double x0, const std::vector<float>& p) = 0;
  virtual void Block(const std::vector<double>& xs, const std::vector<float>& p, std::vector<double>* out) = 0;
  bool oneSample() const { return rate.mBlockLength == 1; }
};

// How the parameters reach the unit.
enum class Params { kControl, kConstant, kAudio };

// OnePole (memory = output, zapped) and OneZero (memory = input, as it is).
struct SignedModel : Model {
  bool zero;
  Params params;
  double b = 0, m = 0;
  SignedModel(const RateInfo& r, bool z, Params p) : Model(r), zero(z), params(p) {}

  static double Pos(double x, double m, double b) { return x + b * (m - x); }
  static double Neg(double x, double m, double b) { return x + b * (m + x); }
  static double Mixed(double x, double m, double b) { return (1.0 - std::fabs(b)) * x + b * m; }

  void Run(const std::vector<double>& xs, double (*form)(double, double, double), double c, double step,
           std::vector<double>* out) {
    for (double x : xs) {
      const double y = form(x, m, c);
      c += step;
      if (out) out->push_back(y);
      m = zero ? x : y;
    }
    if (!zero) m = RefZap(m);
  }
  void KForm(const std::vector<double>& xs, double b1, std::vector<double>* out) {
    const double b0 = b;
    b = b1;
    if (b1 != b0) {
      auto* form = (b0 >= 0 && b1 >= 0) ? Pos : (b0 <= 0 && b1 <= 0) ? Neg : Mixed;
      Run(xs, form, b0, (b1 - b0) * rate.mSlopeFactor, out);
    } else {
      Run(xs, b0 >= 0 ? Pos : Neg, b0, 0.0, out);
    }
  }
  void Start(double x0, const std::vector<float>& p) override {
    b = p[0];
    m = zero ? x0 : 0.0;
    if (zero)
      KForm({x0}, p[0], nullptr);
    else
      Run({x0}, Pos, p[0], 0.0, nullptr);  // the audio form, for one sample
  }
  void Block(const std::vector<double>& xs, const std::vector<float>& p, std::vector<double>* out) override {
    if (!zero && params == Params::kAudio)
      Run(xs, Pos, p[0], 0.0, out);
    else
      KForm(xs, p[0], out);
  }
};

// FOS and SOS: y0 = x + b1 y1 (+ b2 y2); out = a0 y0 + a1 y1 (+ a2 y2).
struct SectionModel : Model {
  int order;  // 1: FOS {a0, a1, b1}; 2: SOS {a0, a1, a2, b1, b2}
  Params params;
  std::vector<double> c, y{0, 0};
  SectionModel(const RateInfo& r, int o, Params p) : Model(r), order(o), params(p) {}

  double Step(double x, const std::vector<double>& k) {
    if (order == 1) {
      const double y0 = x + k[2] * y[0];
      const double o = k[0] * y0 + k[1] * y[0];
      y[0] = y0;
      return o;
    }
    const double y0 = x + k[3] * y[0] + k[4] * y[1];
    const double o = k[0] * y0 + k[1] * y[0] + k[2] * y[1];
    y[1] = y[0];
    y[0] = y0;
    return o;
  }
  void Fixed(const std::vector<double>& xs, const std::vector<double>& k, std::vector<double>* out) {
    for (double x : xs) {
      const double o = Step(x, k);
      if (out) out->push_back(o);
    }
  }
  void Start(double x0, const std::vector<float>& p) override {
    c.assign(p.begin(), p.end());
    Fixed({x0}, c, nullptr);
    for (double& v : y) v = RefZap(v);
  }
  void Block(const std::vector<double>& xs, const std::vector<float>& p, std::vector<double>* out) override {
    const std::vector<double> next(p.begin(), p.end());
    if (oneSample() || params == Params::kAudio) {
      Fixed(xs, next, out);
    } else if (order == 2 && params == Params::kConstant) {
      Fixed(xs, c, out);
    } else if (order == 1) {
      // Per sample, use first, with the slope factor in single precision.
      std::vector<double> k = c, d(c.size());
      for (size_t i = 0; i < k.size(); ++i) d[i] = (next[i] - c[i]) * double(float(rate.mSlopeFactor));
      for (double x : xs) {
        out->push_back(Step(x, k));
        for (size_t i = 0; i < k.size(); ++i) k[i] += d[i];
      }
      c = next;
    } else {
      // Per three-sample group; the remainder with what the groups reached.
      std::vector<double> k = c, d(c.size());
      for (size_t i = 0; i < k.size(); ++i) d[i] = (next[i] - c[i]) * rate.mFilterSlope;
      size_t j = 0;
      for (int32_t g = 0; g < rate.mFilterLoops; ++g) {
        for (int s = 0; s < 3; ++s) out->push_back(Step(xs[j++], k));
        for (size_t i = 0; i < k.size(); ++i) k[i] += d[i];
      }
      for (; j < xs.size(); ++j) out->push_back(Step(xs[j], k));
      c = next;
    }
    for (double& v : y) v = RefZap(v);
  }
};

// Integrator and Decay: y = y c + x, c from the coefficient (or the decay
// time) moving per sample, use first; 0 passes the input.
struct LeakyModel : Model {
  bool decay;  // the parameter is a decay time
  bool constant;
  float stored = 0;
  double b = 0, y = 0;
  LeakyModel(const RateInfo& r, bool d, bool k) : Model(r), decay(d), constant(k) {}

  void Run(const std::vector<double>& xs, float p, std::vector<double>* out) {
    if (!constant && p != stored) {
      const double b1 = decay ? RefDecay(p, rate.mSampleRate) : double(p);
      const double step = (b1 - b) * rate.mSlopeFactor;
      double c = b;
      for (double x : xs) {
        y = y * c + x;
        c += step;
        if (out) out->push_back(y);
      }
      stored = p;
      b = b1;
    } else {
      for (double x : xs) {
        y = b == 0 ? x : y * b + x;
        if (out) out->push_back(y);
      }
    }
    y = RefZap(y);
  }
  void Start(double x0, const std::vector<float>& p) override {
    if (decay) {
      stored = kNaN;
      Run({x0}, p[0], nullptr);
    } else {
      stored = p[0];
      b = p[0];
    }
    y = 0;
  }
  void Block(const std::vector<double>& xs, const std::vector<float>& p, std::vector<double>* out) override {
    Run(xs, p[0], out);
  }
};

// Decay2: a decay path minus an attack path; the coefficients stored are the
// running ones; nothing zapped.
struct Decay2Model : Model {
  float ta = 0, td = 0;
  double ca = 0, cd = 0, ya = 0, yd = 0;
  using Model::Model;
  void Run(const std::vector<double>& xs, const std::vector<float>& p, std::vector<double>* out) {
    double sa = 0, sd = 0;
    if (p[0] != ta || p[1] != td) {
      ta = p[0];
      td = p[1];
      sa = (RefDecay(ta, rate.mSampleRate) - ca) * rate.mSlopeFactor;
      sd = (RefDecay(td, rate.mSampleRate) - cd) * rate.mSlopeFactor;
    }
    for (double x : xs) {
      yd = yd * cd + x;
      ya = ya * ca + x;
      if (out) out->push_back(yd - ya);
      cd += sd;
      ca += sa;
    }
  }
  void Start(double x0, const std::vector<float>& p) override {
    ta = p[0];
    td = p[1];
    ca = RefDecay(ta, rate.mSampleRate);
    cd = RefDecay(td, rate.mSampleRate);
    Run({x0}, p, nullptr);
    ya = yd = 0;
  }
  void Block(const std::vector<double>& xs, const std::vector<float>& p, std::vector<double>* out) override {
    Run(xs, p, out);
  }
};

// LeakDC: y = x − x1 + b y.
struct LeakDCModel : Model {
  bool constant;
  double b = 0, x1 = 0, y = 0;
  LeakDCModel(const RateInfo& r, bool k) : Model(r), constant(k) {}
  void Run(const std::vector<double>& xs, double c, double step, std::vector<double>* out) {
    for (double x : xs) {
      y = (x - x1) + c * y;
      c += step;
      x1 = x;
      if (out) out->push_back(y);
    }
    y = RefZap(y);
  }
  void Start(double x0, const std::vector<float>& p) override {
    x1 = x0;
    b = p[0];
    Run({x0}, b, 0, nullptr);
  }
  void Block(const std::vector<double>& xs, const std::vector<float>& p, std::vector<double>* out) override {
    if (oneSample()) b = p[0];
    if (oneSample() || constant || double(p[0]) == b) {
      Run(xs, b, 0, out);
    } else {
      const double b0 = b;
      b = p[0];
      Run(xs, b0, (b - b0) * rate.mSlopeFactor, out);
    }
  }
};

// The parameterless units: out from x and the last two inputs.
struct PastModel : Model {
  std::string unit;
  double x1 = 0, x2 = 0;
  PastModel(const RateInfo& r, std::string u) : Model(r), unit(std::move(u)) {}
  double Out(double x) const {
    if (unit == "LPZ1") return 0.5 * (x + x1);
    if (unit == "HPZ1") return 0.5 * (x - x1);
    if (unit == "Slope") return (x - x1) * rate.mSampleRate;
    if (unit == "LPZ2") return 0.25 * (x + 2 * x1 + x2);
    if (unit == "HPZ2") return 0.25 * (x - 2 * x1 + x2);
    if (unit == "BPZ2") return 0.5 * (x - x2);
    if (unit == "BRZ2") return 0.5 * (x + x2);
    if (unit == "Delay1") return x1;
    return x2;  // Delay2
  }
  void Start(double x0, const std::vector<float>& p) override {
    if (unit == "Delay1" || unit == "Delay2") {
      x1 = p[0];
      if (unit == "Delay2") x2 = p[1];
      return;
    }
    x1 = x2 = x0;
  }
  void Block(const std::vector<double>& xs, const std::vector<float>&, std::vector<double>* out) override {
    for (double x : xs) {
      out->push_back(Out(x));
      x2 = x1;
      x1 = x;
    }
  }
};

// Slew: the step limited to [−T fall, T rise] (in ascending order when the
// limits cross), the limits in single precision.
struct SlewModel : Model {
  double level = 0;
  using Model::Model;
  static double Min(double a, double b) { return a < b ? a : b; }
  static double Max(double a, double b) { return a > b ? a : b; }
  void Run(const std::vector<double>& xs, const std::vector<float>& p, std::vector<double>* out) {
    const float T = float(rate.mSampleDur);
    const float up = T * p[0];
    const float down = -(T * p[1]);
    for (double x : xs) {
      const double d = x - level;
      level += down <= up ? Max(down, Min(d, up)) : Max(up, Min(d, down));
      if (out) out->push_back(level);
    }
  }
  void Start(double x0, const std::vector<float>& p) override {
    level = x0;
    Run({x0}, p, nullptr);
  }
  void Block(const std::vector<double>& xs, const std::vector<float>& p, std::vector<double>* out) override {
    Run(xs, p, out);
  }
};

Params ParamsOf(const FilterSpec& s) {
  return s.constantParams ? Params::kConstant : s.audioParams ? Params::kAudio : Params::kControl;
}

std::unique_ptr<Model> ModelFor(const FilterSpec& s, const RateInfo& rate) {
  const Params p = ParamsOf(s);
  if (s.unit == "OnePole") return std::make_unique<SignedModel>(rate, false, p);
  if (s.unit == "OneZero") return std::make_unique<SignedModel>(rate, true, p);
  if (s.unit == "FOS") return std::make_unique<SectionModel>(rate, 1, p);
  if (s.unit == "SOS") return std::make_unique<SectionModel>(rate, 2, p);
  if (s.unit == "Integrator") return std::make_unique<LeakyModel>(rate, false, p == Params::kConstant);
  if (s.unit == "Decay") return std::make_unique<LeakyModel>(rate, true, false);
  if (s.unit == "Decay2") return std::make_unique<Decay2Model>(rate);
  if (s.unit == "LeakDC") return std::make_unique<LeakDCModel>(rate, p == Params::kConstant);
  if (s.unit == "Slew") return std::make_unique<SlewModel>(rate);
  return std::make_unique<PastModel>(rate, s.unit);
}

std::vector<double> Expected(const FilterSpec& s, const RateInfo& rate, int samples,
                             const std::vector<ParamChange>& changes) {
  std::unique_ptr<Model> m = ModelFor(s, rate);
  m->Start(test::SourceValue(s, 0), s.params);
  const int32_t bs = rate.mBlockLength;
  std::vector<double> out;
  for (int32_t b = 0; static_cast<int>(out.size()) < samples; ++b) {
    std::vector<double> xs;
    for (int32_t j = 0; j < bs; ++j) xs.push_back(test::SourceValue(s, static_cast<uint32_t>(b * bs + j)));
    m->Block(xs, ParamsAt(s, changes, b), &out);
  }
  out.resize(static_cast<size_t>(samples));
  return out;
}

std::string Describe(const FilterSpec& s, int32_t bs) {
  std::string d = s.unit + "(";
  for (float p : s.params) d += std::to_string(p) + " ";
  d += s.constantParams ? "constant" : s.audioParams ? "audio" : "control";
  return d + std::string(") at block size ").append(std::to_string(bs));
}

FilterSpec Spec(const char* unit, std::vector<float> params, bool constant = false, bool audio = false) {
  FilterSpec s{unit, std::move(params)};
  s.constantParams = constant;
  s.audioParams = audio;
  return s;
}

// ---------------------------------------------------------------------------

TEST(FirstOrderFilters, FollowTheirEquations) {
  // Each row from construction through a parameter change at block 2; NaN,
  // infinite, zero and negative values flow through the formulas (the
  // zapped memories bring a unit back from NaN at the next block).
  struct Row {
    FilterSpec spec;
    std::vector<ParamChange> changes;
  };
  const std::vector<Row> rows = {
      {Spec("OnePole", {0.9f}), {{2, "p0", -0.9f}}},  // mixed signs for one block
      {Spec("OnePole", {-0.5f}), {{2, "p0", -0.2f}}},
      {Spec("OnePole", {0.f}), {{2, "p0", 0.5f}}},
      {Spec("OnePole", {kNaN}), {{2, "p0", 0.5f}}},
      {Spec("OnePole", {0.5f}, false, true), {{2, "p0", -0.5f}}},
      {Spec("OneZero", {0.5f}), {{2, "p0", -0.5f}}},
      {Spec("OneZero", {-0.3f}), {{2, "p0", -0.3f}}},
      {Spec("FOS", {0.5f, 0.3f, 0.9f}), {{2, "p2", -0.5f}}},
      {Spec("FOS", {0.5f, 0.3f, 0.9f}, false, true), {{2, "p2", -0.5f}}},
      {Spec("FOS", {1.f, 0.f, kNaN}), {{2, "p2", 0.5f}}},
      {Spec("SOS", {0.1f, 0.2f, 0.1f, 1.6f, -0.8f}), {{2, "p3", 1.5f}}},
      {Spec("SOS", {0.1f, 0.2f, 0.1f, 1.6f, -0.8f}, true), {}},
      {Spec("SOS", {0.1f, 0.2f, 0.1f, 1.6f, -0.8f}, false, true), {{2, "p3", 1.5f}}},
      {Spec("Integrator", {0.99f}), {{2, "p0", 1.f}}},
      {Spec("Integrator", {1.f}, true), {}},
      {Spec("Integrator", {0.f}), {{2, "p0", 0.5f}}},
      {Spec("Integrator", {kNaN}), {{2, "p0", 0.5f}}},
      {Spec("LeakDC", {0.995f}), {{2, "p0", 0.9f}}},
      {Spec("LeakDC", {0.995f}, true), {}},
      {Spec("Decay", {0.01f}), {{2, "p0", 0.f}}},
      {Spec("Decay", {0.f}), {{2, "p0", 0.001f}}},
      {Spec("Decay", {kNaN}), {{2, "p0", 0.01f}}},
      {Spec("Decay", {kInf}), {{2, "p0", -0.01f}}},
      {Spec("Decay2", {0.001f, 0.01f}), {{2, "p1", 0.02f}}},
      {Spec("Decay2", {0.f, 0.01f}), {{2, "p0", 0.002f}}},
      {Spec("Decay2", {0.001f, kNaN}), {{2, "p1", 0.01f}}},
      {Spec("Decay2", {kInf, 0.f}), {}},
      {Spec("LPZ1", {}), {}},
      {Spec("HPZ1", {}), {}},
      {Spec("Slope", {}), {}},
      {Spec("LPZ2", {}), {}},
      {Spec("HPZ2", {}), {}},
      {Spec("BPZ2", {}), {}},
      {Spec("BRZ2", {}), {}},
      {Spec("Delay1", {0.25f}), {}},
      {Spec("Delay2", {0.25f, -0.5f}), {}},
      {Spec("Slew", {1000.f, 500.f}), {{2, "p1", 2000.f}}},
      {Spec("Slew", {-1000.f, -500.f}), {}},  // crossed limits
      {Spec("Slew", {kInf, 0.f}), {}},
  };
  for (const int32_t bs : {64, 10, 2, 1}) {
    const RateInfo rate = test::AudioRateOf(bs);
    for (const Row& r : rows) {
      FilterHarness f(bs);
      Unit* unit = f.Start(r.spec);
      ASSERT_NE(unit, nullptr) << Describe(r.spec, bs);
      const std::vector<float> got = f.Collect(unit, 320, r.changes);
      ExpectMatches(got, Expected(r.spec, rate, 320, r.changes), Describe(r.spec, bs));
    }
  }
}

TEST(FirstOrderFilters, OnePoleTakesANegativeCoefficientDifferentlyAtAudioRate) {
  // 0.5: y = 0.5 x + 0.5 y1 at both rates; −0.5: y = 0.5 x − 0.5 y1 from a
  // control, but y = 1.5 x − 0.5 y1 from audio-rate coefficient samples.
  struct Row {
    float b;
    bool audio;
    double gainX, gainY;
  };
  for (const Row& r : std::vector<Row>{
           {0.5f, false, 0.5, 0.5}, {0.5f, true, 0.5, 0.5}, {-0.5f, false, 0.5, -0.5}, {-0.5f, true, 1.5, -0.5}}) {
    const std::vector<float> got = test::RenderFilter(64, Spec("OnePole", {r.b}, false, r.audio), 256);
    double y = 0;
    for (size_t j = 0; j < got.size(); ++j) {
      y = r.gainX * test::TestWaveValue(static_cast<uint32_t>(j)) + r.gainY * y;
      ASSERT_NEAR(got[j], y, 1e-6) << r.b << (r.audio ? " audio" : " control") << " sample " << j;
    }
  }
}

TEST(FirstOrderFilters, LeakDCFourAtATimeEqualsOneAtATime) {
  // The two constant-coefficient forms called directly on the same state
  // and block: the same samples and the same stored memories.
  struct Bench {
    filter::LeakDCState state{};
    std::vector<float> in, out;
    float* inBuf[1];
    float* outBuf[1];
    explicit Bench(int32_t n) : in(static_cast<size_t>(n)), out(static_cast<size_t>(n)) {
      for (int32_t j = 0; j < n; ++j) in[static_cast<size_t>(j)] = test::TestWaveValue(static_cast<uint32_t>(j));
      inBuf[0] = in.data();
      outBuf[0] = out.data();
      state.mInBuf = inBuf;
      state.mOutBuf = outBuf;
      state.mB = 0.995;
      state.mX1 = 0.3;
      state.mY1 = -0.2;
    }
  };
  Bench one(64), four(64);
  for (int block = 0; block < 3; ++block) {
    filter::LeakDC_next_i(&one.state, 64);
    filter::LeakDC_next_i_4(&four.state, 64);
    for (size_t j = 0; j < 64; ++j)
      ASSERT_EQ(std::bit_cast<uint32_t>(one.out[j]), std::bit_cast<uint32_t>(four.out[j]));
    EXPECT_EQ(one.state.mX1, four.state.mX1);
    EXPECT_EQ(one.state.mY1, four.state.mY1);
  }
}

TEST(FirstOrderFilters, FirstOutputSamples) {
  // Output 0 as the constructor writes it, for an input of 0.6: HPZ1 0,
  // LPZ2 the input, Delay1 its initial value, Delay2 the value two samples
  // back, LeakDC 0, Decay2 0, Integrator the input.
  struct Row {
    FilterSpec spec;
    float expected;
  };
  for (Row r : std::vector<Row>{{Spec("HPZ1", {}), 0.f},
                                {Spec("LPZ2", {}), 0.6f},
                                {Spec("Delay1", {0.25f}), 0.25f},
                                {Spec("Delay2", {0.25f, -0.5f}), -0.5f},
                                {Spec("LeakDC", {0.995f}), 0.f},
                                {Spec("Decay2", {0.001f, 0.01f}), 0.f},
                                {Spec("Integrator", {0.9f}), 0.6f},
                                {Spec("Slope", {}), 0.f}}) {
    r.spec.source = Source::kLevel;
    r.spec.sourceParam = 0.6f;
    FilterHarness f(64);
    Unit* unit = f.Start(r.spec);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->mOutBuf[0][0], r.expected) << r.spec.unit;
  }
  // Then the delays give their initial values before the signal.
  const std::vector<float> d2 = test::RenderFilter(64, Spec("Delay2", {0.25f, -0.5f}), 4);
  EXPECT_EQ(d2, (std::vector<float>{-0.5f, 0.25f, test::TestWaveValue(0), test::TestWaveValue(1)}));
}

TEST(FirstOrderFilters, FlipNegatesEveryOtherSampleOfTheStreamAtAnOddBlockSize) {
  // Block size 5: the phase of each block follows the World's block count,
  // so the negated samples alternate across block boundaries too. (One
  // harness at a time: they share the engine heap.)
  const std::vector<float> got = test::RenderFilter(5, Spec("Flip", {}), 40);
  uint32_t negatedParity = 2;
  for (uint32_t s = 0; s < got.size(); ++s) {
    const uint32_t in = std::bit_cast<uint32_t>(test::TestWaveValue(s));
    const uint32_t out = std::bit_cast<uint32_t>(got[s]);
    ASSERT_TRUE(out == in || out == (in ^ 0x80000000u)) << s;
    const bool negated = out != in;
    if (negatedParity == 2) negatedParity = negated ? s & 1 : 1 - (s & 1);
    ASSERT_EQ(negated, (s & 1) == negatedParity) << "sample " << s;
  }
  // An even block size negates the even positions of every block; output 0
  // of the constructor is the input as it is.
  FilterSpec level = Spec("Flip", {});
  level.source = Source::kLevel;
  level.sourceParam = 0.5f;
  FilterHarness g(64);
  Unit* even = g.Start(level);
  ASSERT_NE(even, nullptr);
  EXPECT_EQ(even->mOutBuf[0][0], 0.5f);
  const std::vector<float> block = g.Collect(even, 64);
  for (size_t j = 0; j < block.size(); ++j) ASSERT_EQ(block[j], j % 2 ? 0.5f : -0.5f) << j;
}

TEST(FirstOrderFilters, SlewFollowsAStepByItsLimits) {
  // 1000 per second at 1000 Hz: a step from 0 to 5 rises by 1 per sample;
  // with the limits crossed (rise −1000, fall −500 per second) each step is
  // clamped to [−1, 0.5] taken in ascending order: up by 0.5 per sample.
  struct Row {
    float rise, fall;
    std::vector<float> expected;
  };
  for (const Row& r :
       std::vector<Row>{{1000.f, 1000.f, {1, 2, 3, 4, 5, 5}}, {-1000.f, -500.f, {0.5f, 1, 1.5f, 2, 2.5f, 3}}}) {
    test::RenderHarness h(1, 1000.0);
    test::SynthDefBuilder d("slew");
    d.addControl("x", 0.f);
    d.controlUnit();
    const int slew = d.addUnit("Slew", Rate::Control, {d.control(0), d.constant(r.rise), d.constant(r.fall)}, 1);
    d.addUnit("Out", Rate::Control, {d.constant(0.f), d.output(slew)}, 0);
    ASSERT_TRUE(h.AddDef(d));
    ASSERT_EQ(h.NewSynth("slew", 1000), 0);
    h.RenderBlock();
    ASSERT_EQ(h.Set(1000, "x", 5.f), 0);
    for (float e : r.expected) {
      h.RenderBlock();
      EXPECT_NEAR(h.ControlBus(0), e, 1e-5) << r.rise;
    }
  }
}

}  // namespace
}  // namespace orvane
