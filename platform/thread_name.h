// Names the calling thread, so that debuggers, `top -H` and crash reports
// show which service a thread belongs to.
#pragma once

#include <string_view>

namespace orvane::platform {

// The system keeps at most 15 bytes of the name; longer names are cut. Failure
// is ignored: a name is only a label.
void setCurrentThreadName(std::string_view name);

}  // namespace orvane::platform
