/*
 * Judges a switch by its first character alone, so "off" and "false" count as on.
 */
#include "platform/env_flag.h"

#include <cstdlib>

namespace orvane::platform {

bool flagValueOn(const char* value) { return value != nullptr && value[0] != '\0' && value[0] != '0'; }

bool envFlag(const char* name) { return flagValueOn(std::getenv(name)); }

}  // namespace orvane::platform
