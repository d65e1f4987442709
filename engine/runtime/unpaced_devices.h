// The devices found not to pace their callbacks (ALSA's "null" PCM and the
// plug-ins over it call back as soon as a callback returns, thousands of
// times their rate), remembered by driver and device name for the life of
// the program. Such a device races whenever it is opened, at any rate, so
// judging it afresh at each opening would hand its audio thread a real-time
// core until the watchdog has measured it again, as often as a client asks
// for a switch. Once found, it is paced from the start of every later
// opening instead. A JACK device is the exception: it races only while its
// server freewheels, so its verdict paces it while it runs and is not kept.
//
//   UnpacedDevices unpaced;
//   const bool known = unpaced.starting({"ALSA", "default"});  // a device starts
//   if (unpaced.found({"ALSA", "default"})) pace();            // it races: pace it if it runs
//
// A verdict names the device it was made for, not "the one running": a
// device started between the measure and the verdict is not taken for the
// one measured.
//
// Any thread but the audio thread: a mutex guards the list, and the list
// grows (one entry per device found, a handful at most).
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace orvane {

struct DeviceIdentity {
  std::string driver;  // the device layer's type name ("ALSA", "JACK")
  std::string name;
  bool operator==(const DeviceIdentity&) const = default;
};

class UnpacedDevices {
 public:
  // The device is about to call back: remembered as the one started last.
  // True when it was found not to pace itself before.
  [[nodiscard]] bool starting(const DeviceIdentity& device);
  // The device was found not to pace itself: remembered for good (but a
  // JACK device). True when it is the one started last (and so the one to
  // pace now).
  [[nodiscard]] bool found(const DeviceIdentity& device);
  // Whether a verdict on the device is kept beyond the opening it was made
  // at: for every device but a JACK one.
  [[nodiscard]] static bool keptForGood(const DeviceIdentity& device);

 private:
  bool knownLocked(const DeviceIdentity& device) const;

  mutable std::mutex mMutex;
  std::vector<DeviceIdentity> mFound;
  DeviceIdentity mStarted;
  bool mAnyStarted = false;
};

}  // namespace orvane
