// Objects of a JACK server that went away: libjack crashes when such a
// client is deactivated, has its ports unregistered or is closed, so they are
// never released. Kept here, still reachable, for the rest of the process
// (a leak checker does not report them).
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

namespace orvane::platform {

void keepUntilExit(const void* object);

// libjack keeps one "the server runs" flag per process: any client that
// hears its server end lowers it (a server that stopped, or one that threw
// that client out and goes on), and the next client opened while it is
// down makes libjack free every client of the process, live ones among
// them, without a word to their holders. So no client opened before the
// last end heard is safe to call or to close: each client of ours notes the
// end here when it hears it, and asks (JackClientLife) before each call and
// before its close.
void noteJackServerEnded();
// How many ends the clients of the process have heard.
[[nodiscard]] uint64_t jackServerEnds();

// Held by our own opens of a client (exclusive), which may be the one that
// frees the others, and by every call into a client of ours (shared) after
// it asked alive(): no client of ours is freed under a call of ours. (An
// open made by another part of the process, a JACK audio device's, is not
// held: its ends are noted by the part that hears them.)
[[nodiscard]] std::shared_mutex& jackOpenLock();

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
