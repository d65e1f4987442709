// SDL virtual game controllers for the gamepad service's tests.
//
// The service's runtime lives for the rest of its process, so each scenario
// runs in a process of its own: CTest starts one per test case, and a
// scenario run after another in the same process is skipped
// (ClaimProcess). Run one by hand with --gtest_filter.
//
// VirtualPads brings SDL's joystick subsystem up on the test's thread, with
// the hints the service sets, before the service's first start, so pads can
// be there when the worker starts. SDL reads its mapping lines (and
// SDL_GAMECONTROLLERCONFIG) then, so a test that sets that variable does so
// before it makes its first pad. Each pad is a game-controller joystick named
// "Xbox Controller", which SDL maps as an XInput pad: the raw controls are
// listed in Raw below, with the triggers held released. A pad made with
// rumble records the motor magnitudes SDL hands it, in force over time.
//
// Pads are never freed: the detached worker may call a pad's rumble hook
// until the process ends.
//
//   VirtualPads pads;
//   Pad& a = pads.attach();
//   GamepadService service(log.handler());
//   pads.button(a, SDL_CONTROLLER_BUTTON_A, true);
#pragma once

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::gamepad::test {

// The raw controls of a virtual "Xbox Controller", as SDL maps them.
namespace Raw {
constexpr int A = 0, B = 1, X = 2, Y = 3, LeftShoulder = 4, RightShoulder = 5, Back = 6, Start = 7, Guide = 8,
              LeftStick = 9, RightStick = 10;
constexpr int Buttons = 11;
constexpr int LeftX = 0, LeftY = 1, LeftTrigger = 2, RightX = 3, RightY = 4, RightTrigger = 5;
constexpr int Axes = 6;
}  // namespace Raw

// False when a scenario already ran in this process.
inline bool ClaimProcess() {
  static bool claimed = false;
  return !std::exchange(claimed, true);
}
#define GAMEPAD_SCENARIO_PROCESS() \
  if (!::orvane::gamepad::test::ClaimProcess()) GTEST_SKIP() << "one gamepad scenario per process: run it alone"

struct Force {
  uint16_t strong = 0;
  uint16_t weak = 0;
  bool operator==(const Force&) const = default;
};

// What SDL set a pad's motors to, over time.
class RumbleLog {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Clock::time_point at;
    Force force;
  };

  void add(Force f) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mEntries.push_back({Clock::now(), f});
    }
    mChanged.notify_all();
  }
  // The magnitudes in force now (zero before any call).
  Force current() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries.empty() ? Force{} : mEntries.back().force;
  }
  bool everCalled() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return !mEntries.empty();
  }
  // Waits (at most 5 s) until the force in effect is f; the time it took
  // effect, or none.
  std::optional<Clock::time_point> waitFor(Force f) {
    std::unique_lock<std::mutex> lock(mMutex);
    const bool ok = mChanged.wait_for(lock, std::chrono::seconds(5),
                                      [&] { return !mEntries.empty() && mEntries.back().force == f; });
    if (!ok) return std::nullopt;
    // The first entry of the run of equal forces at the end: SDL may repeat
    // the same magnitudes.
    size_t i = mEntries.size() - 1;
    while (i > 0 && mEntries[i - 1].force == f) --i;
    return mEntries[i].at;
  }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Entry> mEntries;
};

struct Pad {
  SDL_JoystickID instance = -1;
  SDL_Joystick* joystick = nullptr;
  RumbleLog rumble;
};

class VirtualPads {
 public:
  VirtualPads() {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    ok = SDL_Init(SDL_INIT_JOYSTICK) == 0;
    EXPECT_TRUE(ok) << SDL_GetError();
  }

  Pad& attach(bool withRumble = true, const char* name = "Xbox Controller") {
    Pad* pad = new Pad();  // never freed, see above
    // Held here too, so that a detached pad, which SDL no longer refers to,
    // is still reachable rather than reported as a leak.
    static auto* const everyPad = new std::vector<Pad*>();
    everyPad->push_back(pad);
    SDL_VirtualJoystickDesc d{};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = Raw::Axes;
    d.nbuttons = Raw::Buttons;
    d.nhats = 1;  // the d-pad
    d.name = name;
    d.userdata = pad;
    if (withRumble) d.Rumble = &VirtualPads::onRumble;
    const int index = SDL_JoystickAttachVirtualEx(&d);
    EXPECT_GE(index, 0) << SDL_GetError();
    pad->joystick = SDL_JoystickOpen(index);
    EXPECT_NE(pad->joystick, nullptr) << SDL_GetError();
    pad->instance = SDL_JoystickInstanceID(pad->joystick);
    // A full-range trigger axis at 0 reads as a half-pressed trigger.
    axis(*pad, Raw::LeftTrigger, -32768);
    axis(*pad, Raw::RightTrigger, -32768);
    return *pad;
  }

  // The SDL GUID text of the pad.
  static std::string guid(const Pad& pad) {
    char text[64];
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(pad.joystick), text, sizeof text);
    return text;
  }

  void detach(Pad& pad) {
    const int n = SDL_NumJoysticks();
    SDL_JoystickClose(pad.joystick);
    pad.joystick = nullptr;
    for (int i = 0; i < n; ++i) {
      if (SDL_JoystickGetDeviceInstanceID(i) == pad.instance) {
        EXPECT_EQ(SDL_JoystickDetachVirtual(i), 0) << SDL_GetError();
        return;
      }
    }
    ADD_FAILURE() << "pad not found";
  }

  // Raw controls: the service sees them at its next pump.
  void button(Pad& pad, int raw, bool down) { SDL_JoystickSetVirtualButton(pad.joystick, raw, down ? 1 : 0); }
  void axis(Pad& pad, int raw, int16_t value) { SDL_JoystickSetVirtualAxis(pad.joystick, raw, value); }

  bool ok = false;

 private:
  static int SDLCALL onRumble(void* userdata, Uint16 low, Uint16 high) {
    static_cast<Pad*>(userdata)->rumble.add(Force{low, high});
    return 0;
  }
};

// Polls until the predicate holds (at most 5 s, a bound against hanging).
inline bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace orvane::gamepad::test
