// One engine-log line assembled from printf-style pieces.
//
// The engine log posts each call as its own message, so traces and tree
// dumps that print a line in pieces build it here first and hand it over
// whole at its line end. Nothing is written past the buffer: a line longer
// than one message carries is handed over in parts.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace orvane {

class LogLine {
 public:
  LogLine() = default;
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;
  ~LogLine() { flush(); }

  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Hands over what has been added since the last line end.
  void flush();

 private:
  void append(const char* text, size_t len);

  char mText[960];  // what one debug message carries
  size_t mLength = 0;
};

}  // namespace orvane
