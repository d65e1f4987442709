// SuperClock: the one object through which the system reaches the clock.
//
// It keeps the shared clock state and the audio timebase, owns the Link
// session and the clock timelines, answers the "/clock/" commands and holds
// the Link Audio state. The engine host constructs exactly one and publishes
// it; the audio thread, the gateway thread, the MIDI bridge, the Link unit
// generators and Link's own threads call it.
//
// Thread rules, briefly:
//  - audio thread only: reanchor, advanceAudioTimebase, publishAudioClock,
//    hostTimeForSample, exportBeatMetrics, exportLinkStatus (and
//    requestLinkEnable, which takes no lock);
//  - any thread: the time bases, tempo/isPlaying, the timelines (they lock);
//  - the gateway thread: commands, visibility, callback setters.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clock/audio_thread_link.h"
#include "clock/clock_state.h"
#include "clock/clock_timelines.h"
#include "clock/link_audio.h"
#include "clock/link_audio_info.h"
#include "clock/link_session.h"
#include "clock/time_bases.h"

namespace orvane {

struct EngineMetrics;
class LinkAudioHub;

class SuperClock {
 public:
  using LinkVisibility = orvane::LinkVisibility;

  struct Options {
    // Recorded as the Link peer name.
    std::string appName = "Orvane";
    // Where the wall clock and the performance counter are read.
    ClockTimeSources timeSources;
    // Link Audio; null selects UnavailableLinkAudio.
    std::unique_ptr<LinkAudioBackend> linkAudio;
  };

  // Sends one encoded OSC message to the client that asked.
  using ReplyFunction = std::function<void(const char* data, uint32_t size)>;

  // Both start the Link session's threads; they throw (std::runtime_error,
  // std::system_error) with the reason when the system makes none.
  SuperClock();
  explicit SuperClock(Options options);
  ~SuperClock();

  SuperClock(const SuperClock&) = delete;
  SuperClock& operator=(const SuperClock&) = delete;

  // ---- Shared records ----
  // Moves the clock state to the given block (copying the current fields);
  // null or the current block does nothing.
  void attachSharedState(ClockState* block);
  // Stores the address only; null detaches.
  void attachAudioClockBlock(AudioClockSnapshot* block);
  ClockState* sharedState() const;

  // ---- Time bases ----
  NtpMicros wallClockNtpMicros() const;
  double wallClockNow() const;
  LinkMicros linkNowMicros() const;
  NtpMicros linkMicrosToNtpMicros(LinkMicros linkMicros) const;
  LinkMicros ntpMicrosToLinkMicros(NtpMicros ntpMicros) const;

  // ---- Audio timebase (audio thread) ----
  void setTimebaseFrozen(bool frozen);
  void reanchor(double samplePosition, double sampleRate);
  // Follows the wall clock slowly; an error beyond 5 ms is reported as a
  // "DRIFT:" line in the engine log, at most once a minute.
  double advanceAudioTimebase(double samplePosition, double sampleRate);
  double audioTimebaseNow() const;
  LinkMicros hostTimeForSample(double samplePosition, double sampleRate);
  void publishAudioClock(double samplePosition, double sampleRate, double blockNtp, uint32_t latencySamples);
  void setSamplePosition(double samplePosition);
  uint64_t samplePosition() const;

  // ---- Current clock state ----
  double tempo() const;
  bool isPlaying() const;
  // Writes tempo, beat, phase and playing into the metrics block; nothing
  // for null.
  void exportBeatMetrics(EngineMetrics* metrics, double ntpNow, double quantum) const;

  // ---- Link session ----
  void setTempoChangedCallback(std::function<void(double)> callback);
  void setStartStopChangedCallback(std::function<void(bool, int64_t)> callback);
  void setNumPeersChangedCallback(std::function<void(uint64_t)> callback);
  void setLinkVisibility(LinkVisibility visibility);
  LinkVisibility linkVisibility() const;
  void requestLinkEnable(bool enable);
  void stopSessionWorker();
  bool isLinkEnabled() const;
  uint64_t numPeers() const;
  std::string peerName() const;
  void setPeerName(const char* name);
  std::vector<LinkPeerInfo> linkPeers() const;
  // The session as the audio thread's Link units use it; lives as long as
  // the clock.
  AudioThreadLink& audioThreadLink();
  // Ignores a tempo that is not a finite number; any other is held to the
  // session's range, 20 to 999 bpm, whether Link is on or off.
  void setTempo(double bpm);
  void setLinkPlaying(bool playing, double ntp);
  void setStartStopSync(bool on);
  bool isStartStopSyncEnabled() const;
  double beatAtTime(LinkMicros linkMicros, double quantum) const;
  LinkMicros linkTimeAtBeat(double beat, double quantum) const;
  LinkMicros linkTransportTime() const;
  // Link status and Link Audio words of the metrics block (audio thread).
  void exportLinkStatus(EngineMetrics* metrics, double quantum);
  bool linkNetworkThreadRaised() const;

