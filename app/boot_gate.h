// A hold at the end of the boot, for tests of what the program does while
// its engine boots (commands queued during a slow boot, a boot that fails).
//
// Only with the environment variable ORVANE_BOOT_GATE naming a file: the
// engine's boot check then creates "<file>.waiting" (so the test knows the
// command port is already open and the boot is under way), and waits until
// <file> exists, at most 60 seconds, or until a quit signal arrives (the
// boot then ends at once and the program stops, as for a signal that came
// during any other step of the boot). A gate file whose first line begins
// with "fail:" fails the boot with the rest of that line as the error.
// Without the variable there is no check and the boot is not held.
#pragma once

#include <functional>
#include <string>

namespace orvane {

// The boot check to install (OrvaneEngine::onBootCheck), or none.
[[nodiscard]] std::function<std::string()> bootGateFromEnvironment();

}  // namespace orvane
