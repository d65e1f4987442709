// A call to a device's server when the system makes no thread for it: a
// client's call is not made and its outcome says why, so that no request
// waits on a device without a bound; a shutdown's call is made in place.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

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

// A call abandoned past its bound that returns later: what it and its
// disposal hold (here a driver whose owner let go of it meanwhile, freed
// slowly) is gone by the time the shutdown's wait counts it settled, so the
// process never ends under its destruction.
TEST(DeviceServerCall, AnAbandonedCallLetsGoOfWhatItHoldsBeforeItCountsAsSettled) {
  struct Driver {
    std::atomic<bool>* freed;
    ~Driver() {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      freed->store(true);
    }
  };
  std::atomic<bool> release{false};
  std::atomic<bool> freed{false};
  std::atomic<bool> disposed{false};
  std::shared_ptr<Driver> driver(new Driver{&freed});
  const DeviceCall outcome = callDeviceServer(
      "scan",
      [driver, &release] {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      {std::chrono::milliseconds(50), false}, [&disposed] { disposed.store(true); });
  ASSERT_EQ(outcome, DeviceCall::Abandoned);
  EXPECT_FALSE(deviceServerAnswering());
  driver.reset();  // the owner goes; the call keeps the driver
  EXPECT_FALSE(freed.load());
  release.store(true);
  ASSERT_TRUE(awaitAbandonedCalls({std::chrono::seconds(30), false}));
  EXPECT_TRUE(disposed.load());
  EXPECT_TRUE(freed.load()) << "counted settled while its driver was still being freed";
  EXPECT_TRUE(deviceServerAnswering());
}

}  // namespace
}  // namespace orvane::platform
