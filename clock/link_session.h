// LinkSession: the system's wrapper around one Ableton Link session.
//
// It owns the Link instance and adds what the system needs around it: a
// worker that carries out enable and disable requests coming from the audio
// thread, the scheduling class of Link's network thread, the visibility of
// the session (off, this machine only, the network), the publication of
// tempo and transport changes into ClockState, the recorded peer name, the
// status snapshot for the metrics and the peer list.
//
// The Link release used here has no peer names and no readable peer table:
// the peer count is Link's, the recorded peer name is kept but reaches no
// peer, and the peer list is empty.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock/clock_core.h"
#include "clock/time_bases.h"
#include "platform/scheduling_class.h"
#include "platform/thread_start.h"
#include "platform/wake_signal.h"

namespace orvane {

struct EngineMetrics;
class OrvaneLink;
class LinkIoContext;
class LinkAudioBackend;

// Who can see the Link session.
enum class LinkVisibility : uint32_t {
  Off = 0,        // Link is off
  LocalOnly = 1,  // on, visible only on this machine (loopback interfaces only)
  Network = 2,    // on, visible on every network interface
};

struct LinkPeerInfo {
  std::string id;  // 16 lower-case hexadecimal digits of the node identifier
  std::string gatewayAddress;
  std::string endpointAddress;
  uint16_t endpointPort = 0;
  std::string audioAddress;
  uint16_t audioPort = 0;
  bool loopback = false;
};

// Link's beats and times are integers (micro-beats, microseconds); values
// beyond these bounds would overflow its conversions, so the clock refuses
// them. Each test is false for a value that is not a number.
inline constexpr double kMaxLinkQuantum = 1e6;
inline constexpr double kMaxLinkBeat = 1e9;
inline constexpr int64_t kMaxLinkMicros = int64_t{1} << 52;
inline bool linkAcceptsQuantum(double quantum) { return std::fabs(quantum) <= kMaxLinkQuantum; }
inline bool linkAcceptsBeat(double beat) { return std::fabs(beat) <= kMaxLinkBeat; }
inline bool linkAcceptsMicros(int64_t micros) { return micros >= -kMaxLinkMicros && micros <= kMaxLinkMicros; }

class LinkSession {
 public:
  // Link is created with tempo 120 and stays disabled; the recorded peer
  // name is the application name.
  LinkSession(ClockCore& owner, std::function<void()> onWorkerTick, std::string appName, LinkAudioBackend& linkAudio);
  ~LinkSession();

  LinkSession(const LinkSession&) = delete;
  LinkSession& operator=(const LinkSession&) = delete;

  OrvaneLink& link() { return *mLink; }

  bool isEnabled() const;
  bool isStartStopSyncEnabled() const;
  uint64_t numPeers() const;
  LinkVisibility visibility() const;
  void storeVisibility(uint32_t visibility);
  uint32_t requestedVisibility() const { return mRequestedVisibility.load(std::memory_order_acquire); }
  void setLocalOnly(bool localOnly);

  // Link microseconds now: the performance counter times microsPerTick,
  // rounded.
  int64_t nowMicros() const;

  // Queries of the application session state. Times are Link
  // microseconds. Arguments the linkAccepts tests refuse give NaN (beat) or
  // 0 (time).
  double beatAtTime(int64_t linkMicros, double quantum) const;
  int64_t timeAtBeat(double beat, double quantum) const;
  int64_t transportTime() const;

  // Commits a tempo (Link clamps its session to 20..999 BPM) and writes the
  // clamped tempo, the one the session runs, to ClockState.tempo. The caller
  // passes a finite bpm.
  void setTempo(double bpm);
  void setIsPlaying(bool playing, double ntp);
  void setStartStopSync(bool on);

  void setPeerName(const char* name);
  std::string peerName() const;

  // Callbacks run on Link's thread after ClockState was updated. An empty
  // function removes the client's callback; ClockState updates go on.
  void setTempoChangedCallback(std::function<void(double)> callback);
  void setStartStopChangedCallback(std::function<void(bool, int64_t)> callback);
  void setNumPeersChangedCallback(std::function<void(uint64_t)> callback);

  // Link on, the network thread raised to the "Distribution" class, Link
  // Audio on.
  void enableWithPriority();
  // Link Audio off, Link off, the network thread's class reverted.
  void prepareDisable();

  // From the audio thread: stores the wish in an atomic and wakes the worker
  // without taking a lock; the worker carries it out on its own thread.
  void requestEnable(bool enable);
  // Starts the worker that carries out the wishes; the refusal when the
  // system makes no thread.
  [[nodiscard]] platform::ThreadStart startWorker();
  void stopWorker();
  void setVisibilityCallback(std::function<void(LinkVisibility)> callback);

  // The Link status fields of the metrics block (linkPeers to linkPlaying;
  // audio thread only). Nothing for null.
  void exportStatus(EngineMetrics* metrics, double quantum);

  std::vector<LinkPeerInfo> peers() const;

  // Whether Link's network thread holds the raised scheduling class now.
  bool networkThreadRaised() const { return mMmcssRaised.load(std::memory_order_acquire); }

 private:
  void workerLoop();
  void postToNetworkThread(std::function<void()> task);

  ClockCore& mOwner;
  const std::function<void()> mOnWorkerTick;
  std::mutex mCallbackMutex;
  std::function<void(LinkVisibility)> mVisibilityCallback;  // guarded by mCallbackMutex
  LinkAudioBackend& mLinkAudio;
  double mMicrosPerTick = 0.0;
  SchedulingClassHandle mMmcssHandle;  // touched only on Link's network thread
  std::atomic<bool> mMmcssRaised{false};
  mutable std::mutex mPeerNameMutex;
  std::string mPeerName;
  std::atomic<uint32_t> mRequestedVisibility{1};
  std::thread mWorker;
  std::mutex mWorkerMutex;  // guards mWorker (start and stop)
  platform::WakeSignal mWake;
  std::atomic<int32_t> mPendingRequest{-1};
  std::atomic<bool> mStopWorker{false};
  LinkIoContext* mIo = nullptr;
  std::unique_ptr<OrvaneLink> mLink;
};

}  // namespace orvane
