// The capture area of the "AudioOut2" unit: the first AudioTapSlot of the
// engine area, published by the engine's bring-up after it has laid the
// slots out. None before that, and when the engine runs without an area, so
// the unit refuses its parameters instead of writing anywhere.
#pragma once

#include "engine/services/shared_segment_layout.h"

namespace orvane {

// Bring-up publishes the first slot; shutdown passes none.
void engine_publish_audio_capture(AudioTapSlot* firstSlot);
AudioTapSlot* engine_audio_capture_area();

}  // namespace orvane
