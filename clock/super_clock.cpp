/*
 * Ties three times together, the wall clock, the count of audio samples and Link's microseconds,
 * and passes the rest on to the session, the timelines and the hub held in Impl. A reanchor sets
 * the base of the audio timebase, and each advance then pulls it a little towards the wall clock.
 * A wish to switch Link goes to the session's worker, which comes back through setLinkVisibility,
 * where the switching is done under one mutex. The sample position is one word shared by every
 * clock in the process.
 */
#include "clock/super_clock.h"

#include <cmath>
#include <stdexcept>

#include "clock/link_audio_hub.h"
#include "clock/link_platform.h"
#include "clock/session_audio_link.h"
#include "engine/services/ring_log.h"
#include "engine/services/shared_segment_layout.h"
#include "platform/float_to_int.h"

namespace orvane {

namespace {

// The process-wide sample position word.
std::atomic<uint64_t> gSamplePosition{0};

// An error of 5 ms or less is still corrected, but neither counted nor reported.
constexpr double kDriftTolerance = 0.005;      // seconds
constexpr double kDriftReportInterval = 60.0;  // seconds
// The share of the error taken away per call: of an error of 10 ms one call removes 0.1 ms, so the
// timebase glides to the wall clock instead of jumping.
constexpr double kDriftFollowRate = 0.01;
constexpr double kHostOffsetFollowRate = 0.01;

// NaN fails the first test, infinity the second.
bool usableRate(double sampleRate) { return sampleRate > 0.0 && std::isfinite(sampleRate); }

}  // namespace

// The order of the members matters: they are built from top to bottom and destroyed in reverse, so
// whatever holds a reference to another member must stand below it.
struct SuperClock::Impl {
  // Moves the backend and the application name out of options, which is spent afterwards. With no
  // backend given, UnavailableLinkAudio takes its place, so linkAudio is not null.
  Impl(SuperClock& owner, Options& options)
      : linkAudio(options.linkAudio ? std::move(options.linkAudio) : std::make_unique<UnavailableLinkAudio>()),
        core(options.timeSources),
        timelines(owner),
        session(
            core, [this] { timelines.sweepStale(); }, std::move(options.appName), *linkAudio),
        hub(*linkAudio, session) {}

  // Outlives the session and the hub, which both call it.
  std::unique_ptr<LinkAudioBackend> linkAudio;

  // Time sources and the private and current ClockState.
  ClockCore core;

  // Audio timebase: written by the audio thread; `current` is also read by
  // other threads.
  double base = 0.0;
  // Exactly 0 means that no time has been computed yet; audioTimebaseNow relies on that.
  std::atomic<double> current{0.0};
  // While set, the base stands still and the timebase moves with the sample count alone.
  std::atomic<bool> frozen{false};
  // Starting at 0 makes the first report due as soon as the wall clock reads 60 seconds or more.
  double lastReportWall = 0.0;
  double peakError = 0.0;
  uint32_t hitsSinceReport = 0;
  // Unlike hitsSinceReport, this is not reset by a report.
  uint32_t totalHits = 0;

  // Host-time estimator (audio thread).
  double hostOffset = 0.0;
  // While false, the next hostTimeForSample takes its offset directly from the clock instead of
  // smoothing towards it.
  bool hostOffsetValid = false;

  // Above the session because the session's worker sweeps the timelines on its ticks.
  ClockTimelines timelines;
  LinkSession session;
  LinkAudioHub hub;
  SessionAudioLink audioLink{session};

