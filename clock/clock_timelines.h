// Clock timelines: the Link session (id 0) and up to eight MIDI clocks
// (ids 1 to 8).
//
// Each MIDI input that sends clock ticks (24 per beat) gets a timeline. The
// follower estimates the tempo from a window of tick intervals (rejecting
// outliers, and restarting on three outliers in a row on one side), counts
// beats from start and song-position messages, and follows the transport.
// A timeline silent for 1.5 s becomes stale; activity revives it. All times
// are Link microseconds; tick timestamps are mapped into Link time by an
// offset fixed at the first tick after each reset.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace orvane {

class SuperClock;

struct TimelineInfo {
  std::string id;    // "link" or "midi:" followed by the port name
  std::string name;  // display name
  double tempo = 0.0;
  bool active = false;
  bool stale = false;
  bool current = false;  // the timeline that the source "midi" denotes
};

// Transport kinds of ClockTimelines::setTransport.
enum TimelineTransportKind : int32_t {
  kTimelineStart = 0,
  kTimelineContinue = 1,
  kTimelineStop = 2,
  kTimelineSongPosition = 3,
};

struct ClockTimeline {
  static constexpr int kWindow = 48;
  static constexpr double kInitialInterval = 6e7 / (60.0 * 24.0);  // 60 BPM

  bool inUse = false;
  bool stale = false;
  std::string portName;
  std::string displayName;
  int64_t ticks = 0;
  double beatBase = 0.0;
  int64_t linkOffset = 0;
  bool anchored = false;
  std::array<double, kWindow> intervals{};
  int32_t count = 0;
  int32_t next = 0;
  double sum = 0.0;
  double sumSquares = 0.0;
  double meanInterval = kInitialInterval;
  double lastTick = 0.0;
  int32_t tickState = 0;
  int32_t outlierRun = 0;
  int32_t outlierSide = 0;
  bool playing = false;
  bool positionKnown = false;
  int64_t transportTime = 0;
  int64_t lastSeen = 0;
  int64_t staleSince = 0;
  double reportedTempo = 0.0;
};

class ClockTimelines {
 public:
  static constexpr int32_t kMaxMidiTimelines = 8;
  static constexpr int64_t kStaleAfterMicros = 1500000;

  explicit ClockTimelines(SuperClock& owner);

  // Finds or creates the timeline of a MIDI port; -1 for an empty name or
  // when all eight slots hold live timelines.
  int32_t addMidiClockTimeline(const char* portName, const char* displayName);
  void onMidiClockTick(int32_t id, uint64_t timestampMicros);
  void setTransport(int32_t id, int32_t kind, double value);
  void setTempo(int32_t id, double bpm);

  // "midi:" + port (acquire creates it), "" or null or "link" -> 0,
  // "midi" -> the current MIDI timeline, anything else -> -1.
  int32_t acquire(const char* source);
  int32_t find(const char* source) const;

  std::vector<TimelineInfo> list() const;
  void setChangedCallback(std::function<void()> callback);
  void sweepStale();
  int32_t currentMidi() const;

  // Queries; id 0 is the Link session, ids without a timeline behave as a
  // timeline at 60 BPM whose beat 0 is Link time 0.
  double beatAtTime(int32_t id, int64_t linkMicros, double quantum) const;
  double phaseAtTime(int32_t id, int64_t linkMicros, double quantum) const;
  int64_t timeAtBeat(int32_t id, double beat, double quantum) const;
  double tempo(int32_t id) const;
  bool isPlaying(int32_t id) const;
  bool positionKnown(int32_t id) const;
  int64_t transportTime(int32_t id) const;

 private:
  ClockTimeline* liveSlot(int32_t id);
  const ClockTimeline* validSlot(int32_t id) const;
  void recomputeCurrent();
  void runChanged(std::unique_lock<std::mutex>& lock);
  int32_t findLocked(const std::string& port) const;

  SuperClock& mOwner;
  mutable std::mutex mMutex;
  std::array<ClockTimeline, kMaxMidiTimelines + 1> mSlots{};  // slot 0 unused
  int32_t mCurrentMidi = -1;
  std::function<void()> mChanged;
};

}  // namespace orvane
