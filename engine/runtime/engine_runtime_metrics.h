// The metrics the engine runtime keeps beside the block: ring usage sampled
// about 30 times a second with peaks since the last reset, the rate-limited
// warnings of the IN reader, the World's statistics every 64 blocks, and the
// values the device callback and the watchdog hand in.
#pragma once

#include <cstdint>

#include "engine/services/ring.h"

namespace orvane {

struct World;

// Any thread (the host, after a cold switch's teardown): asks the next block
// to forget the IN sequence, restarts the statistics
// (restart_engine_statistics) and zeroes the scheduler depth. The scheduler
// keeps its events: what the teardown kept is the next World's.
void reset_engine_metrics();

// Any thread (the host, after a pause of the device): zeroes the ring peaks,
// the warning counts and the late count, so that what the pause leaves (a
// fuller IN ring, bundles performed late) is told afresh. The IN reader and
// the scheduler go on as they were: a pause drops nothing.
void restart_engine_statistics();

// EngineStats +0, +4, +8: definitions held, buffers holding sample data and
// their bytes.
void update_world_stats(World* world);

// EngineStats +12, +16, +20 (device callback).
void set_cpu_metrics(uint32_t loadAverage, uint32_t loadPeak, uint32_t overruns);
// EngineStats +24 = longest drain since start, +32 = longest of the last
// 60 s, +28 = drain in progress (watchdog), all in microseconds.
void set_watchdog_metrics(uint32_t maxSinceStart, uint32_t max60s, uint32_t current);

// process_audio, every block: raises the ring peaks and, every N blocks,
// publishes usages and peaks (N from the rate and block in the metrics,
// about 30 a second, fixed once known; 16 until then).
void sample_ring_usage(uint32_t blockCount);
// The sampling interval in blocks (16 until it is known).
uint32_t ring_usage_interval();

// process_audio after reading the IN ring: at most 5 warnings of each kind
// until restart_engine_statistics. gapsBefore is EngineMetrics +0x18 before the
// read; setAsideAhead the records the read set aside as numbered ahead of
// the sequence counter.
void warn_in_ring(uint32_t gapsBefore, RingStop stop, uint32_t setAsideAhead = 0);

}  // namespace orvane