  // Keeps a visibility change from the gateway thread and one carried out
  // by the session worker from interleaving.
  std::mutex visibilityMutex;
};

SuperClock::SuperClock() : SuperClock(Options{}) {}

// The visibility callback is installed before the worker starts, so the worker finds it at its
// first request. If the thread is refused, the constructor throws and Impl is destroyed without
// ~SuperClock running.
SuperClock::SuperClock(Options options) : mImpl(std::make_unique<Impl>(*this, options)) {
  mImpl->session.setVisibilityCallback([this](LinkVisibility visibility) { setLinkVisibility(visibility); });
  if (const platform::ThreadStart started = mImpl->session.startWorker(); !started)
    throw std::runtime_error("no thread for the Link session: " + started.reason());
}

// The worker has to end first: its callback uses the hub and visibilityMutex, which are both
// destroyed before the session that owns the worker.
SuperClock::~SuperClock() { stopSessionWorker(); }

// ---- Shared records ----

void SuperClock::attachSharedState(ClockState* block) { mImpl->core.attachSharedState(block); }

// The release store pairs with the acquire load in publishAudioClock, so what was written to the
// block before attaching is visible there. Null ends the snapshots; the process-wide position is
// still kept.
void SuperClock::attachAudioClockBlock(AudioClockSnapshot* block) {
  mAudioClock.store(block, std::memory_order_release);
}

ClockState* SuperClock::sharedState() const { return mImpl->core.sharedState(); }

// ---- Time bases ----

NtpMicros SuperClock::wallClockNtpMicros() const { return {mImpl->core.wallClockNtpMicros()}; }

double SuperClock::wallClockNow() const { return mImpl->core.wallClockNow(); }

LinkMicros SuperClock::linkNowMicros() const { return {mImpl->session.nowMicros()}; }

// The arithmetic wraps (unsigned) as the time words do, so a far time maps
// without overflow.
NtpMicros SuperClock::linkMicrosToNtpMicros(LinkMicros linkMicros) const {
  // The Link time is shifted by the present distance between the clocks: with wall 5,000,000 and
  // now 2,000,000, a Link time of 2,500,000 becomes 5,500,000. The clocks are read one after the
  // other, so the result also carries the short time between the readings.
  const int64_t wall = wallClockNtpMicros().count;
  const int64_t now = linkNowMicros().count;
  return {static_cast<int64_t>(static_cast<uint64_t>(linkMicros.count) + static_cast<uint64_t>(wall) -
                               static_cast<uint64_t>(now))};
}

// The reverse shift, with fresh readings of both clocks, so a round trip need not return exactly
// the same microsecond.
LinkMicros SuperClock::ntpMicrosToLinkMicros(NtpMicros ntpMicros) const {
  const int64_t wall = wallClockNtpMicros().count;
  const int64_t now = linkNowMicros().count;
  return {static_cast<int64_t>(static_cast<uint64_t>(now) + static_cast<uint64_t>(ntpMicros.count) -
                               static_cast<uint64_t>(wall))};
}

// ---- Audio timebase ----

void SuperClock::setTimebaseFrozen(bool frozen) { mImpl->frozen.store(frozen, std::memory_order_relaxed); }

void SuperClock::reanchor(double samplePosition, double sampleRate) {
  // A rate that is not a positive number would poison the base for good.
  if (!usableRate(sampleRate)) return;
  Impl& d = *mImpl;
  const double t = samplePosition / sampleRate;
  // Places this sample at the present wall time: position 96,000 at 48,000 Hz is 2 s, so with the
  // wall at 100 s the base becomes 98 s.
  d.base = wallClockNow() - t;
  d.current.store(d.base + t, std::memory_order_relaxed);
  // The position may have jumped, and smoothing at one percent a call would carry the old offset
  // along for hundreds of calls.
  d.hostOffsetValid = false;
}

// Returns the time of the given sample position and stores it for other threads. base and the
// drift counters are plain fields, so only the audio thread may call this.
double SuperClock::advanceAudioTimebase(double samplePosition, double sampleRate) {
  Impl& d = *mImpl;
  // The base is left untouched and the last time is repeated.
  if (!usableRate(sampleRate)) return d.current.load(std::memory_order_relaxed);
  const double t = samplePosition / sampleRate;
  if (!d.frozen.load(std::memory_order_relaxed)) {
    const double wall = wallClockNow();
    // Positive when the wall clock is ahead of the audio timebase.
    const double err = wall - (d.base + t);
    const double magnitude = std::fabs(err);
    if (magnitude > kDriftTolerance) {
      d.hitsSinceReport += 1;
      d.totalHits += 1;
      if (magnitude > d.peakError) d.peakError = magnitude;
      // At most one report per 60 seconds; hits in between only add to the count and the peak that
      // the next report shows.
      if (wall - d.lastReportWall >= kDriftReportInterval) {
        // The engine log formats on the stack and writes a ring: safe here.
        ring_log(
            "DRIFT: wall clock %+.1fms from audio timebase, re-converging "
            "(peak %.1fms, %u hits since last report, %u total)",
            err * 1000.0, d.peakError * 1000.0, d.hitsSinceReport, d.totalHits);
        d.hitsSinceReport = 0;
        d.peakError = 0.0;
        d.lastReportWall = wall;
      }
    }
    // The base follows the wall clock slowly, also within the tolerance.
    d.base += kDriftFollowRate * err;
  }
  // Uses the base after its correction; when frozen, the base is the one from the last unfrozen
  // call or reanchor.
  const double current = d.base + t;
  d.current.store(current, std::memory_order_relaxed);
  return current;
}

// Before the first reanchor or advance there is no audio time, so the wall clock stands in.
double SuperClock::audioTimebaseNow() const {
  const double current = mImpl->current.load(std::memory_order_relaxed);
  return current != 0.0 ? current : wallClockNow();
}

// Maps a sample position to Link time through a smoothed offset, which evens out jitter in when
// the calls arrive: a call that comes 1000 microseconds late moves the result by only 10.
LinkMicros SuperClock::hostTimeForSample(double samplePosition, double sampleRate) {
  Impl& d = *mImpl;
  const int64_t now = linkNowMicros().count;
  // A clock reading of 0 gives 0 and leaves the estimator as it was.
  if (now == 0) return {0};
  // Without a positive rate the position has no time, so the present time is the answer; NaN ends
  // here too.
  if (!(sampleRate > 0.0)) return {now};
  const double a = samplePosition / sampleRate * 1e6;
  const double nowMicros = static_cast<double>(now);
  if (!d.hostOffsetValid) {
    // The first call takes the whole difference, so its result is the present time, give or take
    // rounding.
    d.hostOffset = nowMicros - a;
    d.hostOffsetValid = true;
  } else {
    d.hostOffset += (nowMicros - (d.hostOffset + a)) * kHostOffsetFollowRate;
  }
  return {truncToInt64(a + d.hostOffset)};
}

void SuperClock::publishAudioClock(double samplePosition, double sampleRate, double blockNtp, uint32_t latencySamples) {
  const uint64_t position = samplePositionFromDouble(samplePosition);
  // Stored before the tests below, so samplePosition works without an attached block or a usable
  // rate.
  gSamplePosition.store(position, std::memory_order_relaxed);
  AudioClockSnapshot* snapshot = mAudioClock.load(std::memory_order_acquire);
  if (snapshot == nullptr || !(sampleRate > 0.0)) return;
  // The snapshot's time is the block's time moved later by the latency: 480 samples at 48,000 Hz
  // add 0.01 s. The rate is stored in whole hertz, its fraction cut off.
  writeAudioClockSnapshot(*snapshot, truncToWord32(sampleRate), position,
                          blockNtp + static_cast<double>(latencySamples) / sampleRate, latencySamples);
}

void SuperClock::setSamplePosition(double samplePosition) {
  gSamplePosition.store(samplePositionFromDouble(samplePosition), std::memory_order_relaxed);
}

uint64_t SuperClock::samplePosition() const { return gSamplePosition.load(std::memory_order_relaxed); }

// ---- Current clock state ----

double SuperClock::tempo() const {
  // With no state the answer is 120, the tempo the Link session is created with.
  const ClockState* state = sharedState();
  return state != nullptr ? loadField(state->tempo) : 120.0;
}

bool SuperClock::isPlaying() const { return loadField(sharedState()->playing) != 0; }

void SuperClock::exportBeatMetrics(EngineMetrics* metrics, double ntpNow, double quantum) const {
  if (metrics == nullptr) return;
  // All four words come from this one local copy, not from separate reads of the shared state.
  const ClockState state = readClockState(*sharedState());
  const double tempo = state.tempo;
  // Beats since beat zero: 10.5 s at 120 BPM are 21 beats, stored as 2100.
  const double beat = tempo > 0.0 ? (ntpNow - state.beatZeroNtp) * tempo / 60.0 : 0.0;
  const double phase = quantum > 0.0 ? wrapPhase(beat, quantum) : 0.0;
  // The tempo is rounded to the nearest thousandth, while beat and phase are cut off, so they do
  // not show a beat early. Negative values are stored as 0.
  metrics->tempoX1000.store(tempo > 0.0 ? truncToWord32(tempo * 1000.0 + 0.5) : 0u, std::memory_order_relaxed);
  metrics->beatX100.store(beat > 0.0 ? truncToWord32(beat * 100.0) : 0u, std::memory_order_relaxed);
  metrics->phaseX100.store(phase > 0.0 ? truncToWord32(phase * 100.0) : 0u, std::memory_order_relaxed);
  metrics->playing.store(state.playing != 0 ? 1u : 0u, std::memory_order_relaxed);
}

// ---- Link session ----

void SuperClock::setTempoChangedCallback(std::function<void(double)> callback) {
  mImpl->session.setTempoChangedCallback(std::move(callback));
}

void SuperClock::setStartStopChangedCallback(std::function<void(bool, int64_t)> callback) {
  mImpl->session.setStartStopChangedCallback(std::move(callback));
}

void SuperClock::setNumPeersChangedCallback(std::function<void(uint64_t)> callback) {
  mImpl->session.setNumPeersChangedCallback(std::move(callback));
}

// Every change passes through Link being off, even one from LocalOnly to Network, because the
// address filter takes effect only at an interface scan.
void SuperClock::setLinkVisibility(LinkVisibility visibility) {
  const auto value = static_cast<uint32_t>(visibility);
  // Guards against a number cast to the enum from outside its range.
  if (value > static_cast<uint32_t>(LinkVisibility::Network)) return;
  Impl& d = *mImpl;
  std::lock_guard<std::mutex> lock(d.visibilityMutex);
  // Tested under the lock, so of two equal requests the second finds the work done and does not
  // interrupt Link again.
  if (visibility == linkVisibility()) return;
  // Off is not stored, so that a later enable wish brings back the last visibility: Network, then
  // Off, then enable gives Network.
  if (visibility != LinkVisibility::Off) d.session.storeVisibility(value);
  // The hub is told to drop what it holds while Link Audio and Link are still on; prepareDisable
  // then switches both off.
  d.hub.dropAll();
  d.session.prepareDisable();
  // Link is off now, so its next interface scan (at enabling) applies the
  // new filter.
  d.session.setLocalOnly(visibility == LinkVisibility::LocalOnly);
  if (visibility == LinkVisibility::Off) {
    clearClockFlags(*sharedState(), kClockLinkEnabled);
    return;
  }
  setClockFlags(*sharedState(), kClockLinkEnabled);
  d.session.enableWithPriority();
  // Comes last because enableWithPriority switches Link Audio back on as its final step.
  d.hub.restoreMainSink();
}

SuperClock::LinkVisibility SuperClock::linkVisibility() const { return mImpl->session.visibility(); }

// Only leaves a wish. The worker turns an enable into the stored visibility, and skips it if Link
// is already on.
void SuperClock::requestLinkEnable(bool enable) { mImpl->session.requestEnable(enable); }

// Joins the worker, so code that the worker itself runs must not call this. A repeated call finds
// no thread and returns; later wishes are stored but not carried out.
void SuperClock::stopSessionWorker() { mImpl->session.stopWorker(); }

bool SuperClock::isLinkEnabled() const { return mImpl->session.isEnabled(); }

uint64_t SuperClock::numPeers() const { return mImpl->session.numPeers(); }

std::string SuperClock::peerName() const { return mImpl->session.peerName(); }

void SuperClock::setPeerName(const char* name) { mImpl->session.setPeerName(name); }

std::vector<LinkPeerInfo> SuperClock::linkPeers() const { return mImpl->session.peers(); }

// The object belongs to Impl and must not be used after this clock is gone. It holds a single
// captured state without a lock, so one thread at a time may use it.
AudioThreadLink& SuperClock::audioThreadLink() { return mImpl->audioLink; }

void SuperClock::setTempo(double bpm) {
  // A tempo that is not a number would reach every peer of the session.
  if (!std::isfinite(bpm)) return;
  // Zero and negative tempos become 1 here, and Link then raises them to its own lower limit.
  mImpl->session.setTempo(std::max(bpm, 1.0));
}

// Link stamps the change with the time of this call; ntp goes only into ClockState.
void SuperClock::setLinkPlaying(bool playing, double ntp) { mImpl->session.setIsPlaying(playing, ntp); }

void SuperClock::setStartStopSync(bool on) { mImpl->session.setStartStopSync(on); }

bool SuperClock::isStartStopSyncEnabled() const { return mImpl->session.isStartStopSyncEnabled(); }

double SuperClock::beatAtTime(LinkMicros linkMicros, double quantum) const {
  return mImpl->session.beatAtTime(linkMicros.count, quantum);
}

LinkMicros SuperClock::linkTimeAtBeat(double beat, double quantum) const {
  return {mImpl->session.timeAtBeat(beat, quantum)};
}

LinkMicros SuperClock::linkTransportTime() const { return {mImpl->session.transportTime()}; }

// Belongs on the audio thread, since the session's part captures Link's audio session state.
void SuperClock::exportLinkStatus(EngineMetrics* metrics, double quantum) {
  if (metrics == nullptr) return;
  mImpl->session.exportStatus(metrics, quantum);
  mImpl->hub.exportStatus(metrics);
}

bool SuperClock::linkNetworkThreadRaised() const { return mImpl->session.networkThreadRaised(); }

// ---- Timelines ----

void SuperClock::setTimelinesChangedCallback(std::function<void()> callback) {
  mImpl->timelines.setChangedCallback(std::move(callback));
}

std::vector<TimelineInfo> SuperClock::timelines() const { return mImpl->timelines.list(); }

int32_t SuperClock::addMidiClockTimeline(const char* portName, const char* displayName) {
  return mImpl->timelines.addMidiClockTimeline(portName, displayName);
}

void SuperClock::onMidiClockTick(int32_t id, uint64_t timestampMicros) {
  mImpl->timelines.onMidiClockTick(id, timestampMicros);
}

void SuperClock::setTimelineTempo(int32_t id, double bpm) { mImpl->timelines.setTempo(id, bpm); }

void SuperClock::setTimelineTransport(int32_t id, int32_t kind, double value) {
  mImpl->timelines.setTransport(id, kind, value);
}

int32_t SuperClock::acquireTimeline(const char* source) { return mImpl->timelines.acquire(source); }

int32_t SuperClock::findTimeline(const char* source) const { return mImpl->timelines.find(source); }

// LinkMicros is unwrapped to a plain count here and wrapped again in timelineTimeAtBeat, so
// callers cannot mix up Link and NTP times.
double SuperClock::timelineBeatAtTime(int32_t id, LinkMicros linkMicros, double quantum) const {
  return mImpl->timelines.beatAtTime(id, linkMicros.count, quantum);
}

double SuperClock::timelinePhaseAtTime(int32_t id, LinkMicros linkMicros, double quantum) const {
  return mImpl->timelines.phaseAtTime(id, linkMicros.count, quantum);
}

LinkMicros SuperClock::timelineTimeAtBeat(int32_t id, double beat, double quantum) const {
  return {mImpl->timelines.timeAtBeat(id, beat, quantum)};
}

double SuperClock::timelineTempo(int32_t id) const { return mImpl->timelines.tempo(id); }

bool SuperClock::timelineIsPlaying(int32_t id) const { return mImpl->timelines.isPlaying(id); }

bool SuperClock::timelinePositionKnown(int32_t id) const { return mImpl->timelines.positionKnown(id); }

LinkMicros SuperClock::timelineTransportTime(int32_t id) const { return {mImpl->timelines.transportTime(id)}; }

// Runs on the caller's thread the same sweep that the session's worker makes on its ticks.
void SuperClock::sweepStaleTimelines() { mImpl->timelines.sweepStale(); }

// ---- Link Audio ----

bool SuperClock::linkAudioAvailable() const { return mImpl->linkAudio->available(); }

std::vector<LinkAudioChannelInfo> SuperClock::linkAudioChannels() const { return mImpl->hub.channels(); }

bool SuperClock::addLinkAudioInput(const char* peerName, const char* channelName, int32_t bus) {
  return mImpl->hub.addInput(peerName, channelName, bus);
}

void SuperClock::removeLinkAudioInput(const char* peerName, const char* channelName) {
  mImpl->hub.removeInput(peerName, channelName);
}

void SuperClock::clearLinkAudioInputs() { mImpl->hub.clearInputs(); }

bool SuperClock::setLinkAudioInputLatency(const char* peerName, const char* channelName, double seconds) {
  return mImpl->hub.setInputLatency(peerName, channelName, seconds);
}

std::vector<LinkAudioInputInfo> SuperClock::linkAudioInputs() const { return mImpl->hub.inputs(); }

void SuperClock::renderLinkAudioInputs(float* buses, uint32_t frames, uint32_t numBuses, uint32_t sampleRate,
                                       uint64_t hostTime, LinkAudioBusWritten busWritten) {
  mImpl->hub.renderInputs(buses, frames, numBuses, sampleRate, hostTime, busWritten);
}

// Whether Link is on is read at this call, and the hub acts on that answer.
void SuperClock::setAudioPublished(bool on) { mImpl->hub.setAudioPublished(on, *sharedState(), isLinkEnabled()); }

bool SuperClock::isAudioPublished() const { return mImpl->hub.isAudioPublished(); }

bool SuperClock::addLinkAudioSink(const char* name, int32_t bus, uint32_t channels) {
  return mImpl->hub.addSink(name, bus, channels);
}

void SuperClock::removeLinkAudioSink(const char* name) { mImpl->hub.removeSink(name); }

std::vector<LinkAudioSinkInfo> SuperClock::linkAudioSinks() const { return mImpl->hub.sinks(); }

bool SuperClock::publishMainOutput(const float* left, const float* right, uint64_t frames, int32_t sampleRate,
                                   uint64_t hostTime, double quantum) {
  return mImpl->hub.publishMainOutput(left, right, frames, sampleRate, hostTime, quantum);
}

void SuperClock::publishSinks(const float* buses, uint32_t frames, int32_t numBuses, int32_t sampleRate,
                              uint64_t hostTime, double quantum) {
  mImpl->hub.publishSinks(buses, frames, numBuses, sampleRate, hostTime, quantum);
}

}  // namespace orvane
