/*
 * Hands one slot pointer between threads: the release store makes slots laid out before it visible
 * to an acquiring reader.
 */
#include "engine/services/audio_capture_area.h"

#include <atomic>

namespace orvane {
namespace {

std::atomic<AudioTapSlot*> gCaptureArea{nullptr};

}  // namespace

void engine_publish_audio_capture(AudioTapSlot* firstSlot) { gCaptureArea.store(firstSlot, std::memory_order_release); }

AudioTapSlot* engine_audio_capture_area() { return gCaptureArea.load(std::memory_order_acquire); }

}  // namespace orvane
