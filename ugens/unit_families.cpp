#include "ugens/unit_families.h"

#include <array>

#include "ugens/bad_values/bad_value_units.h"
#include "ugens/binary_op/binary_op_units.h"
#include "ugens/delay/delay_units.h"
#include "ugens/filter/filter_units.h"
#include "ugens/grain/grain_units.h"
#include "ugens/io/io_units.h"
#include "ugens/lf/lf_units.h"
#include "ugens/mul_add/mul_add_units.h"
#include "ugens/noise/noise_units.h"
#include "ugens/osc/osc_units.h"
#include "ugens/physical_model/physical_model_units.h"

namespace orvane {

namespace {

// A family takes its place in this order when it is built:
//   IoUnits, OscUnits, DelayUnits, BinaryOpUnits, FilterUnits, GendyUnits,
//   LfUnits, NoiseUnits, MulAddUnits, GrainUnits, PanUnits, ReverbUnits,
//   TriggerUnits, UnaryOpUnits, PhysicalModelUnits, TestUnits, DemandUnits,
//   LfdNoiseUnits, FftUnits, DistortionUnits, MdaPianoUnits,
//   CommandDemoUnits, LinkUnits, SPLimiterUnits.
// Later families may replace units of earlier ones by name, so the order is
// part of what a synth definition plays.
constexpr std::array<UnitFamily, 11> kFamilies{{
    {"IoUnits", IoUnits_Load},
    {"OscUnits", OscUnits_Load},
    {"DelayUnits", DelayUnits_Load},
    {"BinaryOpUnits", BinaryOpUnits_Load},
    {"FilterUnits", FilterUnits_Load},
    {"LfUnits", LfUnits_Load},
    {"NoiseUnits", NoiseUnits_Load},
    {"MulAddUnits", MulAddUnits_Load},
    {"GrainUnits", GrainUnits_Load},
    {"PhysicalModelUnits", PhysicalModelUnits_Load},
    {"TestUnits", TestUnits_Load},
}};

}  // namespace

std::span<const UnitFamily> UnitFamilies() { return kFamilies; }

}  // namespace orvane
