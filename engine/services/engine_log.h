// The engine's two logs and the process-wide application name.
//
// engine_log and its relatives carry diagnostics of the engine runtime, the
// server core and the unit generators as "/orvane/debug" messages through the
// OUT ring (from the audio thread, or before the gateway thread runs) or the
// notify ring (any other thread). The gateway thread hands them to the host's
// log sink. Nothing is posted, and 0 is returned, until the engine runtime is
// initialised (see engine/engine_runtime_state.h).
//
// engineLog is the host's own line printer: straight to stderr, flushed,
// silenced when ORVANE_QUIET is set to a non-empty value that does not begin
// with '0'.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace orvane {

// Size of the formatting buffer; longer texts are cut to it.
inline constexpr int32_t kEngineLogBufferBytes = 1024;
// Most text bytes carried by one "/orvane/debug" message.
inline constexpr int32_t kDebugTextMaxBytes = 960;

// Formats into a 1,024-byte buffer (longer text is cut) and posts the text.
// Returns the length of the formatted text (at most 1,023), -1 on a
// formatting error, 0 before the engine is initialised.
int32_t engine_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int32_t engine_vlog(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));
// Second entry used by the server core's printf-style log.
int32_t engine_vlog_entry(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

// Posts text unformatted. Returns length when posted, else 0 (not
// initialised, null text, length <= 0).
int32_t engine_debug_text(const char* text, int32_t length);

// Builds "/orvane/debug" ,s <first 960 bytes of text> and writes it into the
// OUT ring (audio thread, or gateway not running) or the notify ring (kind 2,
// source 0), counting EngineMetrics +0x3C / +0x40. Does nothing before the
// engine is initialised.
void post_debug_text(const char* text, int32_t length);

// The "/orvane/debug" message: address, ",s" and the first 960 bytes of the
// text, zero-terminated and padded to 4. Largest size it takes.
inline constexpr uint32_t kDebugMessageMaxBytes = 20 + ((kDebugTextMaxBytes + 1 + 3) & ~3u);
// Builds it into out (kDebugMessageMaxBytes at least); returns its size.
uint32_t build_debug_text_message(uint8_t* out, const char* text, uint32_t length);
// The text of a packet whose address is "/orvane/debug" and that holds at
// least the padded address and one type-tag word: the string right after
// them, up to its zero or the end of the packet. False for any other packet.
bool debug_text_of(const uint8_t* packet, uint32_t length, const char** text, uint32_t* textLength);

// Process-wide application name: "Orvane" unless the host set another.
const char* app_name();
// Host at boot: a non-empty name replaces the current one; empty is ignored.
void set_app_name(const std::string& name);

// The host's log line printer (stderr, flushed; ORVANE_QUIET silences it).
void engineLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same, never silenced: the device code's lines, which must be there to
// follow a device change even when the process dies next.
void stderrLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// True when ORVANE_QUIET silences engineLog (read once per process).
bool engine_log_quiet();

}  // namespace orvane
