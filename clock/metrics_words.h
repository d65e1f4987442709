// The clock's words in the engine metrics block (52 little-endian 32-bit
// words). Offsets are in bytes from the start of the block; outside
// processes read them while the engine writes, so stores are atomic.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvane {

inline constexpr uint32_t kMetricLinkPeers = 108;
inline constexpr uint32_t kMetricLinkTempo = 112;
inline constexpr uint32_t kMetricLinkBeat = 116;
inline constexpr uint32_t kMetricLinkPhase = 120;
inline constexpr uint32_t kMetricLinkPlaying = 124;
inline constexpr uint32_t kMetricLinkAudioInputChannels = 128;
inline constexpr uint32_t kMetricLinkAudioInputRate = 132;
inline constexpr uint32_t kMetricLinkAudioShortRenders = 136;
inline constexpr uint32_t kMetricLinkAudioInputBufferedMs = 140;
inline constexpr uint32_t kMetricLinkAudioInputRatePpm = 144;
inline constexpr uint32_t kMetricLinkAudioPublished = 148;
inline constexpr uint32_t kMetricLinkAudioSinks = 152;
inline constexpr uint32_t kMetricClockTempo = 184;
inline constexpr uint32_t kMetricClockBeat = 188;
inline constexpr uint32_t kMetricClockPhase = 192;
inline constexpr uint32_t kMetricClockPlaying = 196;

inline void storeMetricWord(uint32_t* metrics, uint32_t byteOffset, uint32_t value) noexcept {
  std::atomic_ref<uint32_t>(metrics[byteOffset / 4]).store(value, std::memory_order_relaxed);
}

inline uint32_t loadMetricWord(const uint32_t* metrics, uint32_t byteOffset) noexcept {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(metrics[byteOffset / 4])).load(std::memory_order_relaxed);
}

}  // namespace orvane
