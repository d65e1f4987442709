#include "ugens/unit_families.h"

#include <array>

#include "ugens/bad_values/bad_value_units.h"
#include "ugens/binary_op/binary_op_units.h"
#include "ugens/command_demo/command_demo_units.h"
#include "ugens/delay/delay_units.h"
#include "ugens/demand/demand_units.h"
#include "ugens/distortion/distortion_units.h"
#include "ugens/fft/fft_units.h"
#include "ugens/filter/filter_units.h"
#include "ugens/gendy/gendy_units.h"
#include "ugens/grain/grain_units.h"
#include "ugens/io/io_units.h"
#include "ugens/lf/lf_units.h"
#include "ugens/lfd_noise/lfd_noise_units.h"
#include "ugens/link/link_units.h"
#include "ugens/mda_piano/mda_piano_units.h"
#include "ugens/mul_add/mul_add_units.h"
#include "ugens/noise/noise_units.h"
#include "ugens/osc/osc_units.h"
#include "ugens/pan/pan_units.h"
#include "ugens/physical_model/physical_model_units.h"
#include "ugens/reverb/reverb_units.h"
#include "ugens/sp_limiter/sp_limiter_units.h"
#include "ugens/trigger/trigger_units.h"
#include "ugens/unary_op/unary_op_units.h"

namespace orvane {

namespace {

// A family takes its place in this order when it is built:
//   IoUnits, OscUnits, DelayUnits, BinaryOpUnits, FilterUnits, GendyUnits,
//   LfUnits, NoiseUnits, MulAddUnits, GrainUnits, PanUnits, ReverbUnits,
//   TriggerUnits, UnaryOpUnits, PhysicalModelUnits, TestUnits, DemandUnits,
//   LfdNoiseUnits, FftUnits, DistortionUnits, MdaPianoUnits,
//   CommandDemoUnits, LinkUnits, SPLimiterUnits.
// A unit name belongs to the first family that registers it (the registry
// refuses a taken name), so the order is part of what a synth definition
// plays; tests/ugens/unit_families_test.cpp keeps the order and the names.
constexpr std::array<UnitFamily, 24> kFamilies{{
    {"IoUnits", IoUnits_Load},
    {"OscUnits", OscUnits_Load},
    {"DelayUnits", DelayUnits_Load},
    {"BinaryOpUnits", BinaryOpUnits_Load},
    {"FilterUnits", FilterUnits_Load},
    {"GendyUnits", GendyUnits_Load},
    {"LfUnits", LfUnits_Load},
    {"NoiseUnits", NoiseUnits_Load},
    {"MulAddUnits", MulAddUnits_Load},
    {"GrainUnits", GrainUnits_Load},
    {"PanUnits", PanUnits_Load},
    {"ReverbUnits", ReverbUnits_Load},
    {"TriggerUnits", TriggerUnits_Load},
    {"UnaryOpUnits", UnaryOpUnits_Load},
    {"PhysicalModelUnits", PhysicalModelUnits_Load},
    {"TestUnits", TestUnits_Load},
    {"DemandUnits", DemandUnits_Load},
    {"LfdNoiseUnits", LfdNoiseUnits_Load},
    {"FftUnits", FftUnits_Load},
    {"DistortionUnits", DistortionUnits_Load},
    {"MdaPianoUnits", MdaPianoUnits_Load},
    {"CommandDemoUnits", CommandDemoUnits_Load},
    {"LinkUnits", LinkUnits_Load},
    {"SPLimiterUnits", SPLimiterUnits_Load},
}};

}  // namespace

std::span<const UnitFamily> UnitFamilies() { return kFamilies; }

}  // namespace orvane
