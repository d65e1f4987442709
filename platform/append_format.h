// printf-style formatting appended to a std::string.
//
// The console and device texts are assembled as strings first (so that they
// can be written in one call and compared in tests); this is the one place
// that sizes and formats them. The result is never cut: the string grows to
// whatever the format produces. A format error appends nothing.
#pragma once

#include <cstdarg>
#include <string>

namespace orvane::platform {

void appendFormat(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same with an argument list (left as it was: the function works on a
// copy).
void appendFormatV(std::string& out, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));

}  // namespace orvane::platform
