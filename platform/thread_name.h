// Names the calling thread for debuggers and process listings.
#pragma once

namespace orvane::platform {

// At most 15 bytes are kept (the system's limit); failure is ignored.
void setCurrentThreadName(const char* name);

}  // namespace orvane::platform
