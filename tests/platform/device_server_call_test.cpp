// A call to a device's server when the system makes no thread for it: a
// client's call is not made and its outcome says why, so that no request
// waits on a device without a bound; a shutdown's call is made in place.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/thread_starts_refused.h"
#include "platform/device_server_call.h"

namespace orvane::platform {
namespace {

TEST(DeviceServerCall, WithoutAThreadAClientsCallIsRefusedWithTheReasonAndAShutdownsIsMadeInPlace) {
  struct Case {
    const char* name;
    DeviceCallLimit limit;
    DeviceCall outcome;
    bool made;
    std::string error;
  };
  const Case cases[] = {
      {"a device change", kDeviceCallLimit, DeviceCall::NoThread, false,
       "no thread could be made for the call to the audio device"},
      {"a shutdown", kShutdownCallLimit, DeviceCall::Returned, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool made = false;
    DeviceCall outcome = DeviceCall::Returned;
    test::runWithThreadStartsRefused([&] {
      outcome = callDeviceServer(
          "open", [&made] { made = true; }, c.limit);
    });
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(made, c.made);
    EXPECT_EQ(deviceCallError(outcome, c.limit), c.error);
    EXPECT_EQ(neverRan(outcome), !c.made);
    // Nothing was left running: the device layer answers as before.
    EXPECT_TRUE(deviceServerAnswering());
  }
  // With threads to be had again, a call is made on its own thread.
  bool made = false;
  EXPECT_EQ(callDeviceServer(
                "open", [&made] { made = true; }, kDeviceCallLimit),
            DeviceCall::Returned);
  EXPECT_TRUE(made);
}

}  // namespace
}  // namespace orvane::platform
