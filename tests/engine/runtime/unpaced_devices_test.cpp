// The verdicts on devices that do not pace their callbacks: kept by driver
// and device name, and a verdict paces only the device it names.
#include "engine/runtime/unpaced_devices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

// One call, in order: a device starts, or is found racing; and what it
// answers.
struct Call {
  enum Kind { Start, Found } kind;
  DeviceIdentity device;
  bool answer;
  const char* why;
};

TEST(UnpacedDevices, AVerdictHoldsForItsDeviceAtEveryLaterStartAndPacesOnlyTheDeviceItNames) {
  const DeviceIdentity nullPcm{"ALSA", "default"};
  const DeviceIdentity plug{"ALSA", "Plug over null"};
  const DeviceIdentity jackDefault{"JACK", "default"};
  const std::vector<Call> calls = {
      {Call::Found, nullPcm, false, "nothing started yet: nothing to pace now"},
      {Call::Start, nullPcm, true, "found before its first start"},
      {Call::Start, plug, false, "another device of the same driver is judged afresh"},
      {Call::Found, nullPcm, false, "a verdict on a device no longer running paces not the one that is"},
      {Call::Start, jackDefault, false, "the same name under another driver is another device"},
      {Call::Found, jackDefault, true, "a JACK server that freewheels is paced while it runs"},
      {Call::Start, jackDefault, false, "but its verdict is not kept: it raced only while its server freewheeled"},
      {Call::Start, nullPcm, true, "back to it, after others"},
      {Call::Start, nullPcm, true, "opened again (another rate, a reopen)"},
      {Call::Found, plug, false, "not the one started last"},
      {Call::Start, plug, true, "its verdict holds from its next start"},
      {Call::Found, plug, true, "found again while it runs: paced now"},
  };
  UnpacedDevices unpaced;
  for (const Call& call : calls) {
    SCOPED_TRACE(call.why);
    const bool answer = call.kind == Call::Start ? unpaced.starting(call.device) : unpaced.found(call.device);
    EXPECT_EQ(answer, call.answer);
  }
}

}  // namespace
}  // namespace orvane
