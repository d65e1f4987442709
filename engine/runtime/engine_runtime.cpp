#include "engine/runtime/engine_runtime.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "clock/time_bases.h"
#include "engine/runtime/answer_room.h"
#include "engine/runtime/buffer_memory_lookahead.h"
#include "engine/runtime/client_closed.h"
#include "engine/runtime/command_intake.h"
#include "engine/runtime/engine_runtime_metrics.h"
#include "engine/runtime/engine_scheduler.h"
#include "engine/runtime/engine_world.h"
#include "engine/runtime/heap_keeper.h"
#include "engine/runtime/held_bundles.h"
#include "engine/runtime/load_order.h"
#include "engine/runtime/notify_clients.h"
#include "engine/runtime/notify_fan_out.h"
#include "engine/runtime/router.h"
#include "engine/runtime/timed_packet_rules.h"
#include "engine/services/audio_capture_area.h"
#include "engine/services/engine_heap.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/node_tree_mirror.h"
#include "engine/services/published_super_clock.h"
#include "engine/services/ring.h"
#include "engine/services/ring_log.h"
#include "platform/float_to_int.h"
#include "server/group.h"
#include "server/node.h"
#include "server/world.h"
#include "ugens/unit_families.h"

namespace orvane {
namespace {

constexpr uint32_t kWorldStatsEvery = 64;

std::atomic<uint8_t*> gHostArea{nullptr};
std::atomic<SharedSegment*> gHostSegment{nullptr};
std::atomic<MidiClockFlushHook> gMidiClockFlush{nullptr};
std::atomic<const char*> gBringUpError{nullptr};
std::atomic<DiscardedPacketSink> gDiscardSink{nullptr};
std::atomic<void*> gDiscardContext{nullptr};

// Sized at bring-up from the World's outputs x block size; written by the
// audio thread after every block.
std::vector<float> gOutputCopy;

// The rate as the metrics and the world options carry it: rounded, 0 when
// it does not fit a word.
uint32_t round_rate(double r) {
  const int64_t v = roundToInt64(r);
  return (v < 0 || v > INT64_C(0xFFFFFFFF)) ? 0u : static_cast<uint32_t>(v);
}

void bring_up_failed(const char* text) {
  gBringUpError.store(text ? text : "unknown", std::memory_order_release);
  ring_log("ERROR: engine bring-up failed: %s", text ? text : "unknown");
  if (RingControlBlock* c = engine_ring_control()) c->statusFlags.fetch_or(kStatusBringUpFailed);
}

void lay_out_area(uint8_t* area, double r) {
  std::memset(area + kBringUpReservedOffset, 0, 4);
  std::memset(area + kClockOffsetMsOffset, 0, 4);
  DiscardedPacketSink sink = gDiscardSink.load(std::memory_order_acquire);
  void* context = gDiscardContext.load(std::memory_order_acquire);
  // What the old World did not take: a closed client is not brought back,
  // the rest goes to the sink (a cold switch answers it). From the reset on
  // the ring serves the World this bring-up numbers (command_intake's reset
  // below): a cut bundle's part written for the old one is in what the
  // reset hands over, or refused and taken with the rest of its bundle.
  reset_ring_cursors(
      [sink, context](uint32_t sourceId, const uint8_t* payload, uint32_t length, uint32_t seq) {
        if (is_client_closed_message(payload, length))
          forget_saved_notify_client(sourceId);
        else if (sink)
          sink(context, DiscardedPacket{sourceId, payload, length, false, command_intake().placeOf(seq)});
      },
      command_intake().place().bringUp + 1);
  engine_ring_control()->statusFlags.store(0, std::memory_order_relaxed);
  reset_host_sequence_tracking();
  command_intake().reset();
  // What a writer still holds for the old World is the old World's, as what
  // waited in its ring or its scheduler is: it never reaches the new one.
  discard_held_bundles_before(command_intake().place().bringUp, [sink, context](const HeldPacket& held) {
    if (sink)
      sink(context, DiscardedPacket{held.sourceId, held.packet.data(), static_cast<uint32_t>(held.packet.size()), false,
                                    held.place, true});
  });
  load_order_reset();

  EngineMetrics* m = engine_metrics();
  for (std::atomic<uint32_t>* w : {&m->blocksProcessed, &m->inMessagesTaken, &m->dropped, &m->schedulerDepth,
                                   &m->schedulerPeak, &m->scheduledDropped, &m->sequenceGaps, &m->lateMessages,
                                   &m->maxLatenessMs, &m->lastLatenessMs, &m->lastLateBlock})
    w->store(0, std::memory_order_relaxed);

  // The mirror: every entry free (0xFF bytes give id -1), header counts 0,
  // the fourth header word left at 0xFFFFFFFF.
  std::memset(area + kNodeTreeOffset, 0xFF, kNodeTreeAreaSize);
  NodeTreeHeader* tree = node_tree_header(area);
  tree->nodeCount.store(0, std::memory_order_relaxed);
  tree->changeCounter.store(0, std::memory_order_relaxed);
  tree->droppedFull.store(0, std::memory_order_relaxed);
  nodetree_reset();

  std::memset(area + kAudioTapOffset, 0, size_t{kAudioTapCount} * kAudioTapStride);
  AudioTapSlot* first = audio_tap_slot(area, 0);
  first->sampleRate = static_cast<uint32_t>(truncToInt64(r));
  first->channels = 2;
  first->capacityFrames = kAudioTapCapacityFrames;
  engine_publish_audio_capture(first);

  // The slots start afresh, but the change counter goes on from where the
  // old World left it, one further when the reset lets slots go: an
  // observer that compares it sees the release and every claim after it.
  ScopeAreaHeader* scope = scope_area_header(area);
  const uint32_t changes = scope->changeCounter.load(std::memory_order_relaxed) +
                           (scope->slotsInUse.load(std::memory_order_relaxed) != 0 ? 1u : 0u);
  std::memset(area + kScopeAreaOffset, 0, kScopeAreaSize);
  scope->slotCount = kScopeSlotCount;
  scope->framesPerSlot = kScopeSlotFrames;
  scope->changeCounter.store(changes, std::memory_order_release);
}

WorldConfig world_config(uint8_t* area, double r) {
  const WorldOptionsBlock& o = *world_options_block(area);
  WorldConfig c;
  static_cast<WorldSizes&>(c) = o.sizes;
  c.realTime = o.realTime != 0;
  c.preferredSampleRate = o.sampleRate != 0 ? o.sampleRate : round_rate(r);
  if (SharedSegment* segment = gHostSegment.load(std::memory_order_acquire)) {
    c.sharedMemory = segment;
    c.sharedMemoryId = 0;
  } else {
    c.sharedMemoryId = static_cast<int32_t>(o.udpPort);
  }
  c.unitFamilies = UnitFamilies();
  c.notifyChannel = &engine_notify_channel();
  return c;
}

// The World, or none after a logged failure.
World* create_world(const WorldConfig& config) {
  const char* error = nullptr;
  try {
    World* world = World_BringUp(config, &error);
    if (!world) bring_up_failed(error);
    return world;
  } catch (const std::exception& e) {
    ring_log("ERROR: engine bring-up threw exception: %s", e.what());
  } catch (...) {
    ring_log("ERROR: engine bring-up threw unknown exception");
  }
  gBringUpError.store("engine bring-up threw an exception", std::memory_order_release);
  if (RingControlBlock* c = engine_ring_control()) c->statusFlags.fetch_or(kStatusBringUpFailed);
  return nullptr;
}

// The output copy for outputs x block floats; false (copy emptied) when that
// is more than it may hold or the memory cannot be had.
bool size_output_copy(uint64_t floats) {
  gOutputCopy.clear();
  if (floats > kOutputCopyMaxFloats) return false;
  try {
    gOutputCopy.assign(static_cast<size_t>(floats), 0.f);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// What the scheduler keeps when the World goes: across a cold switch the
// engine's own events, for the next World; at shutdown nothing.
enum class KeptEvents { EngineOwn, None };

void forget_world(KeptEvents kept) {
  save_notify_clients();
  // What clients timed for the World goes with it; the clock's own ticks are
  // no client's. The engine's own commands ("/schedule" of a control
  // message, the clock's ticks) need no World: they keep their time, and
  // their place before anything timed later, in the next one.
  const DiscardedPacketSink sink = gDiscardSink.load(std::memory_order_acquire);
  void* const context = gDiscardContext.load(std::memory_order_acquire);
  const auto atSwitch = [](const Scheduler::Event& e) {
    return at_cold_switch(timed_kind_of_tag(e.tag).value_or(TimedKind::Bundle),
                          std::span<const uint8_t>(e.payload, e.length));
  };
  engine_scheduler().cancelIf(
      [&](const Scheduler::Event& e) { return kept == KeptEvents::None || atSwitch(e) != AtSwitch::KeptForItsTime; },
      [&](const Scheduler::Event& e) {
        if (sink && atSwitch(e) != AtSwitch::Dropped && e.tag != kScheduleTagMidiClock)
          sink(context, DiscardedPacket{e.sourceId, e.payload, e.length, true, e.place});
      });
  // So does what waited for a load: those loads are answered as discarded.
  load_order_discard([&](uint32_t sourceId, const uint8_t* payload, uint32_t length, bool timed) {
    if (sink) sink(context, DiscardedPacket{sourceId, payload, length, timed});
  });
  if (World* world = engine_world()) {
    engine_set_world(nullptr, EngineTiming{});
    World_Cleanup(world, false);
  }
  gOutputCopy.clear();
  orvane_heap_destroy();
  if (kept == KeptEvents::None) scheduler_reset();
  command_intake().requestSequenceReset();
}

// Runs every scheduled event timed by `through` (the block's end), in time
// order; with `before`, only while the next falls due before it in the
// clients' order (event_due_in_block). A due
// event whose large buffer memory the keeper is still mapping, whose answers
// the OUT ring has no room for, or whose route has no room for it (a control
// message and a full control ring), waits, and so does everything due behind
// it; it runs late once it can. So does one that must wait for a load while
// no more packets can wait. False when one waits so.
// Audio thread only.
uint64_t gTimedPerformedLate = 0;

bool run_due_events(NtpTime blockStart, NtpTime through, std::optional<NtpTime> before = std::nullopt) {
  const Scheduler& sched = engine_scheduler();
  while (!sched.empty() && sched.earliest() <= through) {
    const Scheduler::Event next = sched.peek();
    if (before && event_due_in_block(next.time, next.place, blockStart) >= *before) return true;
    if (!buffer_memory_ready(next.payload, next.length) || !engine_out_ring_room().admits(next.payload, next.length) ||
        !route_has_room(next.payload, next.length))
      return false;
    if (!load_order_admits(next.payload, next.length, next.sourceId)) return false;
    const Scheduler::Event e = scheduler_pop();
    if (e.tag != kScheduleTagMidiClock && e.time < blockStart) ++gTimedPerformedLate;
    (void)route_in_load_order(e.payload, e.length,
                              RouteCallCtx{.sourceId = e.sourceId, .time = e.time, .blockStart = blockStart});
    scheduler_release(e.slot);
  }
  return true;
}

// The block's order of what clients sent against what fell due: before each
// record it reads, the events that fell due before the record came, on the
// clock the clients' time tags are on.
class BlockDueOrder final : public DueBefore {
 public:
  BlockDueOrder(NtpTime blockStart, NtpTime blockEnd) : mStart(blockStart), mEnd(blockEnd) {}
  bool runDueBefore(NtpTime came) override {
    // What fell due before the block began and before the record came is
    // late: it goes first.
    if (!run_due_events(mStart, mEnd, std::min(came, mStart))) return false;
    const Scheduler& sched = engine_scheduler();
    if (sched.empty()) return true;
    const Scheduler::Event next = sched.peek();
    if (event_due_in_block(next.time, next.place, mStart) >= came) return true;
    // One of this block's events fell due before the record came: it runs at
    // its sample once the block's commands are in, and the record waits for
    // the next block.
    if (next.time <= mEnd) return false;
    // Past the block's end, yet due before the record came: the block's
    // clock lags the wall clock (a stall too short to re-anchor it). On the
    // clock its time is on it is late, and it runs now, before the record.
    return run_due_events(mStart, came, came);
  }

 private:
  NtpTime mStart;
  NtpTime mEnd;
};

// The OUT ring's room the events due by the block's end may answer into,
// at most the whole ring (more would keep back nothing more).
uint64_t due_answer_room(NtpTime blockEnd) {
  uint64_t bytes = 0;
  engine_scheduler().forEachDue(blockEnd, [&](const Scheduler::Event& e) {
    bytes += answer_room_needed(e.payload, e.length);
    return bytes < kOutRingSize;
  });
  return std::min<uint64_t>(bytes, kOutRingSize);
}

}  // namespace

void engine_set_host_area(uint8_t* engineArea, SharedSegment* segment) {
  gHostArea.store(engineArea, std::memory_order_release);
  gHostSegment.store(segment, std::memory_order_release);
}

void engine_configure(const EngineOptions& options, double sampleRate) {
  uint8_t* area = engine_attach_area(gHostArea.load(std::memory_order_acquire));
  WorldOptionsBlock& o = *world_options_block(area);
  o.sizes = options;
  o.reserved48 = 0.0;
  o.realTime = 1;
  o.sampleRate = round_rate(sampleRate);
  o.reserved64 = 0;
  o.reserved68 = 0;
  o.udpPort = options.udpPort;
  engine_bring_up(sampleRate);
}

void engine_bring_up(double r) {
  if (engine_world()) teardown_world();
  gBringUpError.store(nullptr, std::memory_order_release);

  uint8_t* area = engine_attach_area(gHostArea.load(std::memory_order_acquire));
  lay_out_area(area, r);
  engine_set_initialised(true);
  // The gateway's notify list is the old World's, and the ring that would
  // have told it otherwise was just laid out anew.
  notify_fan_out_resend_list();
  // Logged once the runtime is initialised, so that the line is not lost.
  ring_log("[NodeTree] Initialized at offset %u, size %u bytes", kNodeTreeOffset, kNodeTreeAreaSize);

  if (!std::isfinite(r) || r <= 0.0) {
    bring_up_failed("invalid sample rate");
    return;
  }
  const WorldConfig config = world_config(area, r);
  // Every block copies outputs x block floats into the output copy: a
  // configuration it cannot hold is refused before the World exists.
  if (!size_output_copy(uint64_t{config.numOutputs} * config.blockSize)) {
    bring_up_failed("output channels x block size too large for the output copy");
    return;
  }
  // Large buffer memory is mapped and given back by the keeper, never by
  // the audio thread.
  if (const platform::ThreadStart keeper = heap_keeper_start(); !keeper) {
    // Read by the boot's error line once this has returned; one bring-up
    // runs at a time.
    static char text[128];
    std::snprintf(text, sizeof text, "no thread to keep the engine heap: %s", keeper.reason().c_str());
    bring_up_failed(text);
    return;
  }
  orvane_heap_init(kEngineHeapBootBytes);
  World* world = create_world(config);
  if (!world) {
    gOutputCopy.clear();
    return;
  }
  World_ApplySampleRate(world, r);
  EngineTiming timing;
  timing.blockSize = world->mBlockSize;
  timing.sampleRate = r;
  timing.blockDurationNtp = truncToInt64(static_cast<double>(world->mBlockSize) / r * 4294967296.0);
  timing.samplesPerNtpUnit = r * (1.0 / 4294967296.0);

  EngineMetrics* m = engine_metrics();
  m->reserved9C.store(0, std::memory_order_relaxed);
  m->interfaceVersion.store(kEngineInterfaceVersion, std::memory_order_relaxed);
  m->reservedA4.store(0, std::memory_order_relaxed);
  m->sampleRate.store(round_rate(r), std::memory_order_relaxed);
  m->blockSize.store(static_cast<uint32_t>(world->mBlockSize), std::memory_order_relaxed);
  m->outputChannels.store(world->mNumOutputs, std::memory_order_relaxed);
  m->inputChannels.store(world->mNumInputs, std::memory_order_relaxed);

  // What a cold switch kept in the scheduler is this World's to perform.
  publish_scheduler_depth(engine_scheduler().active());
  if (world->mTopGroup) {
    const NodeTreeRecord root = Node_MirrorRecord(world->mTopGroup);
    nodetree_add(&root, node_tree_header(area), node_tree_entries(area));
  }
  engine_set_world(world, timing);
}

const char* engine_bring_up_error() { return gBringUpError.load(std::memory_order_acquire); }

void engine_set_discard_sink(DiscardedPacketSink sink, void* context) {
  gDiscardContext.store(context, std::memory_order_release);
  gDiscardSink.store(sink, std::memory_order_release);
}

void engine_reinit(double sampleRate) {
  engine_bring_up(sampleRate);
  restore_notify_clients();
}

void teardown_world() { forget_world(KeptEvents::EngineOwn); }

void engine_shutdown() {
  forget_world(KeptEvents::None);
  heap_keeper_stop();
  clear_saved_notify_clients();
  engine_publish_audio_capture(nullptr);
  engine_detach_area();
}

bool process_audio(double ntpSeconds, uint32_t /*numOutputs*/, uint32_t numInputsFresh) {
  // Cleared on every return: the engine log decides by it which ring to use.
  AudioThreadScope onAudioThread;
  World* world = engine_world();
  if (!engine_initialised() || !world) return true;
  EngineMetrics* m = engine_metrics();
  if (!m) return false;

  const uint32_t blocks = m->blocksProcessed.fetch_add(1, std::memory_order_relaxed) + 1;
  if (blocks % kWorldStatsEvery == 0) update_world_stats(world);
  sample_ring_usage(blocks);

  // What the OUT ring had no room for last block goes first: the notify
  // list, then the notifications kept waiting.
  if (notify_fan_out_flush() && NodeFifos_Pending(world)) NodeFifos_Drain(world);
  // Then what a load let go but found no room for its answers.
  release_load_waiters();

  const EngineTiming& timing = engine_timing();
  NtpTime blockStart{};
  if (!NtpTime::fromSeconds(ntpSeconds, &blockStart)) blockStart = NtpTime{};
  const NtpTime blockEnd = blockStart.plus(timing.blockDurationNtp);
  // The block's commands run before its count advances, what falls due in
  // it after, where the units' reads of the block see it (a timed "c_set"
  // fires an "InTrig" of the bus). What falls due still takes the OUT ring's
  // room first: the commands are read with its room kept back, so another
  // client's stream of commands never leaves a due bundle waiting for room;
  // a "/sched/flush" sent before them, which answers nothing, still cancels
  // them, however many they are.
  // A record the block reads goes after every event that fell due before it
  // came, on the clock the clients' time tags are on, and what falls due
  // after a record left for the next block came waits for it: the order is
  // the clients', however late the engine reads and however far the block's
  // clock lags the wall clock.
  const uint32_t gapsBefore = m->sequenceGaps.load(std::memory_order_relaxed);
  uint32_t setAsideAhead = 0;
  BlockDueOrder dueOrder(blockStart, blockEnd);
  // A command a writer keeps in its hand (the peer's, behind one that waits
  // for its answers' room) holds back what falls due after it came, as one
  // left in the ring does; asked first, so that one it wrote meanwhile is
  // read.
  const std::optional<NtpTime> writerWaits = command_intake().writerWaitsFrom(blockStart);
  const InBlockReadResult read = command_intake().readBlock(
      {.limit = kInRecordsPerBlock, .keptBack = due_answer_room(blockEnd), .blockStart = blockStart, .due = &dueOrder},
      &setAsideAhead);
  warn_in_ring(gapsBefore, read.stop, setAsideAhead);

  World_BeginBlock(world);
  if (!gOutputCopy.empty()) std::memset(gOutputCopy.data(), 0, gOutputCopy.size() * sizeof(float));

  if (MidiClockFlushHook flush = gMidiClockFlush.load(std::memory_order_acquire);
      flush && gPublishedSuperClock.load(std::memory_order_acquire))
    flush(ntpSeconds);

  // What was due, and what the block's commands and the clock made due, but
  // for what must wait for the records left unread.
  std::optional<NtpTime> dueWaitsFrom = read.dueWaitsFrom;
  if (writerWaits && (!dueWaitsFrom || *writerWaits < *dueWaitsFrom)) dueWaitsFrom = writerWaits;
  (void)run_due_events(blockStart, blockEnd, dueWaitsFrom);
  publish_scheduler_depth(engine_scheduler().active());
  command_intake().publishSchedulerState(blockEnd);

  World_RunBlock(world, numInputsFresh);
  World_DrainFifos(world);

  if (world->mAudioBuses && !gOutputCopy.empty())
    std::memcpy(gOutputCopy.data(), world->mAudioBuses, gOutputCopy.size() * sizeof(float));
  return true;
}

uint64_t engine_timed_performed_late() { return gTimedPerformedLate; }

const float* engine_output_buffer() { return engine_world() ? gOutputCopy.data() : nullptr; }

uint64_t engine_output_buffer_floats() { return engine_world() ? gOutputCopy.size() : 0; }

void engine_set_midi_clock_flush(MidiClockFlushHook hook) { gMidiClockFlush.store(hook, std::memory_order_release); }

}  // namespace orvane
