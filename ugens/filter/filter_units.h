// The filter family: lags and glides (lag_units), Butterworth, resonant and
// band filters (resonant_units), resonators and raw two-pole/two-zero
// sections (resonator_units), the cookbook biquads (biquad_units), one-pole,
// direct-coefficient, leaky and decay sections (one_pole_units), the
// parameterless averages, delays, flip, slope and slew (fixed_units), the
// dynamics and level units (dynamics_units), and the Hilbert transformer,
// frequency shifter and ladder filter (hilbert_ladder_units).
//
// The family's folder: filter_units.cpp holds the registration table,
// filter_shared.h the conventions every unit follows (zapping, change
// detection, coefficient ramps, the first-sample call), second_order_driver.h
// the one driver behind the recipe-defined second-order sections.
#pragma once

namespace orvane {

struct PluginInterface;

// Keeps the interface table and registers the family's units.
void FilterUnits_Load(PluginInterface* table);

}  // namespace orvane
