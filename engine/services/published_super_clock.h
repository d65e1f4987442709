// The process-wide pointer to the SuperClock that the engine host publishes
// at boot, so that code without a reference to the engine (the
// "superclock_get" command on the audio thread, the Link units) can reach the
// clock. None before the clock is published and after shutdown.
#pragma once

#include <atomic>

namespace orvane {

class SuperClock;

extern std::atomic<SuperClock*> gPublishedSuperClock;

// Publishes the clock when none is published yet (compare-and-exchange from
// none); false, and the published one stays, when another clock is there.
bool SuperClock_Publish(SuperClock* clock);
// Clears the pointer if it still names this clock.
void SuperClock_Unpublish(SuperClock* clock);

}  // namespace orvane
