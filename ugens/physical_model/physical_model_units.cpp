/*
 * Advances two mechanical models one sample at a time: a damped spring, and a falling body over a
 * moving surface that one template serves in two forms. The calc functions copy the state into
 * locals, change the velocity before the position on every sample, and store the locals back after
 * the loop, so motion carries over between calls. The constructors set the state, pass the
 * admission check, install the calc function and run it for one sample, which yields the first
 * output and already moves the state.
 */
#include "ugens/physical_model/physical_model_units.h"

#include <cmath>

#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/taus_random.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"
#include "ugens/common/wrap_clip.h"
#include "ugens/delay/delay_shared.h"

namespace orvane {

namespace physical_model {

namespace {

float SampleDur(const Unit* unit) { return static_cast<float>(unit->mRate->mSampleDur); }

// ---------------------------------------------------------------------------
// Spring

void Spring_next(Unit* unit, int32_t n) {
  auto* s = static_cast<SpringState*>(unit);
  const Signal force = InputSignal(unit, 0);
  float* out = unit->mOutBuf[0];
  const float dt = SampleDur(unit);
  const auto sr = static_cast<float>(unit->mRate->mSampleRate);
  const float k = dt * unit->mInBuf[1][0];
  const float d = 1.f - unit->mInBuf[2][0];
  float position = s->position;
  float velocity = s->velocity;
  for (int32_t j = 0; j < n; ++j) {
    // The velocity gained in this sample, from the position the previous one left. The output
    // undoes dt: force 1, spring constant 100 and position 0.002 give 1 - 0.2 = 0.8.
    const float f = dt * force[j] - k * position;
    out[j] = f * sr;
    // The position must move by the new velocity; using the old one would feed energy into the
    // oscillation.
    velocity = (f + velocity) * d;
    position += velocity;
  }
  s->position = position;
  s->velocity = velocity;
}

void Spring_Ctor(Unit* unit) {
  auto* s = static_cast<SpringState*>(unit);
  s->position = s->velocity = 0.f;
  if (!Unit_Admit(unit, "Spring_Ctor", UnitNeeds{3, 1, 0, false})) return;
  unit->mCalcFunc = Spring_next;
  Spring_next(unit, 1);
}

// ---------------------------------------------------------------------------
// Ball and TBall: one body, the position kept as P (float for Ball, double
// for TBall); TBall pulls harder toward the surface, bounces higher and
// outputs the impacts.

template <class State, class P, bool Impacts>
void Bouncing_next(Unit* unit, int32_t n) {
  auto* s = static_cast<State*>(unit);
  const Signal surface = InputSignal(unit, 0);
  float* out = unit->mOutBuf[0];
  const float gravity = unit->mInBuf[1][0];
  const float dt = SampleDur(unit);
  const float m = dt * 1000.f;  // the largest surface step counted per sample
  const float pull = Impacts ? dt * 10000.f : m;
  const float bounce = Impacts ? 0.001f : 0.00005f;
  const float a = dt * gravity;
  const float d = 1.f - unit->mInBuf[2][0];
  // Half the height of the band around the surface in which the ball is held. With friction 0 the
  // band is empty and every contact is a bounce.
  const auto h = static_cast<float>(static_cast<double>(unit->mInBuf[3][0]) * static_cast<double>(gravity));
  TausRandom* random = unit->mParent->mRGen;
  P position = s->position;
  float velocity = s->velocity;
  P previous = s->previousInput;
  for (int32_t j = 0; j < n; ++j) {
    const P x = surface[j];
    velocity -= a;
    position += velocity;
    // The surface's speed relative to the ball. A jump of the input counts for at most m, about
    // 0.021 at 48 kHz, and the rest is dropped, since previous takes the whole new height.
    const float u = Math_ClipBetween(static_cast<float>(x - previous), -m, m) - velocity;
    const P e = position - x;
    const P reach = std::fabs(e);
    float impact = 0.f;
    if (h > reach) {
      // Resting places the ball a above the surface because the next sample's fall takes a off
      // again: over a still surface it lands on x and this case holds once more.
      if (static_cast<double>(h) * 0.005 > static_cast<double>(reach)) {
        // At rest on the surface.
        position = x + a;
        velocity = 0.f;
      } else {
        // Drawn toward the surface.
        position += (x - position) * pull;
        velocity += u * pull;
      }
    } else if (e <= 0) {
      // At or below the surface: mirrored above it, thrown up.
      impact = u * d;
      // With x = 0.5 and a position of 0.48, e is -0.02 and the ball goes to 0.52.
      position = x - e;
      velocity = TausRandom_NextUnit(random) * bounce * gravity + impact;
    }
    out[j] = Impacts ? impact : static_cast<float>(position);
    previous = x;
  }
  s->position = position;
  s->velocity = velocity;
  s->previousInput = previous;
}

template <class State, class P, bool Impacts>
void Bouncing_Ctor(Unit* unit) {
  auto* s = static_cast<State*>(unit);
  s->velocity = 0.f;
  s->position = s->previousInput = 0;
  if (!Unit_Admit(unit, Impacts ? "TBall_Ctor" : "Ball_Ctor", UnitNeeds{4, 1, 0, false})) return;
  // Starting on the surface with the same previous input makes the first surface step 0.
  s->position = s->previousInput = static_cast<P>(unit->mInBuf[0][0]);
  unit->mCalcFunc = Bouncing_next<State, P, Impacts>;
  Bouncing_next<State, P, Impacts>(unit, 1);
}

// Registration order.
constexpr UnitRow kUnits[] = {
    {"Spring", "Spring_Ctor", sizeof(SpringState), Spring_Ctor, {3, 1}},
    {"Ball", "Ball_Ctor", sizeof(BallState), Bouncing_Ctor<BallState, float, false>, {4, 1}},
    {"TBall", "TBall_Ctor", sizeof(TBallState), Bouncing_Ctor<TBallState, double, true>, {4, 1}},
};

}  // namespace

}  // namespace physical_model

void PhysicalModelUnits_Load(PluginInterface* table) {
  using namespace physical_model;
  UnitInterface_Set(table);
  UnitTable_Register<kUnits>(table);
}

}  // namespace orvane
