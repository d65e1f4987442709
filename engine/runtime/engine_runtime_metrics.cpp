/*
 * Publishes ring fill levels, World statistics and load figures into the engine area's shared
 * words, and logs a limited number of lines when reading the IN ring goes wrong. process_audio
 * drives the per-block part: it samples the rings before the commands are read, refreshes the
 * World statistics every 64th block, and calls warn_in_ring after the read. Peaks and warning
 * counts live in process-wide atomics, so another thread can restart them while blocks run. The
 * shared words are stored relaxed and one by one: a reader may see figures from two updates side
 * by side.
 */
#include "engine/runtime/engine_runtime_metrics.h"

#include <atomic>

#include "engine/runtime/command_intake.h"
#include "engine/runtime/router.h"
#include "engine/services/atomic_peak.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring_log.h"
#include "server/buffer_usage.h"
#include "server/hash_table.h"
#include "server/world.h"

namespace orvane {
namespace {

// Log lines each kind of IN ring warning gets between two statistics restarts; damage found in
// every block would otherwise log in every block.
constexpr uint32_t kWarningLimit = 5;
constexpr uint32_t kDefaultUsageInterval = 16;

// Peaks since the last restart_engine_statistics (reset from other threads).
std::atomic<uint32_t> gInPeak{0};
std::atomic<uint32_t> gOutPeak{0};
std::atomic<uint32_t> gNotifyPeak{0};
// Computed once for the life of the process, from the first rate and block.
std::atomic<uint32_t> gUsageInterval{0};
std::atomic<uint32_t> gGapWarnings{0};
std::atomic<uint32_t> gCorruptionWarnings{0};
std::atomic<uint32_t> gAheadWarnings{0};

// Null when there is no area base; the callers test for it and skip their update.
EngineStats* stats_block() {
  uint8_t* area = engine_shared_base();
  return area ? engine_stats_block(area) : nullptr;
}

}  // namespace

// Zeroes only the published depth, not the scheduler itself: process_audio publishes the real
// depth again in its next block with a World. The sequence reset is likewise only requested here.
void reset_engine_metrics() {
  command_intake().requestSequenceReset();
  restart_engine_statistics();
  if (EngineMetrics* m = engine_metrics()) m->schedulerDepth.store(0, std::memory_order_relaxed);
}

// The published peak words keep their old values until sample_ring_usage next copies the peaks
// out. Clearing the warning counts lets each kind of warning log again.
void restart_engine_statistics() {
  gInPeak.store(0, std::memory_order_relaxed);
  gOutPeak.store(0, std::memory_order_relaxed);
  gNotifyPeak.store(0, std::memory_order_relaxed);
  gGapWarnings.store(0, std::memory_order_relaxed);
  gCorruptionWarnings.store(0, std::memory_order_relaxed);
  gAheadWarnings.store(0, std::memory_order_relaxed);
  route_reset_late_count();
}

void update_world_stats(World* world) {
  EngineStats* s = stats_block();
  if (!s || !world) return;
  const uint32_t defs = (world->mPrivate && world->mPrivate->mGraphDefs)
                            ? static_cast<uint32_t>(world->mPrivate->mGraphDefs->count())
                            : 0;
  // Kept as the records change: a walk of every record here would cost the
  // audio thread in proportion to "-b".
  const BufferUsage usage = World_BufferUsage(world);
  s->synthDefinitions.store(defs, std::memory_order_relaxed);
  s->buffersWithData.store(usage.buffers, std::memory_order_relaxed);
  s->bufferDataBytes.store(usage.bytes, std::memory_order_relaxed);
}

// The loads are stored as given, so the caller passes them already in the scale of the X100
// fields.
void set_cpu_metrics(uint32_t loadAverage, uint32_t loadPeak, uint32_t overruns) {
  EngineStats* s = stats_block();
  if (!s) return;
  s->loadAverageX100.store(loadAverage, std::memory_order_relaxed);
  s->loadPeakX100.store(loadPeak, std::memory_order_relaxed);
  s->overruns.store(overruns, std::memory_order_relaxed);
}

void set_watchdog_metrics(uint32_t maxSinceStart, uint32_t max60s, uint32_t current) {
  EngineStats* s = stats_block();
  if (!s) return;
  s->gatewayDrainMaxUs.store(maxSinceStart, std::memory_order_relaxed);
  s->gatewayDrainMax60Us.store(max60s, std::memory_order_relaxed);
  s->gatewayDrainNowUs.store(current, std::memory_order_relaxed);
}

// Never 0, so it can serve as a divisor: the default stands in until a rate and block size are
// known.
uint32_t ring_usage_interval() {
  const uint32_t n = gUsageInterval.load(std::memory_order_relaxed);
  return n ? n : kDefaultUsageInterval;
}

void sample_ring_usage(uint32_t blockCount) {
  EngineMetrics* m = engine_metrics();
  RingControlBlock* c = engine_ring_control();
  if (!m || !c) return;
  const uint32_t in = ring_bytes_in_use(c->inWrite.load(std::memory_order_relaxed),
                                        c->inRead.load(std::memory_order_relaxed), kInRingSize);
  const uint32_t out = ring_bytes_in_use(c->outWrite.load(std::memory_order_relaxed),
                                         c->outRead.load(std::memory_order_relaxed), kOutRingSize);
  const uint32_t notify = ring_bytes_in_use(c->notifyWrite.load(std::memory_order_relaxed),
                                            c->notifyRead.load(std::memory_order_relaxed), kNotifyRingSize);
  // Raised in every block, though published only at the interval, so a burst between two
  // publications still shows in the peak.
  raise_peak(gInPeak, in);
  raise_peak(gOutPeak, out);
  raise_peak(gNotifyPeak, notify);

  if (gUsageInterval.load(std::memory_order_relaxed) == 0) {
    const uint64_t rate = m->sampleRate.load(std::memory_order_relaxed);
    const uint64_t block = m->blockSize.load(std::memory_order_relaxed);
    if (rate != 0 && block != 0) {
      // Blocks in a thirtieth of a second, rounded to nearest: 48000 Hz with 64 frames gives 48960
      // / 1920 = 25.
      const uint64_t n = (rate + 15 * block) / (30 * block);
      // At least 1, since 0 means not yet computed: 48000 Hz with 4096 frames gives 109440 /
      // 122880 = 0, stored as 1.
      gUsageInterval.store(static_cast<uint32_t>(n < 1 ? 1 : (n > UINT32_MAX ? UINT32_MAX : n)),
                           std::memory_order_relaxed);
    }
  }
  if (blockCount % ring_usage_interval() != 0) return;
  m->inRingUsage.store(in, std::memory_order_relaxed);
  m->outRingUsage.store(out, std::memory_order_relaxed);
  m->notifyRingUsage.store(notify, std::memory_order_relaxed);
  m->inRingPeak.store(gInPeak.load(std::memory_order_relaxed), std::memory_order_relaxed);
  m->outRingPeak.store(gOutPeak.load(std::memory_order_relaxed), std::memory_order_relaxed);
  m->notifyRingPeak.store(gNotifyPeak.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// gapsBefore is the gap counter as it stood before the block's read, so the difference is what
// this read added.
void warn_in_ring(uint32_t gapsBefore, RingStop stop, uint32_t setAsideAhead) {
  EngineMetrics* m = engine_metrics();
  RingControlBlock* c = engine_ring_control();
  if (!m || !c) return;
  if (setAsideAhead > 0 && gAheadWarnings.load(std::memory_order_relaxed) < kWarningLimit) {
    ring_log(
        "ERROR: IN ring corrupt (a record numbered ahead of the sequence counter): %u record(s) set aside, not "
        "performed; the records after it are read",
        setAsideAhead);
    gAheadWarnings.fetch_add(1, std::memory_order_relaxed);
  }
  const uint32_t gaps = m->sequenceGaps.load(std::memory_order_relaxed);
  if (gaps != gapsBefore && gGapWarnings.load(std::memory_order_relaxed) < kWarningLimit) {
    ring_log("WARNING: IN sequence gap: %u message(s) missing (total %u)", gaps - gapsBefore, gaps);
    gGapWarnings.fetch_add(1, std::memory_order_relaxed);
  }
  if (stop != RingStop::BadCursor && stop != RingStop::BadMagic && stop != RingStop::BadLength &&
      stop != RingStop::Stale)
    return;
  // Set ahead of the limit check, so the flag is still raised once the log lines have run out.
  if (stop == RingStop::BadLength) c->statusFlags.fetch_or(kStatusInBadLength, std::memory_order_relaxed);
  if (gCorruptionWarnings.load(std::memory_order_relaxed) >= kWarningLimit) return;
  ring_log("ERROR: IN ring corrupt (%s): head=%d tail=%d - pending region dropped", ring_stop_text(stop),
           static_cast<int>(c->inWrite.load(std::memory_order_relaxed)),
           static_cast<int>(c->inRead.load(std::memory_order_relaxed)));
  gCorruptionWarnings.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace orvane
