#include "clock/link_audio_hub.h"

#include "clock/metrics_words.h"

namespace orvane {

LinkAudioHub::LinkAudioHub(LinkAudioBackend& backend) : backend_(backend) {}

LinkAudioHub::~LinkAudioHub() { dropAll(); }

void LinkAudioHub::setAudioPublished(bool on, ClockState& state, bool linkEnabled) {
  if (on) {
    setClockFlags(state, kClockAudioPublished);
  } else {
    clearClockFlags(state, kClockAudioPublished);
  }
  if (publishing_.exchange(on, std::memory_order_acq_rel) == on) return;
  if (!linkEnabled) return;
  if (on) {
    std::lock_guard<std::mutex> lock(mainSinkMutex_);
    mainSink_.reset();
    mainSink_ = backend_.createSink(mainSinkName_, kSinkBufferSamples);
  } else {
    {
      std::lock_guard<std::mutex> lock(sinkListMutex_);
      sinkCount_.store(0, std::memory_order_release);
    }
    std::lock_guard<std::mutex> lock(mainSinkMutex_);
    mainSink_.reset();
  }
}

bool LinkAudioHub::hasMainSink() {
  std::lock_guard<std::mutex> lock(mainSinkMutex_);
  return mainSink_ != nullptr;
}

void LinkAudioHub::restoreMainSink() {
  if (!isAudioPublished()) return;
  std::lock_guard<std::mutex> lock(mainSinkMutex_);
  mainSink_.reset();
  mainSink_ = backend_.createSink(mainSinkName_, kSinkBufferSamples);
}

void LinkAudioHub::dropAll() {
  {
    std::lock_guard<std::mutex> lock(sinkListMutex_);
    sinkCount_.store(0, std::memory_order_release);
  }
  std::lock_guard<std::mutex> lock(mainSinkMutex_);
  mainSink_.reset();
}

void LinkAudioHub::exportStatus(uint32_t* metrics) {
  if (metrics == nullptr) return;
  bool mainPublished = false;
  if (mainSinkMutex_.try_lock()) {
    mainPublished = isAudioPublished() && mainSink_ != nullptr;
    mainSinkMutex_.unlock();
  } else {
    mainPublished = isAudioPublished();
  }
  storeMetricWord(metrics, kMetricLinkAudioPublished, mainPublished ? 1u : 0u);
  if (sinkListMutex_.try_lock()) {
    storeMetricWord(metrics, kMetricLinkAudioSinks, sinkCount_.load(std::memory_order_acquire));
    sinkListMutex_.unlock();
  }
  storeMetricWord(metrics, kMetricLinkAudioShortRenders,
                  static_cast<uint32_t>(shortRenders_.load(std::memory_order_relaxed)));
  if (inputsMutex_.try_lock()) {
    // No inputs are subscribed: their channel sum, rate, buffered time and
    // rate deviation are all 0.
    storeMetricWord(metrics, kMetricLinkAudioInputChannels, 0);
    storeMetricWord(metrics, kMetricLinkAudioInputRate, 0);
    storeMetricWord(metrics, kMetricLinkAudioInputBufferedMs, 0);
    storeMetricWord(metrics, kMetricLinkAudioInputRatePpm, 0);
    inputsMutex_.unlock();
  }
}

}  // namespace orvane
