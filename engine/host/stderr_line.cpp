/*
 * Formats the arguments to stderr, then flushes before returning to the caller.
 */
#include "engine/host/stderr_line.h"

#include <cstdarg>
#include <cstdio>

namespace orvane {

void stderrLine(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vfprintf(stderr, fmt, args);
  va_end(args);
  std::fflush(stderr);
}

}  // namespace orvane
