// The host logger: console lines of every thread but the audio thread.
//
// Each call hands its text to the console writer (platform/console_writer.h)
// and returns: no caller ever waits for the console. The text carries its own
// tag and line end; escape, carriage return and backspace bytes go as \xNN.
// The audio thread logs through the ring logger instead
// (engine/services/ring_log.h), whose lines reach this one by the gateway
// thread.
//
//   hostLog("[recording] stopped: %s\n", ClientText(path).c_str());   // always written
//   hostLogUnlessQuiet("[orvane] state: %s -> %s (%s)\n", ...);
#pragma once

#include <chrono>
#include <string_view>

namespace orvane::platform {

// A line that is always written: warnings, errors, device and "[link]" lines.
void hostLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same, unformatted.
void hostLogText(std::string_view text);
// The engine host's ordinary lines: silenced when "ORVANE_QUIET" is on (read
// once per process, platform/env_flag.h).
void hostLogUnlessQuiet(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Whether "ORVANE_QUIET" silences hostLogUnlessQuiet.
[[nodiscard]] bool hostLogQuiet();

// Waits until the lines logged so far are on the console; false when the
// console has taken nothing for `patience` (see ConsoleWriter::flush). For
// tests that read the standard error stream back, and for the program's end.
bool flushHostLog(std::chrono::milliseconds patience = std::chrono::seconds(2));

}  // namespace orvane::platform
