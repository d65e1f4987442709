// Objects of a JACK server that went away: libjack crashes when such a
// client is deactivated, has its ports unregistered or is closed, so they are
// never released. Kept here, still reachable, for the rest of the process
// (a leak checker does not report them).
#pragma once

namespace orvane::platform {

void keepUntilExit(const void* object);

}  // namespace orvane::platform
