/*
 * Formats each piece into a stack buffer, splits it at line ends and gathers the parts in a member
 * buffer, which goes to the engine log at each line end or when the next part would not fit.
 */
#include "server/log_line.h"

#include <cstdio>
#include <cstring>

#include "engine/services/ring_log.h"

namespace orvane {

void LogLine::add(const char* fmt, ...) {
  char piece[256];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(piece, sizeof piece, fmt, args);
  va_end(args);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof piece ? static_cast<size_t>(n) : sizeof piece - 1;
  // Each line end hands the line over, so every logged text is one line.
  const char* p = piece;
  while (len) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', len));
    const size_t part = nl ? static_cast<size_t>(nl - p) + 1 : len;
    append(p, part);
    if (nl) flush();
    p += part;
    len -= part;
  }
}

void LogLine::flush() {
  // Passed through "%s" so that percent signs in the text are not read as conversions.
  if (mLength) ring_log("%s", mText);
  mLength = 0;
  mText[0] = '\0';
}

void LogLine::append(const char* text, size_t len) {
  if (mLength + len >= sizeof mText) flush();
  if (len >= sizeof mText) len = sizeof mText - 1;
  std::memcpy(mText + mLength, text, len);
  mLength += len;
  mText[mLength] = '\0';
}

}  // namespace orvane
