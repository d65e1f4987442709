// Second-order filters with musical parameters: Butterworth low- and
// high-pass ("LPF", "HPF"), band-pass and band-reject ("BPF", "BRF"),
// resonant low- and high-pass ("RLPF", "RHPF") and a peaking equaliser
// ("MidEQ"). Coefficients follow changed parameters by the per-group ramp.
#pragma once

#include "ugens/filter/second_order.h"

namespace orvane::filter {

// Parameters, coefficients (a0, b1, b2), memories (y1, y2).
using LPFState = SosState<1, 3, 2>;
using BPFState = SosState<2, 3, 2>;
using MidEQState = SosState<3, 3, 2>;

void LPF_Ctor(Unit* unit);
void HPF_Ctor(Unit* unit);
void BPF_Ctor(Unit* unit);
void BRF_Ctor(Unit* unit);
void RLPF_Ctor(Unit* unit);
void RHPF_Ctor(Unit* unit);
void MidEQ_Ctor(Unit* unit);

}  // namespace orvane::filter
