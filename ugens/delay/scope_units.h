// Units that hand audio to an observer outside the synthesis graph; none
// has outputs.
//
// "ScopeOut" writes its inputs into a sound buffer, a buffer's worth at a
// time, and waits until a reader has acknowledged each full buffer (the
// buffer's pair in mBufferUpdates: acknowledged, completed). "ScopeOut2"
// writes one or two channels into one of the 32 scope slots of the shared
// segment, at positions that follow the engine's sample clock. "AudioOut2"
// writes one or two channels into one of the four audio-capture slots, a
// 48,000-frame ring with a 64-bit write position.
//
// Other processes read the slots without locks: the writers store the
// samples first and the write position last. Channel counts and lengths read
// back from a slot (which a peer may have overwritten) are clamped before
// use, so that no write leaves the slot.
#pragma once

#include <cstdint>

#include "engine/services/shared_segment_layout.h"
#include "server/graph.h"
#include "server/plugin_interface.h"
#include "ugens/delay/delay_shared.h"

namespace orvane {
struct SoundBuffer;
}

namespace orvane::delay {

// Inputs: 0 buffer number, then one signal per channel. `inputs` lies where
// RecordBuf keeps its table: RecordBuf_Dtor releases both.
struct ScopeOutState : Unit {
  Signal* inputs;  // one per channel, from the real-time pool on first use
  SoundBuffer* buffer;
  int32_t* updates;  // the buffer's pair in mBufferUpdates: acknowledged, completed
  float bufferNumber;
  uint32_t position;     // next frame to write
  uint32_t sinceUpdate;  // frames written since the completed counter last moved
};

// Inputs: 0 scope slot index, 1 maximum frames, 2 frames to show (not read),
// then one or two signals.
struct ScopeOut2State : Unit {
  ScopeBufferHandle handle;
  ScopeSlot* slot;  // as the calculation function uses it; none when refused
};

// Inputs: 0 capture slot index, then one or two signals (more are ignored).
struct AudioOut2State : Unit {
  AudioTapSlot* slot;  // none when refused
  bool active;         // this unit activated the slot
};

void ScopeOut_Ctor(Unit* unit);
void ScopeOut2_Ctor(Unit* unit);
void ScopeOut2_Dtor(Unit* unit);
void AudioOut2_Ctor(Unit* unit);
void AudioOut2_Dtor(Unit* unit);

// Writes n frames of the two channels into the slot at the position that
// follows the engine's sample position s (the first write fixes the origin;
// a block the unit did not run leaves a gap). Frames wrap around the slot's
// length one by one. Nothing for no slot or n <= 0.
void ScopeSlot_Write(ScopeSlot* slot, const Signal channels[2], int32_t n, uint64_t samplePosition);

// The dev-log flag "TALLISK_DEV_LOG" (platform/env_flag.h), read from the
// environment once, on first use (thread-safe).
bool DevLog_Enabled();

}  // namespace orvane::delay
