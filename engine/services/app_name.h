// The process-wide application name.
#pragma once

#include <string>

namespace orvane {

// "Orvane" unless the host set another.
const char* app_name();
// Host at boot: a non-empty name replaces the current one; empty is ignored.
void set_app_name(const std::string& name);

}  // namespace orvane
