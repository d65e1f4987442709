// Game controllers through SDL2's game-controller API: the few operations the
// gamepad service needs, with SDL kept out of every header.
//
// A controller is named by its SDL instance id, which SDL never hands out
// twice in a process; there is no limit of four. SDL reads its mapping
// database, plus the lines of SDL_GAMECONTROLLERCONFIG, when start() brings it
// up, and reports every control in the SDL mapping vocabulary (a, b, x, y,
// leftshoulder, ...). Events come out in our own terms:
//   - the 15 digital buttons as pressed and released;
//   - the triggers (SDL axes 0..32767) as button values raw / 32767;
//   - the sticks as axes raw / 32767, both Y axes negated in float so that up
//     is positive as on XInput (raw -32768 becomes slightly above 1; the
//     caller clamps);
//   - connected and disconnected controllers.
// SDL's other events (raw joystick events, touchpads, sensors, paddles, the
// MISC1 button) come out as Ignored. Joystick events are never disabled:
// SDL makes the controller events from them.
//
// Not thread-safe: one object, used on one thread, makes every SDL call of the
// process's gamepad service. SDL itself stays up until the process ends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::platform {

using ControllerId = uint64_t;

// The controls, named as in the SDL mapping vocabulary.
enum class ControllerButton : uint8_t {
  A,  // bottom face button
  B,  // right face button
  X,  // left face button
  Y,  // top face button
  LeftShoulder,
  RightShoulder,
  LeftTrigger,  // analog: reported as button values
  RightTrigger,
  Back,
  Start,
  LeftStick,  // stick press
  RightStick,
  DpadUp,
  DpadDown,
  DpadLeft,
  DpadRight,
  Guide,
};

enum class ControllerAxis : uint8_t {
  LeftX,
  LeftY,
  RightX,
  RightY,
  DpadX,  // SDL reports its d-pad as buttons: these two never occur
  DpadY,
};

enum class ControllerEventKind : uint8_t {
  Ignored,
  ButtonPressed,
  ButtonReleased,
  ButtonValue,  // value 0..1
  Axis,         // value -1..1, up and right positive
  Connected,
  Disconnected,
};

struct ControllerEvent {
  ControllerEventKind kind = ControllerEventKind::Ignored;
  ControllerId id = 0;
  ControllerButton button = ControllerButton::A;  // the button kinds
  ControllerAxis axis = ControllerAxis::LeftX;    // Axis
  float value = 0.0f;                             // ButtonValue and Axis
};

// Both motors of one controller at fixed magnitudes, until stopped.
struct RumbleEffect {
  ControllerId id = 0;
  uint16_t strong = 0;  // the low-frequency motor
  uint16_t weak = 0;    // the high-frequency motor
};

class GameControllers {
 public:
  GameControllers() = default;
  // Closes the controllers it opened; SDL stays up.
  ~GameControllers();
  GameControllers(const GameControllers&) = delete;
  GameControllers& operator=(const GameControllers&) = delete;

  // Brings SDL's game-controller subsystem up, with SDL's signal handlers
  // off (the process keeps its own SIGINT and SIGTERM) and input accepted
  // without a focused window. False when SDL cannot start; nothing else works
  // then.
  [[nodiscard]] bool start();

  // A thread that made SDL calls and ends without the process: frees what
  // SDL keeps for the thread.
  static void releaseThreadState();

  // The controllers connected now, in SDL's device order.
  std::vector<ControllerId> connected() const;

  // The next event; when none is there, looks once more after waitNanos (0:
  // not at all). False when none came. The wait is one sleep: SDL's own
  // timed wait looks every millisecond, which keeps an idle process busy.
  bool nextEvent(ControllerEvent* event, int64_t waitNanos);

  // Opens the connected controller with this id (or finds it already open)
  // and answers its display name; none when no connected controller has the
  // id.
  std::optional<std::string> open(ControllerId id);
  // Closes it; nothing when it is not open.
  void close(ControllerId id);
  // Whether the id is open and still attached.
  bool isConnected(ControllerId id) const;

  // An effect for an open, attached controller that has rumble motors; none
  // otherwise.
  std::optional<RumbleEffect> buildRumble(ControllerId id, uint16_t strong, uint16_t weak) const;
  // Sets the motors to the effect's magnitudes until changed; false when the
  // controller is gone or refuses.
  bool play(const RumbleEffect& effect) const;
  // Sets the motors to zero; nothing when the controller is gone.
  void stop(const RumbleEffect& effect) const;

 private:
  bool mStarted = false;
  std::map<ControllerId, void*> mOpen;  // id -> SDL_GameController
};

}  // namespace orvane::platform
