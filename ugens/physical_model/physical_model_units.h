// Simple mechanical systems stepped once per sample: "Spring", a damped mass
// on a spring driven by a force; "Ball", a ball under gravity bouncing on a
// surface whose height is the input; "TBall", the same ball giving the
// strength of each impact instead of its position.
//
// Inputs: Spring 0 force, 1 spring constant, 2 damping (0..1); Ball and
// TBall 0 surface position, 1 gravity, 2 damping (0..1), 3 friction. Input 0
// is read per sample (a wire below audio rate holds one value for the
// block), the others once per block. The balls draw from the synth's random
// generator at every bounce.
#pragma once

#include "server/graph.h"

namespace orvane {

struct PluginInterface;

// Keeps the interface table and registers "Spring", "Ball" and "TBall".
void PhysicalModelUnits_Load(PluginInterface* table);

namespace physical_model {

struct SpringState : Unit {
  float position;
  float velocity;  // per sample
};

struct BallState : Unit {
  float position;
  float velocity;
  float previousInput;
};

struct TBallState : Unit {
  double position;
  float velocity;
  double previousInput;
};

}  // namespace physical_model

}  // namespace orvane
