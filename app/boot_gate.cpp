/*
 * Builds an optional boot check from the environment; the check polls for a file and hands back a
 * string, empty when the boot may go on.
 */
#include "app/boot_gate.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/process_signals.h"

namespace orvane {
namespace {

constexpr auto kLongestHold = std::chrono::seconds(60);
constexpr std::string_view kFailPrefix = "fail:";

std::string holdUntilOpened(const std::string& gate) {
  { std::ofstream(gate + ".waiting").put('\n'); }
  const auto deadline = std::chrono::steady_clock::now() + kLongestHold;
  // A quit signal ends the hold: the program stops as it would once up.
  while (std::chrono::steady_clock::now() < deadline && !platform::quitRequested()) {
    // Opened anew on each pass, because a stream that failed to open does not notice a file
    // created later.
    std::ifstream file(gate);
    if (file) {
      std::string line;
      std::getline(file, line);
      // Matches at the start of the line alone: "fail:no card" returns "no card".
      if (line.rfind(kFailPrefix, 0) == 0) return line.substr(kFailPrefix.size());
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

}  // namespace

std::function<std::string()> bootGateFromEnvironment() {
  const char* gate = std::getenv("ORVANE_BOOT_GATE");
  if (gate == nullptr || gate[0] == '\0') return {};
  // The path is copied into the closure, since a later change to the environment may invalidate
  // getenv's pointer.
  return [path = std::string(gate)] { return holdUntilOpened(path); };
}

}  // namespace orvane
