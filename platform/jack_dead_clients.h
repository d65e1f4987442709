// Objects of a JACK server that went away: libjack crashes when such a
// client is deactivated, has its ports unregistered or is closed, so they are
// never released. Kept here, still reachable, for the rest of the process
// (a leak checker does not report them).
#pragma once

namespace orvane::platform {

void keepUntilExit(const void* object);

// libjack keeps one "the server runs" flag per process: any client that
// hears its server end lowers it, and a client opened while it is down
// makes libjack free every client of the process, live ones of a server
// restarted since among them. So once a server of ours has ended, no client
// of the process is safe to close: each client of ours notes the end here
// when it hears it, and a close asks first.
void noteJackServerEnded();
[[nodiscard]] bool jackServerEndedOnce();

}  // namespace orvane::platform
