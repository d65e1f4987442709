#include "platform/game_controller.h"

#include <SDL2/SDL.h>

#include <chrono>
#include <thread>

namespace orvane::platform {
namespace {

// SDL's controls by SDL's own enums: SDL numbers its buttons A, B, X, Y,
// BACK, GUIDE, START, ..., an order that is not ours.
struct ButtonRow {
  SDL_GameControllerButton sdl;
  ControllerButton button;
};
constexpr ButtonRow kButtonRows[] = {
    {SDL_CONTROLLER_BUTTON_A, ControllerButton::A},
    {SDL_CONTROLLER_BUTTON_B, ControllerButton::B},
    {SDL_CONTROLLER_BUTTON_X, ControllerButton::X},
    {SDL_CONTROLLER_BUTTON_Y, ControllerButton::Y},
    {SDL_CONTROLLER_BUTTON_BACK, ControllerButton::Back},
    {SDL_CONTROLLER_BUTTON_GUIDE, ControllerButton::Guide},
    {SDL_CONTROLLER_BUTTON_START, ControllerButton::Start},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, ControllerButton::LeftStick},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, ControllerButton::RightStick},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, ControllerButton::LeftShoulder},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, ControllerButton::RightShoulder},
    {SDL_CONTROLLER_BUTTON_DPAD_UP, ControllerButton::DpadUp},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, ControllerButton::DpadDown},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, ControllerButton::DpadLeft},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, ControllerButton::DpadRight},
};

// A stick axis, or a trigger that is reported as a button value.
struct AxisRow {
  SDL_GameControllerAxis sdl;
  bool trigger;
  ControllerAxis axis;
  ControllerButton button;
  bool negate;  // SDL's Y axes grow downwards, ours upwards
};
constexpr AxisRow kAxisRows[] = {
    {SDL_CONTROLLER_AXIS_LEFTX, false, ControllerAxis::LeftX, {}, false},
    {SDL_CONTROLLER_AXIS_LEFTY, false, ControllerAxis::LeftY, {}, true},
    {SDL_CONTROLLER_AXIS_RIGHTX, false, ControllerAxis::RightX, {}, false},
    {SDL_CONTROLLER_AXIS_RIGHTY, false, ControllerAxis::RightY, {}, true},
    {SDL_CONTROLLER_AXIS_TRIGGERLEFT, true, {}, ControllerButton::LeftTrigger, false},
    {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, true, {}, ControllerButton::RightTrigger, false},
};

constexpr float kAxisFullScale = 32767.0f;

const ButtonRow* findButton(uint8_t sdl) {
  for (const ButtonRow& row : kButtonRows)
    if (static_cast<int>(row.sdl) == static_cast<int>(sdl)) return &row;
  return nullptr;
}

const AxisRow* findAxis(uint8_t sdl) {
  for (const AxisRow& row : kAxisRows)
    if (static_cast<int>(row.sdl) == static_cast<int>(sdl)) return &row;
  return nullptr;
}

ControllerId idOf(SDL_JoystickID which) { return static_cast<ControllerId>(static_cast<uint32_t>(which)); }

ControllerEvent translate(const SDL_Event& e) {
  ControllerEvent out;
  switch (e.type) {
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
      if (const ButtonRow* row = findButton(e.cbutton.button)) {
        out.kind = e.type == SDL_CONTROLLERBUTTONDOWN ? ControllerEventKind::ButtonPressed
                                                      : ControllerEventKind::ButtonReleased;
        out.id = idOf(e.cbutton.which);
        out.button = row->button;
      }
      break;
    case SDL_CONTROLLERAXISMOTION:
      if (const AxisRow* row = findAxis(e.caxis.axis)) {
        out.id = idOf(e.caxis.which);
        // In float: negating raw -32768 as a 16-bit integer would overflow.
        const float v = static_cast<float>(e.caxis.value) / kAxisFullScale;
        out.value = row->negate ? -v : v;
        if (row->trigger) {
          out.kind = ControllerEventKind::ButtonValue;
          out.button = row->button;
        } else {
          out.kind = ControllerEventKind::Axis;
          out.axis = row->axis;
        }
      }
      break;
    case SDL_CONTROLLERDEVICEADDED: {
      // The event names a device index, which is only good until the next
      // change of the device list: turn it into the lasting instance id now.
      const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(e.cdevice.which);
      if (id >= 0) {
        out.kind = ControllerEventKind::Connected;
        out.id = idOf(id);
      }
      break;
    }
    case SDL_CONTROLLERDEVICEREMOVED:
      out.kind = ControllerEventKind::Disconnected;
      out.id = idOf(e.cdevice.which);
      break;
    default: break;
  }
  return out;
}

