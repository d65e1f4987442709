// The clock's Link Audio state: the main-output sink and the publish flag.
//
// The main output is published as the channel "Main" while publishing is on
// and Link is enabled. A visibility change drops every sink and re-creates
// only "Main". User sinks and subscribed inputs join this hub with the Link
// Audio step; until then their lists are empty and their metrics read 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "clock/clock_state.h"
#include "clock/link_audio.h"

namespace orvane {

class LinkAudioHub {
 public:
  // Samples asked of Link Audio for every sink buffer (frames x channels).
  static constexpr size_t kSinkBufferSamples = 4096;

  explicit LinkAudioHub(LinkAudioBackend& backend);
  ~LinkAudioHub();

  LinkAudioBackend& backend() { return backend_; }
  const std::string& mainSinkName() const { return mainSinkName_; }

  // Sets or clears kClockAudioPublished; on a change of the publish flag
  // and only while Link is enabled, creates the main sink (on) or drops
  // every sink (off).
  void setAudioPublished(bool on, ClockState& state, bool linkEnabled);
  bool isAudioPublished() const { return publishing_.load(std::memory_order_acquire); }
  // Whether a main sink exists now.
  bool hasMainSink();

  // After Link was enabled: re-creates "Main" when publishing is on.
  void restoreMainSink();
  // Before Link is disabled or its visibility changes: drops every sink
  // and input; the publish flag keeps its value.
  void dropAll();

  // Metrics words 128 to 152 of the Link status (audio thread): the parts
  // guarded by a list lock are written only when that lock is free.
  void exportStatus(uint32_t* metrics);

 private:
  LinkAudioBackend& backend_;
  const std::string mainSinkName_{"Main"};
  std::mutex mainSinkMutex_;
  std::unique_ptr<LinkAudioSink> mainSink_;
  std::atomic<bool> publishing_{false};
  std::mutex sinkListMutex_;
  std::mutex inputsMutex_;
  std::atomic<uint32_t> sinkCount_{0};
  std::atomic<uint64_t> shortRenders_{0};
};

}  // namespace orvane
