// "ScopeOut", "ScopeOut2" and "AudioOut2".
#include "ugens/delay/scope_units.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "clock/super_clock.h"
#include "engine/services/audio_capture_area.h"
#include "engine/services/published_super_clock.h"
#include "engine/services/ring_log.h"
#include "platform/env_flag.h"
#include "platform/float_to_int.h"
#include "server/world.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/delay/buffer_recorders.h"

namespace orvane::delay {

// RecordBuf_Dtor releases ScopeOut's table where it finds RecordBuf's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(ScopeOutState, inputs) == offsetof(RecordBufState, inputs),
              "RecordBuf_Dtor releases the table of ScopeOut");
#pragma GCC diagnostic pop

namespace {

constexpr uint32_t kFirstScoped = 1;
constexpr uint32_t kScope2Index = 0;
constexpr uint32_t kScope2MaxFrames = 1;
constexpr uint32_t kFirstScope2Channel = 3;
constexpr uint32_t kFirstCaptured = 1;

// A count read back from shared memory: `fallback` unless within 1 .. max.
inline uint32_t Clamped(uint32_t value, uint32_t max, uint32_t fallback) {
  // An out-of-range value gives the fallback and not the nearest bound. With a maximum and
  // fallback of 2, a stored 0 or 7 becomes 2, while 1 is kept.
  return value >= 1 && value <= max ? value : fallback;
}

// One atomic load into a local copy, so the value that passes Clamped is the value then used, even
// if a peer changes the word in between. Relaxed order suffices because no other data is read on
// the strength of it.
inline uint32_t PeerWord(uint32_t& word) { return std::atomic_ref<uint32_t>(word).load(std::memory_order_relaxed); }

// n frames from frame e of a ring of `frames` frames and `channels`
// channels, each frame wrapped on its own; channel c of frame k is the
// sample k of in[c].
inline void Ring_Write(float* data, uint64_t e, uint32_t frames, uint32_t channels, const Signal* in, int32_t n) {
  // `frames` must be at least 1. The remainder is taken in 64 bits before narrowing, so positions
  // beyond 32 bits still land correctly. With 48,000 frames, e = 47,990 and n = 64, ten frames
  // fill the end and the other 54 start again at frame 0.
  auto at = static_cast<uint32_t>(e % frames);
  for (int32_t k = 0; k < n; ++k) {
    float* frame = data + size_t{at} * channels;
    for (uint32_t c = 0; c < channels; ++c) frame[c] = in[c][k];
    if (++at == frames) at = 0;
  }
}

// ---------------------------------------------------------------------------
// ScopeOut

void ScopeOut_Write(Unit* u, int32_t n) {
  auto* s = static_cast<ScopeOutState*>(u);
  World* world = u->mWorld;
  const float number = u->mInBuf[0][0];
  // Written as a negated equality so that a NaN number, which never equals itself, is looked up
  // again in every block. The lookup is otherwise skipped while the number stays the same.
  if (!(number == s->bufferNumber)) {
    // bufferNumber is left as it was, so the next block tries the lookup again.
    if (world->mNumBuffers == 0 || !world->mBuffers) {
      UnitInterface_Get()->zeroUnitOutputs(u, n);
      return;
    }
    s->bufferNumber = number;
    const int32_t k = truncToInt32(number);
    // A negative number or one past the last buffer selects buffer 0.
    const uint32_t index = k >= 0 && static_cast<uint32_t>(k) < world->mNumBuffers ? static_cast<uint32_t>(k) : 0u;
    s->buffer = world->mBuffers + index;
    // Two counters per buffer lie side by side: buffer 3 owns elements 6 and 7. Without the
    // counter array the unit runs freely and waits for no reader.
    s->updates = world->mBufferUpdates ? world->mBufferUpdates + 2 * size_t{index} : nullptr;
  }
  BufferView b;
  if (!Buffer_View(s->buffer, &b)) {
    // Once the buffer can be viewed again, writing starts at its first frame.
    s->position = 0;
    return;
  }
  const auto channels = static_cast<int32_t>(u->mNumInputs - kFirstScoped);
  // The channel count is also the stride in Ring_Write, so a mismatch must stop here before any
  // sample is written. Setting mDone keeps the message from being printed in every block. The test
  // is repeated each block, so writing resumes if the buffer later matches.
  if (b.channels != channels) {
    if (world->mVerbosityLevel >= 0 && !u->mDone)
      UnitInterface_Get()->printLog("buffer-writing UGen channel mismatch: numInputs %i, yet buffer has %i channels\n",
                                    channels, b.channels);
    u->mDone = 1;
    UnitInterface_Get()->zeroUnitOutputs(u, n);
    return;
  }
  // Allocated only after the channel check has passed. The size depends on the number of inputs
  // alone, so the table still fits when the unit moves to another buffer.
  if (!s->inputs) {
    s->inputs =
        static_cast<Signal*>(UnitInterface_Get()->rtAlloc(world, sizeof(Signal) * static_cast<size_t>(channels)));
    if (!s->inputs) {
      Unit_AllocFailed(u, "ScopeOut_next");
      return;
    }
  }
  for (int32_t c = 0; c < channels; ++c) s->inputs[c] = InputSignal(u, kFirstScoped + static_cast<uint32_t>(c));

  const auto frames = static_cast<uint32_t>(b.frames);
  if (s->position >= frames) s->position = 0;
  if (s->updates) {
    // The last full buffer has not been taken yet: nothing is written.
    const int32_t acknowledged = std::atomic_ref<int32_t>(s->updates[0]).load(std::memory_order_acquire);
    const int32_t completed = std::atomic_ref<int32_t>(s->updates[1]).load(std::memory_order_relaxed);
    if (completed != acknowledged) {
      // The position runs on while waiting, so writing later resumes where it would have been
      // without the pause. sinceUpdate stands still, because it counts only frames really written.
      s->position += static_cast<uint32_t>(n);
      return;
    }
  }
  // Every frame wraps: a buffer shorter than a block is written round again.
  Ring_Write(b.data, s->position, frames, static_cast<uint32_t>(channels), s->inputs, n);
  // Left beyond the end after a wrap, so that the next block starts at 0.
  s->position += static_cast<uint32_t>(n);
  s->sinceUpdate += static_cast<uint32_t>(n);
  // Fullness is judged by frames written and not by position, so after a pause a whole buffer's
  // worth is still gathered. With 1,024 frames and blocks of 64, the completed counter moves after
  // every 16 written blocks. Its release order makes those samples visible to a reader that
  // acquires the counter.
  if (s->sinceUpdate >= frames) {
    if (s->updates) std::atomic_ref<int32_t>(s->updates[1]).fetch_add(1, std::memory_order_release);
    s->sinceUpdate = 0;
  }
}

// The unit declares no outputs, but a synth definition may give it some:
// they read silence whatever the block did (left unwritten, one would keep
// an input's data where the colouring put it on that input's block). Zeroed
// after the inputs were read.
void ScopeOut_next(Unit* u, int32_t n) {
  ScopeOut_Write(u, n);
  UnitInterface_Get()->zeroUnitOutputs(u, n);
}

// ---------------------------------------------------------------------------
// ScopeOut2

uint64_t EngineSamplePosition() {
  // Without a published clock the position is 0. ScopeSlot_Write then never finds it beyond the
  // origin and simply continues from the slot's own write position.
  const SuperClock* clock = gPublishedSuperClock.load(std::memory_order_acquire);
  return clock ? clock->samplePosition() : 0;
}

void ScopeOut2_next(Unit* u, int32_t n) {
  auto* s = static_cast<ScopeOut2State*>(u);
  if (u->mNumInputs <= kFirstScope2Channel) return;
  Signal channels[2];
  channels[0] = InputSignal(u, kFirstScope2Channel);
  // A single signal is doubled, since ScopeSlot_Write may find a channel count of 2 in the slot
  // and would then read both entries.
  channels[1] = u->mNumInputs > kFirstScope2Channel + 1 ? InputSignal(u, kFirstScope2Channel + 1) : channels[0];
  ScopeSlot_Write(s->slot, channels, n, EngineSamplePosition());
}

// ---------------------------------------------------------------------------
// AudioOut2

void AudioOut2_next(Unit* u, int32_t n) {
  auto* s = static_cast<AudioOut2State*>(u);
  if (!s->active || n <= 0) return;
  AudioTapSlot* slot = s->slot;
  // A peer may have rewritten the slot's shape: at most two channels and
  // 48,000 frames fit its data.
  const uint32_t channels = Clamped(PeerWord(slot->channels), 2, 2);
  const uint32_t capacity = Clamped(PeerWord(slot->capacityFrames), kAudioTapCapacityFrames, kAudioTapCapacityFrames);
  Signal in[2];
  in[0] = InputSignal(u, kFirstCaptured);
  // The second entry is filled even for one signal, because the count read from the slot can come
  // out as 2.
  in[1] = u->mNumInputs > kFirstCaptured + 1 ? InputSignal(u, kFirstCaptured + 1) : in[0];
  // The position counts frames without wrapping; only Ring_Write reduces it to a place in the
  // ring.
  const uint64_t p = slot->writePosition.load(std::memory_order_relaxed);
  Ring_Write(slot->data, p, capacity, channels, in, n);
  slot->writePosition.store(p + static_cast<uint64_t>(n), std::memory_order_release);
}

}  // namespace

