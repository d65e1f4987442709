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
#pragma once

namespace orvane {

struct PluginInterface;

// Keeps the interface table and registers the family's sixteen units.
void IoUnits_Load(PluginInterface* table);

}  // namespace orvane
