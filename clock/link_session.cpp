#include "clock/link_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "clock/link_audio.h"
#include "clock/link_platform.h"
#include "engine/services/shared_segment_layout.h"
#include "platform/float_to_int.h"
#include "platform/process_signals.h"

namespace orvane {

namespace {

uint32_t wordFromDouble(double value) { return static_cast<uint32_t>(truncToInt64(value)); }

}  // namespace

LinkSession::LinkSession(ClockCore& owner, std::function<void()> onWorkerTick, std::string appName,
                         LinkAudioBackend& linkAudio)
    : owner_(owner), onWorkerTick_(std::move(onWorkerTick)), linkAudio_(linkAudio) {
  {
    LinkIoContext::Registration registration(&io_);
    link_ = std::make_unique<OrvaneLink>(120.0);
  }
  microsPerTick_ = 1e6 / static_cast<double>(owner_.performanceFrequency());
  peerName_ = std::move(appName);
}

LinkSession::~LinkSession() {
  stopWorker();
  // Link goes first: tasks it may still run on its network thread use the
  // members below.
  link_.reset();
}

bool LinkSession::isEnabled() const { return link_->isEnabled(); }

bool LinkSession::isStartStopSyncEnabled() const { return link_->isStartStopSyncEnabled(); }

uint64_t LinkSession::numPeers() const { return link_->numPeers(); }

LinkVisibility LinkSession::visibility() const {
  if (!isEnabled()) return LinkVisibility::Off;
  return linkLocalOnly() ? LinkVisibility::LocalOnly : LinkVisibility::Network;
}

void LinkSession::storeVisibility(uint32_t visibility) {
  requestedVisibility_.store(visibility, std::memory_order_release);
}

void LinkSession::setLocalOnly(bool localOnly) { setLinkLocalOnly(localOnly); }

int64_t LinkSession::nowMicros() const {
  return roundToInt64(static_cast<double>(owner_.performanceCounter()) * microsPerTick_);
}

double LinkSession::beatAtTime(int64_t linkMicros, double quantum) const {
  if (!linkAcceptsQuantum(quantum) || !linkAcceptsMicros(linkMicros)) return std::nan("");
  const auto state = link_->captureAppSessionState();
  return state.beatAtTime(std::chrono::microseconds(linkMicros), quantum);
}

int64_t LinkSession::timeAtBeat(double beat, double quantum) const {
  if (!linkAcceptsQuantum(quantum) || !linkAcceptsBeat(beat)) return 0;
  const auto state = link_->captureAppSessionState();
  return state.timeAtBeat(beat, quantum).count();
}

int64_t LinkSession::transportTime() const {
  const auto state = link_->captureAppSessionState();
  return state.timeForIsPlaying().count();
}

void LinkSession::setTempo(double bpm) {
  auto state = link_->captureAppSessionState();
  state.setTempo(bpm, std::chrono::microseconds(nowMicros()));
  link_->commitAppSessionState(state);
  storeField(owner_.sharedState()->tempo, bpm);
}

void LinkSession::setIsPlaying(bool playing, double ntp) {
  auto state = link_->captureAppSessionState();
  state.setIsPlaying(playing, std::chrono::microseconds(nowMicros()));
  link_->commitAppSessionState(state);
  ClockState* clockState = owner_.sharedState();
  storeField(clockState->transportNtp, ntp);
  storeField(clockState->playing, playing ? 1u : 0u);
}

void LinkSession::setStartStopSync(bool on) {
  link_->enableStartStopSync(on);
  if (on) {
    setClockFlags(*owner_.sharedState(), kClockStartStopSync);
  } else {
    clearClockFlags(*owner_.sharedState(), kClockStartStopSync);
  }
}

void LinkSession::setPeerName(const char* name) {
  const std::string text(name != nullptr ? name : "");
  std::lock_guard<std::mutex> lock(peerNameMutex_);
  if (text == peerName_) return;
  // This Link release announces no peer names, so the name is only kept.
  peerName_ = text;
}

std::string LinkSession::peerName() const {
  std::lock_guard<std::mutex> lock(peerNameMutex_);
  return peerName_;
}

void LinkSession::setTempoChangedCallback(std::function<void(double)> callback) {
  // The installed function holds its own copy, so replacing the callback
  // never races with Link's thread calling the old one.
  link_->setTempoCallback([this, callback = std::move(callback)](double tempo) {
    const double bpm = std::max(tempo, 1.0);
    const auto state = link_->captureAppSessionState();
    const double beat = state.beatAtTime(std::chrono::microseconds(nowMicros()), 4.0);
    const double wall = owner_.wallClockNow();
    ClockState* clockState = owner_.sharedState();
    storeField(clockState->beatZeroNtp, wall - beat * 60.0 / bpm);
    storeField(clockState->tempo, bpm);
    if (callback) callback(bpm);
  });
}

void LinkSession::setStartStopChangedCallback(std::function<void(bool, int64_t)> callback) {
  link_->setStartStopCallback([this, callback = std::move(callback)](bool playing) {
    ClockState* clockState = owner_.sharedState();
    storeField(clockState->transportNtp, owner_.wallClockNow());
    storeField(clockState->playing, playing ? 1u : 0u);
    const auto state = link_->captureAppSessionState();
    if (callback) callback(playing, static_cast<int64_t>(state.timeForIsPlaying().count()));
  });
}

void LinkSession::setNumPeersChangedCallback(std::function<void(uint64_t)> callback) {
  link_->setNumPeersCallback([callback = std::move(callback)](std::size_t peers) {
    if (callback) callback(static_cast<uint64_t>(peers));
  });
}

void LinkSession::postToNetworkThread(std::function<void()> task) {
  // Without the context (a Link that built it differently) the scheduling
  // class is simply not changed, as when the system refuses it.
  if (io_ != nullptr) io_->async(std::move(task));
}

void LinkSession::enableWithPriority() {
  link_->enable(true);
  postToNetworkThread([this] {
    if (mmcssRaised_.load(std::memory_order_acquire)) return;
    SchedulingClassHandle handle;
    if (!joinSchedulingClass("Distribution", &handle)) return;
    setSchedulingLevel(handle, SchedulingLevel::High);
    mmcssHandle_ = handle;
    mmcssRaised_.store(true, std::memory_order_release);
  });
  linkAudio_.setEnabled(true);
}

void LinkSession::prepareDisable() {
  linkAudio_.setEnabled(false);
  link_->enable(false);
  postToNetworkThread([this] {
    if (!mmcssRaised_.load(std::memory_order_acquire)) return;
    leaveSchedulingClass(&mmcssHandle_);
    mmcssRaised_.store(false, std::memory_order_release);
  });
}

void LinkSession::requestEnable(bool enable) {
  // The audio thread asks: the wish goes into an atomic and the worker is
  // woken without a lock (a later wish replaces an earlier one not yet done).
  pendingRequest_.store(enable ? 1 : 0, std::memory_order_release);
  wake_.signal();
}

void LinkSession::startWorker() {
  std::lock_guard<std::mutex> lock(workerMutex_);
  if (worker_.joinable()) return;
  stopWorker_.store(false, std::memory_order_release);
  worker_ = std::thread([this] {
    platform::installThreadCrashStack();
    workerLoop();
  });
}

void LinkSession::stopWorker() {
  stopWorker_.store(true, std::memory_order_release);
  wake_.signal();
  std::lock_guard<std::mutex> lock(workerMutex_);
  if (worker_.joinable()) {
    worker_.join();
    worker_ = std::thread();
  }
}

void LinkSession::setVisibilityCallback(std::function<void(LinkVisibility)> callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  visibilityCallback_ = std::move(callback);
}

void LinkSession::workerLoop() {
  for (;;) {
    // Wakes for a request or a stop, else every 250 ms for the timeline sweep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (!stopWorker_.load(std::memory_order_acquire) && pendingRequest_.load(std::memory_order_acquire) == -1) {
      if (!wake_.waitUntil(deadline)) break;
    }
    if (stopWorker_.load(std::memory_order_acquire)) return;
    const int32_t request = pendingRequest_.exchange(-1, std::memory_order_acq_rel);
    std::function<void(LinkVisibility)> visibilityCallback;
    {
      std::lock_guard<std::mutex> lock(callbackMutex_);
      visibilityCallback = visibilityCallback_;
    }
    if (request == 1 && visibilityCallback && !isEnabled()) {
      visibilityCallback(static_cast<LinkVisibility>(requestedVisibility()));
    } else if (request == 0 && visibilityCallback) {
      visibilityCallback(LinkVisibility::Off);
    }
    if (onWorkerTick_) onWorkerTick_();
  }
}

void LinkSession::exportStatus(EngineMetrics* metrics, double quantum) {
  if (metrics == nullptr) return;
  const auto state = link_->captureAudioSessionState();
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
  metrics->linkTempoX1000.store(tempo > 0.0 ? wordFromDouble(tempo * 1000.0 + 0.5) : 0u, std::memory_order_relaxed);
  metrics->linkBeatX100.store(beat > 0.0 ? wordFromDouble(beat * 100.0) : 0u, std::memory_order_relaxed);
  metrics->linkPhaseX100.store(phase > 0.0 ? wordFromDouble(phase * 100.0) : 0u, std::memory_order_relaxed);
  metrics->linkPlaying.store(state.isPlaying() ? 1u : 0u, std::memory_order_relaxed);
}

std::vector<LinkPeerInfo> LinkSession::peers() const {
  // This Link release keeps its peer table private; only the count is
  // available (numPeers).
  return {};
}

}  // namespace orvane
