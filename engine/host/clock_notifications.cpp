/*
 * Turns the clock's change callbacks into OSC packets for the clock subscribers. Each callback
 * checks the gate, builds its message in a buffer on its own stack and hands it to mEgress. Tempo
 * log lines are limited to one a second through an atomic shared by the whole process; the packets
 * themselves are not limited.
 */
#include "engine/host/clock_notifications.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "engine/host/orvane_engine.h"
#include "platform/host_log.h"
#include "server/packet_writer.h"

namespace orvane {
namespace {

// The last whole second in which a tempo line was printed.
std::atomic<int64_t> gTempoLineSecond{INT64_MIN};

// The steady clock does not go back. With a clock that could, tempoLineDue would stay false until
// the stored second was passed again.
int64_t steadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

uint32_t buildTempoNotification(double bpm, char (&buffer)[kClockNotificationBytes]) {
  PacketWriter w(buffer, sizeof buffer);
  w.addString("/clock/notify/tempo");
  w.addString(",d");
  w.addDouble(bpm);
  return static_cast<uint32_t>(w.size());
}

uint32_t buildPeersNotification(uint64_t peers, char (&buffer)[kClockNotificationBytes]) {
  PacketWriter w(buffer, sizeof buffer);
  w.addString("/clock/notify/peers");
  w.addString(",i");
  w.addInt32(static_cast<int32_t>(peers));
  return static_cast<uint32_t>(w.size());
}

// The longest of the three messages: 24 bytes of address with its terminator, 4 of type tags, 4
// for the integer and 8 for the time make 40 of the 64 bytes.
uint32_t buildTransportNotification(bool playing, int64_t ntpMicros, char (&buffer)[kClockNotificationBytes]) {
  PacketWriter w(buffer, sizeof buffer);
  w.addString("/clock/notify/transport");
  w.addString(",ih");
  w.addInt32(playing ? 1 : 0);
  w.addInt64(ntpMicros);
  return static_cast<uint32_t>(w.size());
}

// With 100 stored, two threads may both come with 101. One exchange succeeds and returns true; the
// other fails, reloads last as 101, leaves the loop and returns false. The weak exchange may also
// fail without cause, and the loop then tries again.
bool tempoLineDue(int64_t seconds) {
  int64_t last = gTempoLineSecond.load(std::memory_order_relaxed);
  while (last < seconds) {
    if (gTempoLineSecond.compare_exchange_weak(last, seconds, std::memory_order_relaxed)) return true;
  }
  return false;
}

void OrvaneEngine::installClockNotifications() {
  // The callbacks run on the clock's own threads; the gate closes at
  // shutdown, before the outbound path goes.
  mClock.setTempoChangedCallback([this](double bpm) {
    if (!mClockCallbackGate.load()) return;
    if (tempoLineDue(steadySeconds())) {
      platform::hostLog("[link] tempo -> %.2f bpm\n", bpm);
    }
    char buffer[kClockNotificationBytes];
    const uint32_t size = buildTempoNotification(bpm, buffer);
    mEgress.sendClock(reinterpret_cast<const uint8_t*>(buffer), size);
  });
  mClock.setNumPeersChangedCallback([this](uint64_t peers) {
    if (!mClockCallbackGate.load()) return;
    platform::hostLog("[link] peers -> %zu\n", static_cast<size_t>(peers));
    char buffer[kClockNotificationBytes];
    const uint32_t size = buildPeersNotification(peers, buffer);
    mEgress.sendClock(reinterpret_cast<const uint8_t*>(buffer), size);
  });
  mClock.setStartStopChangedCallback([this](bool playing, int64_t linkMicros) {
    if (!mClockCallbackGate.load()) return;
    platform::hostLog("[link] transport -> %s\n", playing ? "playing" : "stopped");
    char buffer[kClockNotificationBytes];
    // The callback brings Link time, while the message carries NTP time.
    const int64_t ntpMicros = mClock.linkMicrosToNtpMicros(LinkMicros{linkMicros}).count;
    const uint32_t size = buildTransportNotification(playing, ntpMicros, buffer);
    mEgress.sendClock(reinterpret_cast<const uint8_t*>(buffer), size);
  });
}

}  // namespace orvane
