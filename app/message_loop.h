// The main thread's life once the server runs: it is JUCE's message thread,
// dispatching the messages posted to it, and sleeps between them with no
// timer of its own. It returns when a quit signal (SIGINT, SIGTERM, SIGHUP) arrives.
#pragma once

namespace orvane {

// Needs installQuitSignalHandlers() first and JUCE's message manager up.
void runMessageLoopUntilQuit();

}  // namespace orvane
