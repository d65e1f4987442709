#include "clock/link_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "clock/link_audio.h"
#include "clock/link_platform.h"
#include "engine/services/shared_segment_layout.h"
#include "platform/float_to_int.h"

namespace orvane {

LinkSession::LinkSession(ClockCore& owner, std::function<void()> onWorkerTick, std::string appName,
                         LinkAudioBackend& linkAudio)
    : mOwner(owner), mOnWorkerTick(std::move(onWorkerTick)), mLinkAudio(linkAudio) {
  {
    LinkIoContext::Registration registration(&mIo);
    mLink = std::make_unique<OrvaneLink>(120.0);
  }
  mMicrosPerTick = 1e6 / static_cast<double>(mOwner.performanceFrequency());
  mPeerName = std::move(appName);
}

LinkSession::~LinkSession() {
  stopWorker();
  // Link goes first: tasks it may still run on its network thread use the
  // members below.
  mLink.reset();
}

bool LinkSession::isEnabled() const { return mLink->isEnabled(); }

bool LinkSession::isStartStopSyncEnabled() const { return mLink->isStartStopSyncEnabled(); }

uint64_t LinkSession::numPeers() const { return mLink->numPeers(); }

LinkVisibility LinkSession::visibility() const {
  if (!isEnabled()) return LinkVisibility::Off;
  return linkLocalOnly() ? LinkVisibility::LocalOnly : LinkVisibility::Network;
}

void LinkSession::storeVisibility(uint32_t visibility) {
  mRequestedVisibility.store(visibility, std::memory_order_release);
}

void LinkSession::setLocalOnly(bool localOnly) { setLinkLocalOnly(localOnly); }

int64_t LinkSession::nowMicros() const {
  return roundToInt64(static_cast<double>(mOwner.performanceCounter()) * mMicrosPerTick);
}

double LinkSession::beatAtTime(int64_t linkMicros, double quantum) const {
  if (!linkAcceptsQuantum(quantum) || !linkAcceptsMicros(linkMicros)) return std::nan("");
  const auto state = mLink->captureAppSessionState();
  return state.beatAtTime(std::chrono::microseconds(linkMicros), quantum);
}

int64_t LinkSession::timeAtBeat(double beat, double quantum) const {
  if (!linkAcceptsQuantum(quantum) || !linkAcceptsBeat(beat)) return 0;
  const auto state = mLink->captureAppSessionState();
  return state.timeAtBeat(beat, quantum).count();
}

int64_t LinkSession::transportTime() const {
  const auto state = mLink->captureAppSessionState();
  return state.timeForIsPlaying().count();
}

void LinkSession::setTempo(double bpm) {
  auto state = mLink->captureAppSessionState();
  state.setTempo(bpm, std::chrono::microseconds(nowMicros()));
  mLink->commitAppSessionState(state);
  // Link holds its session to its own tempo range (20 to 999 bpm), Link on or
  // off; the clock keeps the tempo the session runs, so that a read-back, the
  // tempo notification and every peer agree.
  storeField(mOwner.sharedState()->tempo, state.tempo());
}

void LinkSession::setIsPlaying(bool playing, double ntp) {
  auto state = mLink->captureAppSessionState();
  state.setIsPlaying(playing, std::chrono::microseconds(nowMicros()));
  mLink->commitAppSessionState(state);
  ClockState* clockState = mOwner.sharedState();
  storeField(clockState->transportNtp, ntp);
  storeField(clockState->playing, playing ? 1u : 0u);
}

void LinkSession::setStartStopSync(bool on) {
  mLink->enableStartStopSync(on);
  if (on) {
    setClockFlags(*mOwner.sharedState(), kClockStartStopSync);
  } else {
    clearClockFlags(*mOwner.sharedState(), kClockStartStopSync);
  }
}

void LinkSession::setPeerName(const char* name) {
  const std::string text(name != nullptr ? name : "");
  std::lock_guard<std::mutex> lock(mPeerNameMutex);
  if (text == mPeerName) return;
  // This Link release announces no peer names, so the name is only kept.
  mPeerName = text;
}

std::string LinkSession::peerName() const {
  std::lock_guard<std::mutex> lock(mPeerNameMutex);
  return mPeerName;
}

void LinkSession::setTempoChangedCallback(std::function<void(double)> callback) {
  // The installed function holds its own copy, so replacing the callback
  // never races with Link's thread calling the old one.
  mLink->setTempoCallback([this, callback = std::move(callback)](double tempo) {
    const double bpm = std::max(tempo, 1.0);
    const auto state = mLink->captureAppSessionState();
    const double beat = state.beatAtTime(std::chrono::microseconds(nowMicros()), 4.0);
    const double wall = mOwner.wallClockNow();
    ClockState* clockState = mOwner.sharedState();
    storeField(clockState->beatZeroNtp, wall - beat * 60.0 / bpm);
    storeField(clockState->tempo, bpm);
    if (callback) callback(bpm);
  });
}

void LinkSession::setStartStopChangedCallback(std::function<void(bool, int64_t)> callback) {
  mLink->setStartStopCallback([this, callback = std::move(callback)](bool playing) {
    ClockState* clockState = mOwner.sharedState();
    storeField(clockState->transportNtp, mOwner.wallClockNow());
    storeField(clockState->playing, playing ? 1u : 0u);
    const auto state = mLink->captureAppSessionState();
    if (callback) callback(playing, static_cast<int64_t>(state.timeForIsPlaying().count()));
  });
}

void LinkSession::setNumPeersChangedCallback(std::function<void(uint64_t)> callback) {
  mLink->setNumPeersCallback([callback = std::move(callback)](std::size_t peers) {
    if (callback) callback(static_cast<uint64_t>(peers));
  });
}

void LinkSession::postToNetworkThread(std::function<void()> task) {
  // Without the context (a Link that built it differently) the scheduling
  // class is simply not changed, as when the system refuses it.
  if (mIo != nullptr) mIo->async(std::move(task));
}

void LinkSession::enableWithPriority() {
  mLink->enable(true);
  postToNetworkThread([this] {
    if (mMmcssRaised.load(std::memory_order_acquire)) return;
    SchedulingClassHandle handle;
    if (!joinSchedulingClass("Distribution", &handle)) return;
    setSchedulingLevel(handle, SchedulingLevel::High);
    mMmcssHandle = handle;
    mMmcssRaised.store(true, std::memory_order_release);
  });
  mLinkAudio.setEnabled(true);
}

void LinkSession::prepareDisable() {
  mLinkAudio.setEnabled(false);
  mLink->enable(false);
  postToNetworkThread([this] {
    if (!mMmcssRaised.load(std::memory_order_acquire)) return;
    leaveSchedulingClass(&mMmcssHandle);
    mMmcssRaised.store(false, std::memory_order_release);
  });
}

void LinkSession::requestEnable(bool enable) {
  // The audio thread asks: the wish goes into an atomic and the worker is
  // woken without a lock (a later wish replaces an earlier one not yet done).
  mPendingRequest.store(enable ? 1 : 0, std::memory_order_release);
  mWake.signal();
}

platform::ThreadStart LinkSession::startWorker() {
  std::lock_guard<std::mutex> lock(mWorkerMutex);
  if (mWorker.joinable()) return {};
  mStopWorker.store(false, std::memory_order_release);
  return platform::startThread(mWorker, "ov-link-session", [this] { workerLoop(); });
}

void LinkSession::stopWorker() {
  mStopWorker.store(true, std::memory_order_release);
  mWake.signal();
  std::lock_guard<std::mutex> lock(mWorkerMutex);
  if (mWorker.joinable()) {
    mWorker.join();
    mWorker = std::thread();
  }
}

void LinkSession::setVisibilityCallback(std::function<void(LinkVisibility)> callback) {
  std::lock_guard<std::mutex> lock(mCallbackMutex);
  mVisibilityCallback = std::move(callback);
}

void LinkSession::workerLoop() {
  for (;;) {
    // Wakes for a request or a stop, else every 250 ms for the timeline sweep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (!mStopWorker.load(std::memory_order_acquire) && mPendingRequest.load(std::memory_order_acquire) == -1) {
      if (!mWake.waitUntil(deadline)) break;
    }
    if (mStopWorker.load(std::memory_order_acquire)) return;
    const int32_t request = mPendingRequest.exchange(-1, std::memory_order_acq_rel);
    std::function<void(LinkVisibility)> visibilityCallback;
    {
      std::lock_guard<std::mutex> lock(mCallbackMutex);
      visibilityCallback = mVisibilityCallback;
    }
    if (request == 1 && visibilityCallback && !isEnabled()) {
      visibilityCallback(static_cast<LinkVisibility>(requestedVisibility()));
    } else if (request == 0 && visibilityCallback) {
      visibilityCallback(LinkVisibility::Off);
    }
    if (mOnWorkerTick) mOnWorkerTick();
  }
}

