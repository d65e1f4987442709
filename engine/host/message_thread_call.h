// Running a task on the audio device layer's message thread (the program's
// main thread), which wants to own operations such as creating or deleting
// the device manager.
#pragma once

#include <functional>

namespace orvane {

// Runs the task on the message thread and waits for it at most timeoutMs
// (a negative time-out counts as 0).
//
// Runs it in place, returning true, when the caller is the message thread or
// no message manager exists. When the message thread has not started the
// task by the time-out, the task runs here on the calling thread instead and
// the result is false; the late message-thread call then does nothing. When
// the message thread has started it, the caller waits for it to finish and
// the result is true. The task runs exactly once either way. A task that
// throws on the message thread is reported through the host logger and still
// counts as finished, so the caller is never left waiting.
bool runOnMessageThread(std::function<void()> task, int timeoutMs);

}  // namespace orvane