bool DevLog_Enabled() {
  static const bool enabled = platform::envFlag("TALLISK_DEV_LOG");
  return enabled;
}

void ScopeSlot_Write(ScopeSlot* slot, const Signal channels[2], int32_t n, uint64_t samplePosition) {
  if (!slot || n <= 0) return;
  uint64_t p = slot->writePosition.load(std::memory_order_relaxed);
  uint64_t& base = slot->basePosition;
  // While nothing has been written, the current sample position becomes the origin. With an origin
  // of 10,000 and a call at 10,192, p becomes 192 whatever was stored, so blocks that were missed
  // keep their place in time. A position not beyond the origin leaves p at the stored value, and
  // the frames follow on from the last write.
  if (p == 0)
    base = samplePosition;
  else if (samplePosition > base)
    p = samplePosition - base;
  const uint32_t frames = Clamped(PeerWord(slot->frames), kScopeSlotFrames, kScopeSlotFrames);
  const uint32_t numChannels = Clamped(PeerWord(slot->channels), 2, 2);
  Ring_Write(slot->data, p, frames, numChannels, channels, n);
  slot->writePosition.store(p + static_cast<uint64_t>(n), std::memory_order_release);
}

void ScopeOut_Ctor(Unit* u) {
  auto* s = static_cast<ScopeOutState*>(u);
  s->inputs = nullptr;
  s->buffer = nullptr;
  s->updates = nullptr;
  // Set to a value far from any buffer number, so that the first block performs the lookup. The
  // constructor itself touches neither the buffer nor the inputs.
  s->bufferNumber = -1e9f;
  s->position = 0;
  s->sinceUpdate = 0;
  u->mCalcFunc = ScopeOut_next;
}

