// The device code's own lines: printf-formatted straight to stderr and
// flushed at once, never silenced (unlike engineLog), so that a device
// change can be followed line by line even when the process dies next.
#pragma once

namespace orvane {

void stderrLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace orvane
