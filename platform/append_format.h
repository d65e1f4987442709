// printf-style formatting appended to a std::string.
//
// The console and device texts are assembled as strings first (so that they
// can be written in one call and compared in tests); this is the one place
// that sizes and formats them. The result is never cut: the string grows to
// whatever the format produces. A format error appends nothing.
#pragma once

#include <string>

namespace orvane::platform {

void appendFormat(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace orvane::platform