void ScopeOut2_Ctor(Unit* u) {
  auto* s = static_cast<ScopeOut2State*>(u);
  s->slot = nullptr;
  // Cleared before the request, because ScopeOut2_Dtor decides by the handle's slot pointer
  // whether there is anything to release.
  s->handle = ScopeBufferHandle{nullptr, 0, 0};
  const int32_t index = truncToInt32(u->mInBuf[kScope2Index][0]);
  const auto channels = static_cast<int32_t>(u->mNumInputs - kFirstScope2Channel);
  const int32_t maxFrames = truncToInt32(u->mInBuf[kScope2MaxFrames][0]);
  const bool granted = UnitInterface_Get()->acquireScopeBuffer(u->mWorld, index, channels, maxFrames, &s->handle);
  if (DevLog_Enabled()) {
    ring_log_host("[scope-diag] ScopeOut2_Ctor: unit=%p scopeNum=%u ch=%u result=%s slot=%p\n", static_cast<void*>(u),
                  static_cast<unsigned>(index), static_cast<unsigned>(channels), granted ? "OK" : "FAIL",
                  s->handle.mSlot);
  }
  if (granted) {
    s->slot = static_cast<ScopeSlot*>(s->handle.mSlot);
    u->mCalcFunc = ScopeOut2_next;
    return;
  }
  if (u->mWorld->mVerbosityLevel >= 0 && !u->mDone)
    UnitInterface_Get()->printLog("ScopeOut2: Requested scope buffer unavailable! (index: %d, channels: %d)\n", index,
                                  channels);
  // A refused unit stays in the graph and only writes silence to any outputs it has.
  u->mCalcFunc = UnitInterface_Get()->zeroUnitOutputs;
}

