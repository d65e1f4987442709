/*
 * Starts, stops and times out rumbles, with state.rumbles as the record of what is playing.
 * Starting replaces a controller's entry, so a name has at most one; stopping and expiry remove
 * entries. Nothing here takes a lock on that record, so these functions belong on the worker
 * thread, and service_rumble must be called repeatedly because deadlines are checked nowhere else.
 */
#include "gamepad/src/io/rumble.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/float_to_int.h"

namespace orvane::gamepad {

uint16_t rumble_magnitude(float x) {
  const float c = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;  // NaN fails the first test: 0
  // Clamping first keeps the product within uint16_t: 1 gives 65535, and 0.5 gives 32767.5, cut to
  // 32767.
  return static_cast<uint16_t>(truncToInt32(c * 65535.0f));
}

void start_rumble(GamepadWorkerState& state, std::string_view device, float strong, float weak, int32_t durationMs) {
  std::vector<std::pair<platform::ControllerId, std::string>> targets;
  for (const auto& [id, pad] : state.known)
    if (device == "*" || pad.name == device) targets.emplace_back(id, pad.name);
  // An unknown name leaves here, before any playing rumble is touched.
  if (targets.empty()) return;

  const uint16_t s = rumble_magnitude(strong);
  const uint16_t w = rumble_magnitude(weak);
  for (const auto& target : targets) {
    const platform::ControllerId id = target.first;
    const std::string& name = target.second;
    // The rumble being replaced is dropped without a stop: the new one sets
    // the motors in its place.
    const size_t before = state.rumbles.size();
    std::erase_if(state.rumbles, [&](const ActiveRumble& r) { return r.device == name; });
    const bool replaced = state.rumbles.size() != before;

    bool playing = false;
    std::optional<platform::RumbleEffect> effect;
    if (state.library.isConnected(id)) effect = state.library.buildRumble(id, s, w);
    if (effect) playing = state.library.play(*effect);
    if (!playing) {
      // Nothing took over the motors: without this the replaced rumble would
      // go on with nobody left to end it.
      if (replaced) state.library.stop(platform::RumbleEffect{id, 0, 0});
      // One controller that refuses does not keep the rest of a "*" request from playing.
      continue;
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // A duration of 0 or less leaves the deadline empty, which service_rumble never treats as
    // expired.
    if (durationMs >= 1) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(durationMs);
    state.rumbles.push_back(ActiveRumble{*effect, name, deadline});
  }
}

void stop_rumble(GamepadWorkerState& state, std::string_view device) {
  // The predicate also stops the motors; erase_if calls it once per entry, so each dropped rumble
  // gets one stop.
  std::erase_if(state.rumbles, [&](const ActiveRumble& r) {
    if (device != "*" && r.device != device) return false;
    state.library.stop(r.effect);
    return true;
  });
}

void service_rumble(GamepadWorkerState& state) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(state.rumbles, [&](const ActiveRumble& r) {
    // A deadline equal to now has already expired.
    if (!r.deadline || *r.deadline > now) return false;
    state.library.stop(r.effect);
    return true;
  });
}

}  // namespace orvane::gamepad
