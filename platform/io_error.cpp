/*
 * Turns system error numbers into a category and a text.
 */
#include "platform/io_error.h"

#include <cerrno>
#include <cstring>

namespace orvane::platform {

IoError ioErrorFromCode(int code) {
  IoError e;
  e.code = code;
  // EINPROGRESS, a non-blocking connect still under way, counts as WouldBlock; a code matched by
  // no branch keeps the default Uncategorized.
  if (code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS)
    e.kind = IoErrorKind::WouldBlock;
  else if (code == ETIMEDOUT)
    e.kind = IoErrorKind::TimedOut;
  else if (code == EINTR)
    e.kind = IoErrorKind::Interrupted;
  char buffer[256] = {};
  // The GNU strerror_r returns its text, which need not be in the buffer.
  std::string message = strerror_r(code, buffer, sizeof buffer);
  // Trailing whitespace goes so the suffix follows directly, as in "Connection refused (os error
  // 111)" on Linux.
  while (!message.empty() &&
         (message.back() == ' ' || message.back() == '\n' || message.back() == '\r' || message.back() == '\t'))
    message.pop_back();
  e.text = message + " (os error " + std::to_string(code) + ")";
  return e;
}

IoError writeZeroError() { return IoError{IoErrorKind::WriteZero, 0, "write zero"}; }

}  // namespace orvane::platform