void ScopeOut2_Dtor(Unit* u) {
  auto* s = static_cast<ScopeOut2State*>(u);
  if (DevLog_Enabled()) {
    ring_log_host("[scope-diag] ScopeOut2_Dtor: unit=%p internalData=%p data=%p\n", static_cast<void*>(u),
                  s->handle.mSlot, reinterpret_cast<void*>(s->handle.mWord1));
  }
  // Tests the handle and not `slot`, since the handle is what acquireScopeBuffer filled in and
  // what has to be given back.
  if (s->handle.mSlot) UnitInterface_Get()->releaseScopeBuffer(u->mWorld, &s->handle);
}

void AudioOut2_Ctor(Unit* u) {
  auto* s = static_cast<AudioOut2State*>(u);
  s->slot = nullptr;
  s->active = false;
  // The cast to unsigned lets one comparison reject both ends: -1 becomes 4,294,967,295 and fails
  // the test against kAudioTapCount.
  const auto index = static_cast<uint32_t>(truncToInt32(u->mInBuf[0][0]));
  const auto given = static_cast<int32_t>(u->mNumInputs - kFirstCaptured);
  const uint32_t channels = given < 2 ? static_cast<uint32_t>(given) : 2u;
  AudioTapSlot* area = engine_audio_capture_area();
  if (!area || index >= kAudioTapCount || channels == 0) {
    if (u->mWorld->mVerbosityLevel >= 0)
      UnitInterface_Get()->printLog("AudioOut2: bad params (slot=%u channels=%d) \xE2\x80\x94 skipping\n", index,
                                    given);
    u->mCalcFunc = UnitInterface_Get()->zeroUnitOutputs;
    return;
  }
  AudioTapSlot* slot = area + index;
  // The shape, the zero position and the cleared samples are all stored before the active flag.
  // Its release order means that an observer that acquires a 1 there also sees this fresh state
  // and not the remains of an earlier use.
  slot->channels = channels;
  slot->sampleRate = static_cast<uint32_t>(truncToInt64(u->mRate->mSampleRate));
  slot->capacityFrames = kAudioTapCapacityFrames;
  slot->writePosition.store(0, std::memory_order_relaxed);
  std::memset(slot->data, 0, sizeof slot->data);
  slot->active.store(1, std::memory_order_release);
  s->slot = slot;
  s->active = true;
  u->mCalcFunc = AudioOut2_next;
}

void AudioOut2_Dtor(Unit* u) {
  auto* s = static_cast<AudioOut2State*>(u);
  // Only a unit that activated its slot clears the flag; a refused one has no slot to dereference.
  // The samples and position are left as they are.
  if (s->active) s->slot->active.store(0, std::memory_order_release);
}

}  // namespace orvane::delay
