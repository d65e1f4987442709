// Objects of a JACK server that went away: libjack crashes when such a
// client is deactivated, has its ports unregistered or is closed, so they are
// never released. Kept here, still reachable, for the rest of the process
// (a leak checker does not report them).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "platform/device_server_call.h"

namespace orvane::platform {

void keepUntilExit(const void* object);

// libjack keeps one "the server runs" flag per process: any client that
// hears its server end lowers it (a server that stopped, or one that threw
// that client out and goes on), and the next client opened while it is
// down makes libjack free every client of the process, live ones among
// them, without a word to their holders. So no client opened before the
// last end heard is safe to call or to close: each client of the process
// notes the end here when it hears it (ours through JackClientLife, the
// audio device's through the device layer), and ours ask (JackClientLife)
// before each call and before their close. From the note on, no client
// opens until the work queued before it has run (below).
void noteJackServerEnded();
// How many ends the clients of the process have heard.
[[nodiscard]] uint64_t jackServerEnds();

// Held by our own opens of a client (exclusive, taken through
// holdJackOpens), which may be the one that frees the others, and by every
// call into a client of ours (shared) after it asked alive(): no client of
// ours is freed under a call of ours.
[[nodiscard]] std::shared_mutex& jackOpenLock();

// When a client of the process may open. The audio device (JUCE's JACK
// device) queues work on the thread that owns it, JUCE's message thread
// (a recount of its connected ports, queued whenever one connects), which
// reads its client's ports; JUCE keeps them when JACK ends the client. The
// next open of any client of the process after an end frees them, and the
// queued work would then read freed memory: libjack aborts the program. So
// once an end is noted, no client of the process opens until the work
// queued on that thread before the note has run (a release queued behind
// it runs: that queue keeps its order) or the ended device is deleted
// (which drops the work it queued).
struct JackQueuedWork {
  // Queues the task behind what the device's thread has queued; false
  // when there is no such thread (nothing is queued there then).
  std::function<bool(std::function<void()>)> queueBehind;
  // Whether the calling thread is the device's thread.
  std::function<bool()> isItsThread;
};
// Names that thread, once, before a client of the process opens. Until it
// is named an end holds no open back.
void setJackQueuedWork(JackQueuedWork work);
// The ended audio device was deleted, and the work it queued with it:
// opens go on.
void endedAudioDeviceGone();
// Whether a client of the process may open now.
[[nodiscard]] bool jackOpensAllowed();
// Waits until a client may open, at most the bound; false when the bound
// passes first or a quit is requested. The device's thread, and a device
// call's (which that thread may be waiting on: the wait would be on its
// own waiter), never wait: they are told at once, and an open they may
// not make is not made (a scan then lists no device of that server). So
// the asker of a call that opens a client waits before the call
// (jack_client_renewal.h). No thread that answers clients opens one.
[[nodiscard]] bool awaitJackOpens(std::chrono::milliseconds bound = kDeviceCallLimit.wait);
// The one exclusive take of jackOpenLock, for an open of a client of the
// process or what must not run beside one: first awaitJackOpens (unless
// this thread never waits), then the lock. Held, whatever the wait said:
// the holder asks jackOpensAllowed() under it right before its open.
[[nodiscard]] std::unique_lock<std::shared_mutex> holdJackOpens();

// The life of one client of ours, from just before its open: alive until
// it hears its own end, or until a client of the process hears one (after
// which libjack may free it at any open). A client that is not alive is
// never called again, and its holder opens a new one.
class JackClientLife {
 public:
  JackClientLife() : mEndsAtOpen(jackServerEnds()) {}
  // From the client's shutdown callback.
  void ended() {
    mEnded.store(true);
    noteJackServerEnded();
  }
  [[nodiscard]] bool alive() const { return !mEnded.load() && jackServerEnds() == mEndsAtOpen; }

 private:
  std::atomic<bool> mEnded{false};
  const uint64_t mEndsAtOpen;
};

}  // namespace orvane::platform
