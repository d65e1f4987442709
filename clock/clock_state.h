// The clock's two published records.
//
// ClockState (tempo, beat-0 time, transport, flags) and AudioClockSnapshot
// (sample position and NTP time of the block being rendered) are read by
// other threads of this process and by other processes through the shared
// segment, without calling the clock. Both are plain little-endian records of
// 32 bytes; their places in the segment are the engine area offsets 0x102120
// (ClockState) and 0x679660 (AudioClockSnapshot).
//
// Every field is accessed through std::atomic_ref, so concurrent readers never
// race in the language sense: ClockState fields are relaxed single stores (a
// reader may pair the tempo of one update with the beat-0 time of another),
// its flags change only by atomic OR and AND, and AudioClockSnapshot is a
// sequence lock with the audio thread as its one writer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace orvane {

// Bits of ClockState::flags.
inline constexpr uint32_t kClockLinkEnabled = 1;     // the Link session is on
inline constexpr uint32_t kClockStartStopSync = 2;   // Link start/stop synchronisation is on
inline constexpr uint32_t kClockAudioPublished = 4;  // the main output is a Link Audio channel

struct ClockState {
  double tempo;         // beats per minute
  double beatZeroNtp;   // NTP seconds at which beat 0 of the Link timeline falls (quantum 4)
  double transportNtp;  // NTP seconds of the last start or stop
  uint32_t playing;     // 1 while the transport plays
  uint32_t flags;       // kClock* bits
};

struct AudioClockSnapshot {
  uint32_t sequence;        // odd while a write is in progress
  uint32_t sampleRate;      // truncated to an integer
  uint64_t samplePosition;  // engine sample position of the block's first sample
  double outputNtp;         // NTP seconds at which that sample leaves the output
  uint32_t latencySamples;
  uint32_t reserved;
};

static_assert(std::is_standard_layout_v<ClockState> && std::is_trivially_copyable_v<ClockState>);
static_assert(sizeof(ClockState) == 32);
static_assert(offsetof(ClockState, tempo) == 0);
static_assert(offsetof(ClockState, beatZeroNtp) == 8);
static_assert(offsetof(ClockState, transportNtp) == 16);
static_assert(offsetof(ClockState, playing) == 24);
static_assert(offsetof(ClockState, flags) == 28);

static_assert(std::is_standard_layout_v<AudioClockSnapshot> && std::is_trivially_copyable_v<AudioClockSnapshot>);
static_assert(sizeof(AudioClockSnapshot) == 32);
static_assert(offsetof(AudioClockSnapshot, sequence) == 0);
static_assert(offsetof(AudioClockSnapshot, sampleRate) == 4);
static_assert(offsetof(AudioClockSnapshot, samplePosition) == 8);
static_assert(offsetof(AudioClockSnapshot, outputNtp) == 16);
static_assert(offsetof(AudioClockSnapshot, latencySamples) == 24);
static_assert(offsetof(AudioClockSnapshot, reserved) == 28);

// The segment places both records where their 8-byte fields stay aligned
// (segment offset 0x80 plus the engine area offsets above), which the atomic
// accesses below need.
static_assert(alignof(ClockState) == 8 && alignof(AudioClockSnapshot) == 8);
static_assert((0x80 + 0x102120) % alignof(ClockState) == 0);
static_assert((0x80 + 0x679660) % alignof(AudioClockSnapshot) == 0);
static_assert(std::atomic_ref<double>::required_alignment <= 8);
static_assert(std::atomic_ref<uint64_t>::required_alignment <= 8);

inline constexpr ClockState kInitialClockState{120.0, 0.0, 0.0, 0, 0};

// Relaxed single-field access to a published record.
template <class T>
inline T loadField(const T& field) noexcept {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}
template <class T>
inline void storeField(T& field, T value) noexcept {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

inline void setClockFlags(ClockState& state, uint32_t bits) noexcept {
  std::atomic_ref<uint32_t>(state.flags).fetch_or(bits, std::memory_order_acq_rel);
}
inline void clearClockFlags(ClockState& state, uint32_t bits) noexcept {
  std::atomic_ref<uint32_t>(state.flags).fetch_and(~bits, std::memory_order_acq_rel);
}

// A field-by-field copy (not one consistent instant; see above).
inline ClockState readClockState(const ClockState& state) noexcept {
  return ClockState{loadField(state.tempo), loadField(state.beatZeroNtp), loadField(state.transportNtp),
                    loadField(state.playing), loadField(state.flags)};
}

// The single writer's update of the snapshot: sequence odd, fields, sequence
// even again.
void writeAudioClockSnapshot(AudioClockSnapshot& snapshot, uint32_t sampleRate, uint64_t samplePosition,
                             double outputNtp, uint32_t latencySamples) noexcept;

// One attempt to copy a consistent snapshot; false when a write was in
// progress or overlapped the copy.
bool tryReadAudioClockSnapshot(const AudioClockSnapshot& snapshot, AudioClockSnapshot* out) noexcept;

// Copies a consistent snapshot, retrying while the writer is busy.
AudioClockSnapshot readAudioClockSnapshot(const AudioClockSnapshot& snapshot) noexcept;

}  // namespace orvane
