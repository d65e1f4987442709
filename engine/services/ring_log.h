// The ring logger: lines of the engine runtime, the server core and the unit
// generators, safe on the audio thread.
//
// A line travels as a message through the OUT ring (from the audio thread,
// or before the gateway thread runs) or the notify ring (any other thread)
// to the gateway thread, which hands it to the host logger
// (platform/host_log.h). Posting formats on the stack and writes into a ring
// of which the audio thread is the only writer: it takes no lock, allocates
// nothing and never waits on the console. A line that finds no room is
// dropped and counted (EngineMetrics::dropped). Nothing is posted, and 0 is
// returned, until the engine runtime is initialised (see
// engine/services/engine_runtime_state.h).
//
// Two kinds of line: engine lines, which the program prints with "[synth] "
// in front, and host lines, which carry their own tag and are printed as they
// are ("[juce] ..."). A client's text enters either as a platform::ClientText.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace orvane {

// Size of the formatting buffer; longer texts are cut to it.
inline constexpr int32_t kEngineLogBufferBytes = 1024;
// Most text bytes carried by one line message.
inline constexpr int32_t kDebugTextMaxBytes = 960;

enum class RingLine : uint8_t {
  Engine,  // "/orvane/debug": printed as "[synth] <text>"
  Host,    // "/orvane/line": printed as it is
};

// An engine line, printf-style. Formats into a 1,024-byte buffer (longer text
// is cut) and posts the first 960 bytes. Returns the length of the formatted
// text (at most 1,023), -1 on a formatting error, 0 before the engine is
// initialised.
int32_t ring_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int32_t ring_log_v(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));
// An engine line, unformatted. Returns length when posted, else 0 (not
// initialised, null text, length <= 0).
int32_t ring_log_text(const char* text, int32_t length);
// A host line, printf-style, as ring_log formats it.
int32_t ring_log_host(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Builds the line message and writes it into the OUT ring (audio thread, or
// gateway not running) or the notify ring (kind 2, source 0), counting the
// line in EngineMetrics::debugTextsPosted and its text bytes in
// EngineMetrics::debugTextBytes. Does nothing before the engine is
// initialised.
void post_ring_line(RingLine kind, const char* text, int32_t length);

// The line message: address, ",s" and the first 960 bytes of the text,
// zero-terminated and padded to 4. Largest size it takes.
inline constexpr uint32_t kDebugMessageMaxBytes = 20 + ((kDebugTextMaxBytes + 1 + 3) & ~3u);
// Builds it into out (kDebugMessageMaxBytes at least); returns its size.
uint32_t build_ring_line_message(uint8_t* out, RingLine kind, const char* text, uint32_t length);
// An engine line message ("/orvane/debug").
inline uint32_t build_debug_text_message(uint8_t* out, const char* text, uint32_t length) {
  return build_ring_line_message(out, RingLine::Engine, text, length);
}
// The text of a packet whose address is a line message's and that holds at
// least the padded address and one type-tag word: the string right after
// them, up to its zero or the end of the packet, and the kind of line. False
// for any other packet.
bool ring_line_of(const uint8_t* packet, uint32_t length, RingLine* kind, const char** text, uint32_t* textLength);

}  // namespace orvane