  // ---- Timelines ----
  void setTimelinesChangedCallback(std::function<void()> callback);
  std::vector<TimelineInfo> timelines() const;
  int32_t addMidiClockTimeline(const char* portName, const char* displayName);
  void onMidiClockTick(int32_t id, uint64_t timestampMicros);
  void setTimelineTempo(int32_t id, double bpm);
  void setTimelineTransport(int32_t id, int32_t kind, double value);
  int32_t acquireTimeline(const char* source);
  int32_t findTimeline(const char* source) const;
  double timelineBeatAtTime(int32_t id, LinkMicros linkMicros, double quantum) const;
  double timelinePhaseAtTime(int32_t id, LinkMicros linkMicros, double quantum) const;
  LinkMicros timelineTimeAtBeat(int32_t id, double beat, double quantum) const;
  double timelineTempo(int32_t id) const;
  bool timelineIsPlaying(int32_t id) const;
  bool timelinePositionKnown(int32_t id) const;
  LinkMicros timelineTransportTime(int32_t id) const;
  // Marks timelines silent for more than 1.5 s stale (the session worker
  // calls it after every wake).
  void sweepStaleTimelines();

  // ---- Commands ----
  // Answers the clock's own "/clock/" commands; false when the message is
  // not one of them (the caller then tries its own handlers). A value the
  // clock refuses is answered "/clock/unsupported" with the request's
  // address (and tag).
  bool handleClockCommand(const char* data, uint32_t size, const ReplyFunction& reply);

  // ---- Link Audio ----
  // Whether Link Audio exists in this build (the capability reply says so).
  bool linkAudioAvailable() const;

  // Inputs: a channel of another peer rendered into a pair of buses (see
  // LinkAudioHub for what each refuses).
  std::vector<LinkAudioChannelInfo> linkAudioChannels() const;
  bool addLinkAudioInput(const char* peerName, const char* channelName, int32_t bus);
  void removeLinkAudioInput(const char* peerName, const char* channelName);
  void clearLinkAudioInputs();
  bool setLinkAudioInputLatency(const char* peerName, const char* channelName, double seconds);
  std::vector<LinkAudioInputInfo> linkAudioInputs() const;
  // Audio thread, once per engine block before the World runs: renders
  // every input into `buses` (bus b at b x frames) and marks the buses it
  // wrote through busWritten. hostTime in Link microseconds, 0 for now.
  void renderLinkAudioInputs(float* buses, uint32_t frames, uint32_t numBuses, uint32_t sampleRate, uint64_t hostTime,
                             LinkAudioBusWritten busWritten = nullptr);

  // Sinks: the main output as "Main" while publishing is on and Link is
  // enabled, and user sinks of one or two buses each.
  void setAudioPublished(bool on);
  bool isAudioPublished() const;
  bool addLinkAudioSink(const char* name, int32_t bus, uint32_t channels);
  void removeLinkAudioSink(const char* name);
  std::vector<LinkAudioSinkInfo> linkAudioSinks() const;
  // Audio thread, once per engine block after the World ran.
  bool publishMainOutput(const float* left, const float* right, uint64_t frames, int32_t sampleRate, uint64_t hostTime,
                         double quantum);
  void publishSinks(const float* buses, uint32_t frames, int32_t numBuses, int32_t sampleRate, uint64_t hostTime,
                    double quantum);

 private:
  struct Impl;

  std::atomic<AudioClockSnapshot*> mAudioClock{nullptr};
  std::unique_ptr<Impl> mImpl;
};

// Replies "/clock/unsupported" with the message's own address (and its
// request tag: an int32 last argument, where the command takes one; a
// setter's int32 is its value, never echoed as a tag). A packet that cannot
// be parsed gets no reply.
void send_clock_unsupported(const char* data, uint32_t size, const SuperClock::ReplyFunction& reply,
                            bool takesTag = true);

}  // namespace orvane
