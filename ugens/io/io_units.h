// The input/output family: the control units ("Control", "TrigControl",
// "LagControl", "AudioControl"), the bus input units ("In", "InFeedback",
// "InTrig", "LagIn", "SharedIn"), the bus output units ("Out", "ReplaceOut",
// "XOut", "OffsetOut", "SharedOut") and the synth-local buses ("LocalIn",
// "LocalOut").
//
// Bus rules shared by every bus unit: a channel whose touched stamp equals
// the World's mBlockCount was written earlier in this block; the first writer
// of a block replaces the channel's content and stamps it, later writers mix
// into it. Readers that look at the stamps never read data left over from an
// earlier block (except "InFeedback" and "AudioControl", which read the
// previous block once, for feedback from synths later in the order).
//
// The family's folder: io_units.cpp holds the registration table,
// control_units, bus_in_units, bus_out_units and local_bus_units one group of
// units each, and io_shared.h what the groups share.
#pragma once

namespace orvane {

struct PluginInterface;

// Keeps the interface table and registers the family's sixteen units.
void IoUnits_Load(PluginInterface* table);

// Whether units constructed from now on use the eight-float (AVX2) forms of
// their 64-sample loops; they give the same bits as the four-float forms. On
// by default where the processor has AVX2; returns the state now in force
// (false when asked for on a processor without AVX2).
bool IoUnits_UseWideVectors(bool on);

}  // namespace orvane
