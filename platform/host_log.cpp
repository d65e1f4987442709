/*
 * Formats each message into one string, passes it through consoleText and posts it to the standard
 * error ConsoleWriter, the same writer the flush waits on. The quiet variant checks its flag
 * before any formatting.
 */
#include "platform/host_log.h"

#include <cstdarg>
#include <string>

#include "platform/append_format.h"
#include "platform/console_writer.h"
#include "platform/env_flag.h"
#include "platform/printable_text.h"

namespace orvane::platform {
namespace {

void postFormatted(const char* fmt, va_list args) {
  if (fmt == nullptr) return;
  std::string text;
  appendFormatV(text, fmt, args);
  ConsoleWriter::standardError().post(consoleText(text));
}

}  // namespace

void hostLog(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  postFormatted(fmt, args);
  va_end(args);
}

void hostLogText(std::string_view text) { ConsoleWriter::standardError().post(consoleText(text)); }

void hostLogUnlessQuiet(const char* fmt, ...) {
  if (hostLogQuiet()) return;
  va_list args;
  va_start(args, fmt);
  postFormatted(fmt, args);
  va_end(args);
}

bool hostLogQuiet() {
  // Initialised once, even when several threads log first; later changes to the variable have no
  // effect.
  static const bool quiet = envFlag("ORVANE_QUIET");
  return quiet;
}

bool flushHostLog(std::chrono::milliseconds patience) { return ConsoleWriter::standardError().flush(patience); }

}  // namespace orvane::platform
