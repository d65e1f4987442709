#include "gamepad/src/device/gamepad_devices.h"

#include <algorithm>
#include <optional>
#include <string>

#include "gamepad/src/state/control_names.h"
#include "osc/src/normalize/normalize_name.h"

namespace orvane::gamepad {
namespace {

using platform::ControllerEvent;
using platform::ControllerEventKind;

// Events taken in one pump at most: a controller that never stops talking
// must not keep the worker from its commands and rumble deadlines. What is
// left waits in the library's queue for the next pass.
constexpr int kMaxEventsPerPump = 1024;

bool nameTaken(const GamepadWorkerState& state, const std::string& name) {
  return std::any_of(state.known.begin(), state.known.end(), [&](const auto& kv) { return kv.second.name == name; });
}

// The change an event makes to a known controller's slots, if any.
std::optional<ControlChange> shape(KnownGamepad& pad, const ControllerEvent& e) {
  if (e.kind == ControllerEventKind::Axis) {
    const std::optional<uint32_t> index = axis_index(e.axis);
    if (!index) return std::nullopt;
    return axis_value_changed(pad.axes, *index, e.value);
  }
  const std::optional<uint32_t> index = button_index(e.button);
  if (!index) return std::nullopt;
  switch (e.kind) {
    case ControllerEventKind::ButtonPressed: return button_pressed(pad.buttons, *index);
    case ControllerEventKind::ButtonReleased: return button_released(pad.buttons, *index);
    case ControllerEventKind::ButtonValue: return button_value_changed(pad.buttons, *index, e.value);
    default: return std::nullopt;
  }
}

void handle(GamepadWorkerState& state, const ControllerEvent& e, std::vector<GamepadInputEvent>& out) {
  switch (e.kind) {
    case ControllerEventKind::ButtonPressed:
    case ControllerEventKind::ButtonReleased:
    case ControllerEventKind::ButtonValue:
    case ControllerEventKind::Axis: {
      const auto it = state.known.find(e.id);
      if (it == state.known.end()) return;
      const std::optional<ControlChange> change = shape(it->second, e);
      // A disabled controller's slots keep the new state, so that after it
      // is enabled again only a real movement is reported.
      if (change && state.devices.isEnabled(it->second.name)) out.push_back(make_input_event(it->second.name, *change));
      return;
    }
    case ControllerEventKind::Connected:
      if (upsert_gamepad_device(state, e.id)) out.push_back(GamepadInputEvent{});
      return;
    case ControllerEventKind::Disconnected:
      if (remove_gamepad_device(state, e.id)) out.push_back(GamepadInputEvent{});
      return;
    case ControllerEventKind::Ignored: return;
  }
}

}  // namespace

bool upsert_gamepad_device(GamepadWorkerState& state, platform::ControllerId id) {
  // Known first: SDL announces the controllers present at start-up once more,
  // and they must be neither opened again nor announced.
  if (state.known.count(id)) return false;
  const std::optional<std::string> displayName = state.library.open(id);
  if (!displayName) return false;
  const std::string base = osc_codec::normalize_name(*displayName);
  std::string candidate = base;
  for (uint64_t n = 2; nameTaken(state, candidate); ++n) candidate = base + "_" + std::to_string(n);
  state.devices.append(candidate);
  state.known.emplace(id, KnownGamepad{std::move(candidate), {}, {}});
  return true;
}

bool remove_gamepad_device(GamepadWorkerState& state, platform::ControllerId id) {
  const auto it = state.known.find(id);
  if (it == state.known.end()) return false;
  const std::string name = std::move(it->second.name);
  state.known.erase(it);
  std::erase_if(state.rumbles, [&](const ActiveRumble& r) { return r.device == name; });
  state.devices.remove(name);
  state.library.close(id);
  return true;
}

std::vector<GamepadInputEvent> pump_gamepad_events(GamepadWorkerState& state, int64_t waitNanos) {
  std::vector<GamepadInputEvent> out;
  ControllerEvent e;
  if (!state.library.nextEvent(&e, waitNanos)) return out;
  handle(state, e, out);
  for (int n = 1; n < kMaxEventsPerPump && state.library.nextEvent(&e, 0); ++n) handle(state, e, out);
  return out;
}

GamepadInputEvent make_input_event(std::string_view device, const ControlChange& change) {
  GamepadInputEvent event;
  event.pressed = change.pressed;
  event.value = change.value;
  event.device = std::string(device);
  if (change.kind == ControlKind::Button) {
    event.kind = GamepadInputEvent::Kind::Button;
    event.control = name_or_indexed(button_table_name(change.index), "button", change.index);
  } else {
    event.kind = GamepadInputEvent::Kind::Axis;
    event.control = name_or_indexed(axis_table_name(change.index), "axis", change.index);
  }
  return event;
}

}  // namespace orvane::gamepad