void LinkSession::exportStatus(EngineMetrics* metrics, double quantum) {
  if (metrics == nullptr) return;
  const auto state = mLink->captureAudioSessionState();
  const int64_t now = nowMicros();
  const double tempo = state.tempo();
  double beat = 0.0;
  if (linkAcceptsQuantum(quantum)) beat = state.beatAtTime(std::chrono::microseconds(now), quantum);
  // The phase in Link's integer micro-beats, so that it matches what Link
  // peers compute for the same beat.
  double phase = 0.0;
  const int64_t m = roundToInt64(quantum * 1e6);
  const int64_t w = roundToInt64(beat * 1e6);
  if (m != 0 && m != INT64_MIN && w != INT64_MIN) {
    const int64_t b = m + (w < 0 ? -w : w);
    phase = static_cast<double>((w + b - b % m) % m) / 1e6;
  }
  metrics->linkPeers.store(static_cast<uint32_t>(numPeers()), std::memory_order_relaxed);
  metrics->linkTempoX1000.store(tempo > 0.0 ? truncToWord32(tempo * 1000.0 + 0.5) : 0u, std::memory_order_relaxed);
  metrics->linkBeatX100.store(beat > 0.0 ? truncToWord32(beat * 100.0) : 0u, std::memory_order_relaxed);
  metrics->linkPhaseX100.store(phase > 0.0 ? truncToWord32(phase * 100.0) : 0u, std::memory_order_relaxed);
  metrics->linkPlaying.store(state.isPlaying() ? 1u : 0u, std::memory_order_relaxed);
}

std::vector<LinkPeerInfo> LinkSession::peers() const {
  // This Link release keeps its peer table private; only the count is
  // available (numPeers).
  return {};
}

}  // namespace orvane
