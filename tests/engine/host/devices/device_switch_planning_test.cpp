// The switch planner's rules as a table: the driver the names resolve
// under, cross-driver (cold) plans, unknown devices, ASIO's own input, the
// nearest offered rate, the remembered rate, input enabling and the
// channel-count rule.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/host/devices/device_switch_planning.h"

namespace orvane {
namespace {

// Runs the planner as a pure check of context plus request against an expected plan: each case
// takes a fresh copy of one baseline context, lets its setup change what the rule under test
// depends on, and compares the plan with its row. The pairs are chosen so that names tell drivers
// apart: Focusrite exists only under ASIO, Headphones only under Windows Audio, and the USB
// interface only with a "(2)" suffix. A second test calls the rate and input-count helpers
// directly with edge values.
const DevicePairs kPairs = {
    {"DirectSound", "Speakers"}, {"DirectSound", "Mic"},          {"DirectSound", "USB Interface (2)"},
    {"ASIO", "Focusrite"},       {"Windows Audio", "Headphones"},
};

// The baseline is a settled state in which a plain request for Speakers needs no cold switch, so a
// cold plan in the table comes from the case's own change.
SwitchContext Context() {
  SwitchContext c;
  c.hasDeviceManager = true;
  c.currentDriver = "DirectSound";
  c.pairs = kPairs;
  c.currentDeviceName = "Speakers";
  c.currentRate = 48000.0;
  c.currentOutputs = 2;
  // Zero inputs is what lets a case that names an input reach the enabling rule; with inputs
  // already on, the plan leaves the count at -1.
  c.currentInputs = 0;
  // With -1 configured the count falls back to 64, capped by what the device lists.
  c.configuredInputs = -1;
  return c;
}

// Rows fill these members by position, so a member added or moved here shifts the meaning of each
// row in the table. When an error is expected, the values after it are placeholders that are not
// compared.
struct PlanCase {
  const char* name;
  SwitchRequest request;
  std::function<void(SwitchContext&)> setup;
  // Expected.
  std::string error;
  bool driverChange;
  std::string newDriver;
  std::string input;
  // 0.0 means the plan asks for no rate. A non-zero value alone does not make the plan cold: a
  // request for the current 48000 is passed through and stays hot.
  double sampleRate;
  bool rateFromNearest;
  bool rateFromMemory;
  // -1 means the plan does not enable inputs; otherwise it is the channel count to open.
  int32_t inputChannels;
  // Set when the preferred driver lacks the device but the current one has it.
  bool keepCurrentDriver;
  bool cold;
};

// The origin matters to the result: a User request consults the preferred driver first, an
// Automatic one stays with the current driver.
SwitchRequest Out(const std::string& output, bool client = true) {
  SwitchRequest r;
  r.output = output;
  r.origin = client ? SwapOrigin::User : SwapOrigin::Automatic;
  return r;
}

TEST(SwitchPlanning, TableOfRequests) {
  auto none = [](SwitchContext&) {};
  const std::vector<PlanCase> cases = {
      {"same driver, rate offered: hot", Out("Speakers"),
       [](SwitchContext& c) {
         c.outputRates = {44100.0, 48000.0};
       },
       "", false, "", "", 0.0, false, false, -1, false, false},
      {"a device of the preferred driver: cold, and an ASIO device is its own input (inputs enabled)", Out("Focusrite"),
       [](SwitchContext& c) { c.preferredDriver = "ASIO"; }, "", true, "ASIO", "Focusrite", 0.0, false, false, 64,
       false, true},
      {"\"__none__\" as the input is mirrored too, inputs on already",
       [] {
         // Requests that need more than an output are built by a lambda called on the spot, since
         // the row is one initialiser.
         SwitchRequest r = Out("Focusrite");
         r.input = "__none__";
         return r;
       }(),
       [](SwitchContext& c) {
         c.preferredDriver = "ASIO";
         c.currentInputs = 2;  // inputs already on: none to enable
       },
       "", true, "ASIO", "Focusrite", 0.0, false, false, -1, false, true},
      {"a device of another preferred driver, not ASIO, does not mirror", Out("Headphones"),
       [](SwitchContext& c) { c.preferredDriver = "Windows Audio"; }, "", true, "Windows Audio", "", 0.0, false, false,
       -1, false, true},
      {"a device only on another driver is not looked for there", Out("Focusrite"), none,
       "device 'Focusrite' not available on driver 'DirectSound'", false, "", "", 0.0, false, false, -1, false, false},
      {"unknown device", Out("Nope"), none, "device 'Nope' not available on driver 'DirectSound'", false, "", "", 0.0,
       false, false, -1, false, false},
      {"unknown input",
       [] {
         SwitchRequest r = Out("Speakers");
         // The output is valid here, so the error can only come from the input lookup.
         r.input = "Ghost";
         return r;
       }(),
       none, "device 'Ghost' not available on driver 'DirectSound'", false, "", "Ghost", 0.0, false, false, -1, false,
       false},
      {"no driver at all: searched everywhere, exact before suffixed", Out("USB Interface"),
       [](SwitchContext& c) { c.currentDriver.clear(); }, "", true, "DirectSound", "", 0.0, false, false, -1, false,
       true},
      {"no driver and unknown: '(none)'", Out("Nope"), [](SwitchContext& c) { c.currentDriver.clear(); },
       "device 'Nope' not available on driver '(none)'", false, "", "", 0.0, false, false, -1, false, false},
      {"rate not offered: nearest, cold", Out("Speakers"),
       [](SwitchContext& c) {
         // 44100 is 3900 away from the current 48000 and 96000 is 48000 away, so 44100 wins.
         c.outputRates = {44100.0, 96000.0};
       },
       "", false, "", "", 44100.0, true, false, -1, false, true},
      {"nearest from the input's rates when the output lists none", Out("Speakers"),
       [](SwitchContext& c) { c.inputRates = {96000.0}; }, "", false, "", "", 96000.0, true, false, -1, false, true},
      {"remembered rate", Out("Speakers"), [](SwitchContext& c) { c.rememberedRate = 44100; }, "", false, "", "",
       44100.0, false, true, -1, false, true},
      {"requested rate equal to the current one: hot",
       [] {
         SwitchRequest r = Out("Speakers");
         r.sampleRate = 48000.0;
         return r;
       }(),
       none, "", false, "", "", 48000.0, false, false, -1, false, false},
      {"forced cold",
       [] {
         SwitchRequest r = Out("Speakers");
         r.forceCold = true;
         return r;
       }(),
       none, "", false, "", "", 0.0, false, false, -1, false, true},
      {"input enabled on a device without inputs: as many as listed (numInputs -1)",
       [] {
         SwitchRequest r = Out("Speakers");
         r.input = "Mic";
         return r;
       }(),
       [](SwitchContext& c) { c.planInputChannels = 8; }, "", false, "", "Mic", 0.0, false, false, 8, false, true},
      {"input enabled with numInputs 0: 2",
       [] {
         SwitchRequest r = Out("Speakers");
         r.input = "Mic";
         return r;
       }(),
       [](SwitchContext& c) { c.configuredInputs = 0; }, "", false, "", "Mic", 0.0, false, false, 2, false, true},
      {"input enabled with numInputs 4, device lists 1: 1",
       [] {
         SwitchRequest r = Out("Speakers");
         r.input = "Mic";
         return r;
       }(),
       [](SwitchContext& c) {
         // The configured 4 is capped by the single channel the device lists, giving 1.
         c.configuredInputs = 4;
         c.planInputChannels = 1;
       },
       "", false, "", "Mic", 0.0, false, false, 1, false, true},
      {"another output channel count: cold", Out("Speakers"), [](SwitchContext& c) { c.outputChannels = 8; }, "", false,
       "", "", 0.0, false, false, -1, false, true},
      {"client request, preferred ASIO, device only on the current driver: kept", Out("Speakers"),
       [](SwitchContext& c) { c.preferredDriver = "ASIO"; }, "", false, "", "", 0.0, false, false, -1, true, false},
      {"automatic request never consults the preferred driver", Out("Speakers", false),
       [](SwitchContext& c) { c.preferredDriver = "ASIO"; }, "", false, "", "", 0.0, false, false, -1, false, false},
      {"no device manager: nothing is looked up", Out("Anything"), [](SwitchContext& c) { c.hasDeviceManager = false; },
       "", false, "", "", 0.0, false, false, -1, false, false},
  };
  for (const PlanCase& k : cases) {
    SCOPED_TRACE(k.name);
    SwitchContext context = Context();
    // Setup must run before planning and on this case's own copy, or one case's changes would
    // reach the next.
    k.setup(context);
    const SwitchPlan plan = planDeviceSwitch(k.request, context);
    EXPECT_EQ(plan.error, k.error);
    // A refused request is judged by its message alone.
    if (!k.error.empty()) continue;
    EXPECT_EQ(plan.driverChange, k.driverChange);
    EXPECT_EQ(plan.newDriver, k.newDriver);
    EXPECT_EQ(plan.input, k.input);
    EXPECT_EQ(plan.sampleRate, k.sampleRate);
    EXPECT_EQ(plan.rateFromNearest, k.rateFromNearest);
    EXPECT_EQ(plan.rateFromMemory, k.rateFromMemory);
    EXPECT_EQ(plan.inputChannels, k.inputChannels);
    EXPECT_EQ(plan.keepCurrentDriver, k.keepCurrentDriver);
    EXPECT_EQ(plan.cold, k.cold);
  }
}

TEST(SwitchPlanning, NearestRateAndInputCount) {
  // A result of 0.0 means no change of rate: nothing is listed, there is no target, or the target
  // is already offered.
  EXPECT_EQ(nearestSupportedRate({}, 48000.0), 0.0);
  EXPECT_EQ(nearestSupportedRate({44100.0}, 0.0), 0.0);
  EXPECT_EQ(nearestSupportedRate({44100.0, 48000.4}, 48000.0), 0.0) << "listed, compared as integers";
  // The list is deliberately unsorted: the distances are 48000, 3900 and 40200, so the middle
  // entry is chosen.
  EXPECT_EQ(nearestSupportedRate({96000.0, 44100.0, 88200.0}, 48000.0), 44100.0);
  EXPECT_EQ(nearestSupportedRate({44000.0, 52000.0}, 48000.0), 44000.0) << "the earliest on a tie";

  struct Count {
    int32_t requested, configured, device, expected;
  };
  // A request of -1 defers to the configured count, where 0 gives 2 and -1 gives 64. A device
  // count of 0 sets no cap, so {-1, 6, 0} stays 6, while {3, -1, 2} drops to 2. An explicit
  // request for 0 stands even with 8 configured.
  for (const Count& c : std::vector<Count>{{-1, 0, 1, 1},
                                           {-1, 0, 0, 2},
                                           {-1, -1, 0, 64},
                                           {-1, -1, 2, 2},
                                           {-1, 6, 0, 6},
                                           {3, -1, 0, 3},
                                           {3, -1, 2, 2},
                                           {0, 8, 4, 0}})
    EXPECT_EQ(inputChannelCount(c.requested, c.configured, c.device), c.expected)
        << c.requested << " " << c.configured << " " << c.device;
}

}  // namespace
}  // namespace orvane
