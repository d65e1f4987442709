// "Pluck": a plucked string. A comb delay line with cubic interpolation whose
// loop holds a one-pole low-pass filter; a trigger lets a burst of the
// excitation input into the loop, as many samples as the delay is long, which
// then recirculates, losing 60 dB over the decay time and smoothed by the
// filter coefficient on every pass.
//
// Inputs: 0 excitation, 1 trigger, 2 maximum delay (s), 3 delay (s),
// 4 decay time (s), 5 filter coefficient.
#pragma once

#include <cstdint>

#include "ugens/delay/delay_lines.h"

namespace orvane::delay {

struct PluckState : FeedbackDelayState {
  float lastOutput;        // the filter's memory
  float previousTrigger;   // of the previous sample (audio-rate trigger) or block
  float coefficient;       // the filter coefficient last stored for ramping
  int32_t excitationLeft;  // samples of excitation still to be let in
};

void Pluck_Ctor(Unit* unit);

}  // namespace orvane::delay
