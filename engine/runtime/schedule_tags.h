// The tags of timed events: what "/sched/flush" names to cancel them. Each
// source of events has one; a flush with the same text cancels its events.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvane {

// FNV-1a (32-bit) of a tag text; a hash of 0 becomes 1.
constexpr uint32_t schedule_tag_hash(std::string_view text) {
  uint32_t h = 0x811C9DC5u;
  for (const char c : text) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  return h == 0 ? 1u : h;
}

// Tags of the three sources of events; "/sched/flush" with the same text
// cancels them.
inline constexpr uint32_t kScheduleTagBundle = schedule_tag_hash("synth");     // bundles with a time tag
inline constexpr uint32_t kScheduleTagDefault = schedule_tag_hash("default");  // "/schedule"
inline constexpr uint32_t kScheduleTagMidiClock = schedule_tag_hash("clock");  // MIDI clock ticks
// The parts of a cut bundle going in: a bundle's, but no flush cancels them.
inline constexpr uint32_t kScheduleTagGoingPart = schedule_tag_hash("synth, going in");
static_assert(kScheduleTagBundle == 0xC0214F59u);
static_assert(kScheduleTagDefault == 0x933B5BDEu);
static_assert(kScheduleTagMidiClock == 0x15A40F5Du);

}  // namespace orvane
