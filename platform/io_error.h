// Errors of socket reads and writes, sorted into the few categories callers
// decide on (try again at once, give up, ...), with a text for log lines.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::platform {

enum class IoErrorKind : uint8_t {
  WouldBlock,     // nothing could be done without waiting; also a socket time-out here
  TimedOut,       // the system reported a time-out of its own
  Interrupted,    // a signal arrived first; the same call may be repeated
  WriteZero,      // a write took no bytes
  Other,          // a passing failure of a writer's own making
  Uncategorized,  // every other system error: lasting
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Uncategorized;
  int code = 0;      // the system's error number; 0 for WriteZero and Other
  std::string text;  // "<system message> (os error <code>)", or "write zero"
};

// The category of a system error number, with its text.
IoError ioErrorFromCode(int code);

// A write that took no bytes.
IoError writeZeroError();

}  // namespace orvane::platform
