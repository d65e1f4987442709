// On/off switches read from the environment ("ORVANE_QUIET",
// "TALLISK_DEV_LOG"): one reading for all of them, so that every switch
// takes the same values.
#pragma once

namespace orvane::platform {

// On when the value is set, not empty and its first character is not '0'
// ("1", "yes" and "on" are on; unset, "", "0" and "0x" are off).
[[nodiscard]] bool flagValueOn(const char* value);

// The environment variable read as a flag. Reads the environment on every
// call: callers that consult a flag often keep the answer.
[[nodiscard]] bool envFlag(const char* name);

}  // namespace orvane::platform