SDL_GameController* controllerOf(const std::map<ControllerId, void*>& open, ControllerId id) {
  const auto it = open.find(id);
  return it == open.end() ? nullptr : static_cast<SDL_GameController*>(it->second);
}

}  // namespace

GameControllers::~GameControllers() {
  for (auto& [id, gc] : mOpen) SDL_GameControllerClose(static_cast<SDL_GameController*>(gc));
}

bool GameControllers::start() {
  if (mStarted) return true;
  // With SIGINT and SIGTERM at their defaults SDL would install handlers that
  // turn them into quit events, which nobody here reads: the process would no
  // longer stop on them. Override, so the environment cannot turn that on.
  SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1", SDL_HINT_OVERRIDE);
  // There is no window whose focus could gate input.
  SDL_SetHintWithPriority(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1", SDL_HINT_OVERRIDE);
  if (SDL_Init(SDL_INIT_GAMECONTROLLER) != 0) return false;
  mStarted = true;
  return true;
}

void GameControllers::releaseThreadState() { SDL_TLSCleanup(); }

std::vector<ControllerId> GameControllers::connected() const {
  std::vector<ControllerId> ids;
  if (!mStarted) return ids;
  const int n = SDL_NumJoysticks();
  for (int i = 0; i < n; ++i) {
    if (!SDL_IsGameController(i)) continue;
    const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
    if (id >= 0) ids.push_back(idOf(id));
  }
  return ids;
}

bool GameControllers::nextEvent(ControllerEvent* event, int64_t waitNanos) {
  if (!mStarted) return false;
  SDL_Event e;
  int got = SDL_PollEvent(&e);
  if (!got && waitNanos > 0) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(waitNanos));
    got = SDL_PollEvent(&e);
  }
  if (!got) return false;
  *event = translate(e);
  return true;
}

std::optional<std::string> GameControllers::open(ControllerId id) {
  if (!mStarted) return std::nullopt;
  if (SDL_GameController* gc = controllerOf(mOpen, id)) {
    const char* name = SDL_GameControllerName(gc);
    return std::string(name ? name : "");
  }
  const int n = SDL_NumJoysticks();
  for (int i = 0; i < n; ++i) {
    if (idOf(SDL_JoystickGetDeviceInstanceID(i)) != id || !SDL_IsGameController(i)) continue;
    SDL_GameController* gc = SDL_GameControllerOpen(i);
    if (!gc) return std::nullopt;
    mOpen[id] = gc;
    const char* name = SDL_GameControllerName(gc);
    return std::string(name ? name : "");
  }
  return std::nullopt;
}

void GameControllers::close(ControllerId id) {
  const auto it = mOpen.find(id);
  if (it == mOpen.end()) return;
  SDL_GameControllerClose(static_cast<SDL_GameController*>(it->second));
  mOpen.erase(it);
}

bool GameControllers::isConnected(ControllerId id) const {
  SDL_GameController* gc = controllerOf(mOpen, id);
  return gc && SDL_GameControllerGetAttached(gc);
}

std::optional<RumbleEffect> GameControllers::buildRumble(ControllerId id, uint16_t strong, uint16_t weak) const {
  SDL_GameController* gc = controllerOf(mOpen, id);
  if (!gc || !SDL_GameControllerGetAttached(gc) || !SDL_GameControllerHasRumble(gc)) return std::nullopt;
  return RumbleEffect{id, strong, weak};
}

bool GameControllers::play(const RumbleEffect& effect) const {
  SDL_GameController* gc = controllerOf(mOpen, effect.id);
  if (!gc || !SDL_GameControllerGetAttached(gc)) return false;
  // Duration 0: until the motors are set again; the service ends it itself.
  return SDL_GameControllerRumble(gc, effect.strong, effect.weak, 0) == 0;
}

void GameControllers::stop(const RumbleEffect& effect) const {
  SDL_GameController* gc = controllerOf(mOpen, effect.id);
  if (!gc || !SDL_GameControllerGetAttached(gc)) return;
  (void)SDL_GameControllerRumble(gc, 0, 0, 0);
}

}  // namespace orvane::platform
