// The clock's notifications to the clock subscribers: tempo, Link peer count
// and start/stop, each as one OSC message of at most 64 bytes, and the
// "[link]" lines that go with them on stderr.
//
//   "/clock/notify/tempo"     ,d   bpm
//   "/clock/notify/peers"     ,i   peer count
//   "/clock/notify/transport" ,ih  playing (1 or 0), NTP microseconds of the change
#pragma once

#include <cstdint>

namespace orvane {

inline constexpr uint32_t kClockNotificationBytes = 64;

// Each writes the message into buffer and returns its size.
uint32_t buildTempoNotification(double bpm, char (&buffer)[kClockNotificationBytes]);
uint32_t buildPeersNotification(uint64_t peers, char (&buffer)[kClockNotificationBytes]);
uint32_t buildTransportNotification(bool playing, int64_t ntpMicros, char (&buffer)[kClockNotificationBytes]);

// Whether a tempo line may be printed in this whole second of the steady
// clock: true for the first caller of each second, process-wide, however
// many threads race for it.
[[nodiscard]] bool tempoLineDue(int64_t steadySeconds);

}  // namespace orvane
