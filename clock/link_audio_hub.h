// The clock's Link Audio state: the main-output sink and the publish flag,
// the user sinks, the subscribed inputs, and the scratch buffers the inputs
// are rendered into.
//
// The main output is published as the channel "Main" while publishing is on
// and Link is enabled. User sinks publish one or two of the engine's buses
// under a name of the client's choice. Inputs render a channel of another
// peer into a pair of buses. A Link visibility change drops every input and
// sink and re-creates only "Main".
//
// Threads: the control side (gateway thread, visibility changes) locks the
// three lists' mutexes; the audio thread only tries them and skips its work
// for the block when one is busy, so it never waits and never allocates.
// Sinks and subscriptions are created outside the locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clock/clock_state.h"
#include "clock/link_audio.h"
#include "clock/link_audio_info.h"
#include "clock/link_audio_input_renderer.h"

namespace orvane {

struct EngineMetrics;
class LinkSession;

class LinkAudioHub {
 public:
  // Samples asked of Link Audio for every sink buffer (frames x channels).
  static constexpr size_t kSinkBufferSamples = 4096;
  // Longest block the inputs render; the scratch buffers hold one.
  static constexpr uint32_t kMaxRenderFrames = 4096;
  // Beats per bar of the input renders.
  static constexpr double kInputQuantum = 4.0;

  // The session gives the Link instance whose state stamps every buffer and
  // the Link time of a block given none.
  LinkAudioHub(LinkAudioBackend& backend, LinkSession& session);
  ~LinkAudioHub();

  LinkAudioHub(const LinkAudioHub&) = delete;
  LinkAudioHub& operator=(const LinkAudioHub&) = delete;

  LinkAudioBackend& backend() { return mBackend; }

  // ---- Publishing the main output ----
  // Sets or clears kClockAudioPublished; on a change of the publish flag
  // and only while Link is enabled, creates the main sink (on) or drops
  // every sink (off).
  void setAudioPublished(bool on, ClockState& state, bool linkEnabled);
  bool isAudioPublished() const { return mPublishing.load(std::memory_order_acquire); }
  // Whether a main sink exists now.
  bool hasMainSink();

  // After Link was enabled: re-creates "Main" when publishing is on.
  void restoreMainSink();
  // Before Link is disabled or its visibility changes: drops every sink
  // and input; the publish flag keeps its value.
  void dropAll();

  // ---- User sinks ----
  // Creates a sink publishing `channels` (1 or 2) buses from `bus` and
  // replaces the entry of that name or appends one. False for a null name,
  // a negative bus, another channel count, or a sink Link Audio refuses.
  bool addSink(const char* name, int32_t bus, uint32_t channels);
  // Removes every entry of that name; null does nothing.
  void removeSink(const char* name);
  std::vector<LinkAudioSinkInfo> sinks();

  // ---- Inputs ----
  std::vector<LinkAudioChannelInfo> channels() const;
  // Subscribes the channel of that peer into buses bus and bus + 1. False
  // for null names, a negative bus, a channel the session does not offer,
  // a pair overlapping another input's, or a subscription Link Audio
  // refuses. The same names again move the input (or resubscribe it when
  // the channel changed).
  bool addInput(const char* peerName, const char* channelName, int32_t bus);
  void removeInput(const char* peerName, const char* channelName);
  void clearInputs();
  // False for a null name, seconds outside [0, 2] or not a number, or no
  // such input.
  bool setInputLatency(const char* peerName, const char* channelName, double seconds);
  std::vector<LinkAudioInputInfo> inputs();

  // ---- Audio thread ----
  // Renders every input into its bus pair of `buses` (bus b at b x frames),
  // marking both buses written through busWritten (may be null). Skipped
  // for the block when the input list is busy or frames exceeds 4096.
  void renderInputs(float* buses, uint32_t frames, uint32_t numBuses, uint32_t sampleRate, uint64_t hostTime,
                    LinkAudioBusWritten busWritten);
  // Publishes one block of the main output (right null for one channel);
  // false when there is nothing to publish to or the block does not fit.
  bool publishMainOutput(const float* left, const float* right, uint64_t frames, int32_t sampleRate, uint64_t hostTime,
                         double quantum);
  // Publishes one block of every user sink whose buses exist.
  void publishSinks(const float* buses, uint32_t frames, int32_t numBuses, int32_t sampleRate, uint64_t hostTime,
                    double quantum);
  // The Link Audio fields of the metrics block (linkAudioInChannels to
  // linkAudioSinks): the parts guarded by a list lock are written only when
  // that lock is free.
  void exportStatus(EngineMetrics* metrics);

 private:
  struct Input {
    std::unique_ptr<LinkAudioInputRenderer> renderer;
    uint32_t bus = 0;
    std::string peerName;
    std::string channelName;
    LinkAudioId channelId{};
  };
  struct Sink {
    std::string name;
    int32_t bus = 0;
    uint32_t channels = 0;
    std::shared_ptr<LinkAudioSink> sink;
    bool active = false;
  };

  // Where a block sits on the beat grid: Link's state captured on the audio
  // thread at the block's host time (now when 0). False when the time or
  // quantum is beyond what Link can convert.
  bool stampFor(uint64_t hostTime, double quantum, LinkAudioStamp* stamp) const;
  // The Link time of a block: its host time, or now for 0 or a time Link
  // cannot convert.
  int64_t linkTimeFor(uint64_t hostTime) const;
  // Converts and commits one block to a sink; false when it gave no buffer
  // or the block does not fit.
  static bool commitBlock(LinkAudioSink& sink, const float* left, const float* right, uint64_t frames,
                          uint32_t sampleRate, const LinkAudioStamp& stamp, bool* gaveBuffer);
  void createMainSinkLocked();

  LinkAudioBackend& mBackend;
  LinkSession& mSession;
  const std::string mMainSinkName{"Main"};

  std::mutex mMainSinkMutex;
  std::unique_ptr<LinkAudioSink> mMainSink;
  std::atomic<bool> mPublishing{false};

  std::mutex mSinkListMutex;
  std::vector<Sink> mSinks;
  std::atomic<uint32_t> mSinkCount{0};

  std::mutex mInputsMutex;
  std::vector<Input> mInputs;
  std::atomic<uint32_t> mInputCount{0};
  // The inputs render here (audio thread, under the inputs mutex).
  std::unique_ptr<double[]> mScratchLeft;
  std::unique_ptr<double[]> mScratchRight;
  std::atomic<uint64_t> mShortRenders{0};
};

}  // namespace orvane
