// Resonators and raw sections defined by a centre frequency and a pole
// radius, bandwidth or ring time: "Resonz" (constant gain), "Ringz"
// (ringing), "Formlet" (two ringing resonators' difference), "TwoPole",
// "TwoZero" and the all-pass "APF". Coefficients follow changed parameters
// by the per-group ramp.
#pragma once

#include "ugens/filter/second_order.h"

namespace orvane::filter {

using ResonzState = SosState<2, 3, 2>;   // a0, b1, b2; y1, y2
using RingzState = SosState<2, 2, 2>;    // b1, b2; y1, y2 (also TwoPole; TwoZero: x1, x2)
using FormletState = SosState<3, 4, 4>;  // decay b1, b2, attack b1, b2; the two resonators' y1, y2
using APFState = SosState<2, 2, 4>;      // b1, b2; y1, y2, x1, x2

void Resonz_Ctor(Unit* unit);
void Ringz_Ctor(Unit* unit);
void Formlet_Ctor(Unit* unit);
void TwoPole_Ctor(Unit* unit);
void TwoZero_Ctor(Unit* unit);
void APF_Ctor(Unit* unit);

}  // namespace orvane::filter
