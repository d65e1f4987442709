// "Spring", "Ball" and "TBall" against their step equations computed here
// (random draws from a reference taus88), their edge cases, and the same
// samples at every block length.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "server/random_seed.h"
#include "ugens/buffer_unit_support.h"
#include "ugens/noise_render.h"

namespace orvane::test {
namespace {

const float kDt = static_cast<float>(1.0 / 48000.0);

// What the unit reads from an audio TestSeq source: its sample 0 in the
// constructor's step, then samples 0, 1, 2, ... in the blocks.
std::vector<float> InputsRead(const std::vector<float>& table, int samples) {
  std::vector<float> in{table[0]};
  for (int s = 0; s < samples; ++s) in.push_back(table[static_cast<size_t>(s) % table.size()]);
  return in;
}

// The model outputs for the blocks (the constructor's step run, not kept).
std::vector<float> SpringModel(const std::vector<float>& in, float constant, float damping) {
  float position = 0.f, velocity = 0.f;
  const float k = kDt * constant, d = 1.f - damping, sr = 48000.f;
  std::vector<float> out;
  for (float x : in) {
    const float f = kDt * x - k * position;
    out.push_back(f * sr);
    velocity = (f + velocity) * d;
    position += velocity;
  }
  out.erase(out.begin());
  return out;
}

// Ball (P = float) and TBall (P = double, impacts out).
template <class P, bool TBall>
std::vector<float> BallModel(const std::vector<float>& in, float gravity, float damping, float friction, RefTaus& r,
                             int* bounces) {
  P position = in[0], previous = in[0];
  float velocity = 0.f;
  const float m = kDt * 1000.f, kk = TBall ? kDt * 10000.f : m, a = kDt * gravity, d = 1.f - damping;
  const auto h = static_cast<float>(static_cast<double>(friction) * static_cast<double>(gravity));
  std::vector<float> out;
  *bounces = 0;
  for (float sample : in) {
    const P s = sample;
    velocity -= a;
    position += velocity;
    float u = static_cast<float>(s - previous);
    u = (u > m ? m : (u < -m ? -m : u)) - velocity;
    const P e = position - s;
    float impact = 0.f;
    if (h > std::fabs(e)) {
      if (static_cast<double>(h) * 0.005 > std::fabs(static_cast<double>(e))) {
        position = s + a;
        velocity = 0.f;
      } else {
        position += (s - position) * kk;
        velocity += u * kk;
      }
    } else if (e <= 0) {
      ++*bounces;
      impact = u * d;
      position = s - e;
      velocity = r.Uniform() * (TBall ? 0.001f : 0.00005f) * gravity + impact;
    }
    out.push_back(TBall ? impact : static_cast<float>(position));
    previous = s;
  }
  out.erase(out.begin());
  return out;
}

TEST(Spring, AgainstTheModel) {
  struct Case {
    const char* why;
    std::vector<float> force;
    float constant, damping;
  };
  const Case cases[] = {
      {"no force: at rest, output 0", {0.f}, 300.f, 0.1f},
      {"damping 1: the force itself", {0.5f, -1.f, 2.f, 0.f, 3.f}, 300.f, 1.f},
      {"a driven, damped spring", {1.f, 0.f, 0.f, -2.f, 0.5f, 0.f, 0.f}, 2000.f, 0.001f},
  };
  RenderHarness h(64);
  RegisterTestSeq();
  int32_t id = kId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SeqTables()[1] = c.force;
    ASSERT_TRUE(Start(h,
                      OneUnit("Spring", Rate::Audio, {Seq(1), Ctl(c.constant), Ctl(c.damping)}, 1,
                              std::string("s").append(std::to_string(id))),
                      id));
    const std::vector<float> out = RenderOutputs(h, id, 512)[0];
    const std::vector<float> model = SpringModel(InputsRead(c.force, 512), c.constant, c.damping);
    for (size_t j = 0; j < out.size(); ++j) ASSERT_EQ(out[j], model[j]) << j;
    if (c.damping == 1.f) {
      for (size_t j = 0; j < out.size(); ++j) ASSERT_EQ(out[j], kDt * c.force[j % c.force.size()] * 48000.f) << j;
    }
    if (c.force == std::vector<float>{0.f}) {
      EXPECT_TRUE(Silent(out));
    }
    ++id;
  }
}

struct BallCase {
  const char* why;
  std::vector<float> surface;
  float gravity, damping, friction;
  int minBounces;  // including the constructor's step
};

// A ball dropped from 0.5 onto a floor at 0: it falls, bounces (each bounce
// a draw from the synth's generator), and, with friction, comes to rest.
const BallCase kBallCases[] = {
    {"no friction: falls and bounces", {0.5f, 0.f, 0.f, 0.f}, 40.f, 0.1f, 0.f, 2},
    {"friction: drawn toward the floor, at rest on it", {0.5f, 0.f, 0.f, 0.f}, 40.f, 0.3f, 0.002f, 0},
    {"a floor jumping by more than dt x 1000", {0.f, 0.f, 0.f, 0.8f, 0.8f, -0.6f, 0.f, 0.f}, 30.f, 0.2f, 0.f, 1},
    {"gravity 0 on a still floor: never moves", {0.25f}, 0.f, 0.5f, 0.1f, 0},
};

template <class P, bool TBall>
void CheckBalls(const char* unit) {
  for (const BallCase& c : kBallCases) {
    SCOPED_TRACE(c.why);
    RenderHarness h(64);
    RegisterTestSeq();
    SeqTables()[1] = c.surface;
    const RGen before = h.world()->mRandomGenerators[0];
    ASSERT_TRUE(
        Start(h, OneUnit(unit, Rate::Audio, {Seq(1), Ctl(c.gravity), Ctl(c.damping), Ctl(c.friction)}, 1), kId));
    const std::vector<float> out = RenderOutputs(h, kId, 4800)[0];
    RefTaus ref(before);
    int bounces = 0;
    const std::vector<float> model =
        BallModel<P, TBall>(InputsRead(c.surface, 4800), c.gravity, c.damping, c.friction, ref, &bounces);
    for (size_t j = 0; j < out.size(); ++j) ASSERT_EQ(out[j], model[j]) << j;
    EXPECT_TRUE(ref.Same(*h.Synth(kId)->mRGen));
    EXPECT_GE(bounces, c.minBounces);
    if (c.gravity == 0.f) {
      for (float v : out) ASSERT_EQ(v, TBall ? 0.f : c.surface[0]);
    }
  }
}

TEST(Ball, AgainstTheModel) { CheckBalls<float, false>("Ball"); }
TEST(TBall, AgainstTheModel) { CheckBalls<double, true>("TBall"); }

// The same samples at every block length (the draws come in sample order).
// Every unit sounds: the balls bounce.
TEST(PhysicalModelUnits, BlockSizesAgree) {
  RegisterTestSeq();
  SeqTables()[1] = {0.5f, 0.f, 0.f, 0.3f, 0.f, 0.f, 0.f, -0.2f, 0.f};
  const std::pair<const char*, std::vector<float>> units[] = {
      {"Spring", {900.f, 0.01f}}, {"Ball", {40.f, 0.2f, 0.01f}}, {"TBall", {40.f, 0.2f, 0.f}}};
  for (const auto& [unit, params] : units) {
    SCOPED_TRACE(unit);
    std::vector<float> reference;
    for (int32_t block : kFormBlockSizes) {
      SCOPED_TRACE(block);
      RenderHarness h(block);
      RegisterTestSeq();
      RGen_Seed(&h.world()->mRandomGenerators[0], 12345);  // Worlds seed from the clock
      std::vector<UnitIn> inputs{Seq(1)};
      for (float p : params) inputs.push_back(Ctl(p));
      ASSERT_TRUE(Start(h, OneUnit(unit, Rate::Audio, inputs, 1), kId));
      const std::vector<float> out = RenderOutputs(h, kId, 960)[0];
      if (reference.empty()) {
        reference = out;
        ASSERT_FALSE(Silent(out));
        continue;
      }
      EXPECT_EQ(FirstDifference(out, reference), -1);
    }
  }
}

}  // namespace
}  // namespace orvane::test
