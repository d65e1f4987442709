#include "platform/jack_messages.h"

#include <jack/jack.h>

#include <chrono>
#include <mutex>

#include "platform/host_log.h"

namespace orvane::platform {
namespace {

constexpr int64_t kRepeatIntervalMs = 60'000;
// libjack has a few dozen texts; the table only has to hold those of one try.
constexpr size_t kRememberedTexts = 32;

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void sayJackMessage(const char* message) {
  // Never freed: a JACK call left to finish on its own at the program's
  // exit (a close the server does not answer) still reports through here
  // after the exit's destructors ran.
  static auto* const mutex = new std::mutex;
  static auto* const said = new RepeatedTexts(kRepeatIntervalMs, kRememberedTexts);
  const std::string_view text = message != nullptr ? message : "";
  std::optional<uint32_t> held;
  {
    const std::lock_guard<std::mutex> lock(*mutex);
    held = said->admit(text, steadyMs());
  }
  if (!held) return;
  if (*held == 0)
    hostLog("[jack] %.*s\n", static_cast<int>(text.size()), text.data());
  else
    hostLog("[jack] %.*s (and %u times more in the last minute)\n", static_cast<int>(text.size()), text.data(), *held);
}

}  // namespace

std::optional<uint32_t> RepeatedTexts::admit(std::string_view text, int64_t nowMs) {
  for (size_t i = 0; i < mSaid.size(); ++i) {
    Said& s = mSaid[i];
    if (s.text != text) continue;
    if (nowMs - s.atMs < mIntervalMs) {
      ++s.held;
      return std::nullopt;
    }
    const uint32_t held = s.held;
    s.atMs = nowMs;
    s.held = 0;
    return held;
  }
  if (mSaid.size() >= mCapacity) mSaid.erase(mSaid.begin());
  mSaid.push_back({std::string(text), nowMs, 0});
  return 0u;
}

void routeJackMessages() {
  jack_set_error_function(sayJackMessage);
  jack_set_info_function(sayJackMessage);
}

}  // namespace orvane::platform
