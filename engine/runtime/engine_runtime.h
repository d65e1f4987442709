// The engine runtime: one process-wide instance that owns the World while it
// exists and renders one block per call of process_audio on the audio thread.
//
// Bring-up lays out the engine area (the host's segment area, or the
// process-local one), creates the engine heap and brings the World up from
// the world options; teardown and reinit rebuild the World across a cold
// device switch, keeping the notified clients; shutdown ends everything.
// Bring-up, teardown and shutdown run while no block runs (the audio source
// is stopped). A failed bring-up leaves the runtime initialised without a
// World (kStatusBringUpFailed set, a log line): process_audio then does nothing.
//
// process_audio takes no lock and allocates nothing: a request from another
// thread (a sequence-tracking reset) is an atomic taken at the start of the
// next block.
#pragma once

#include <cstdint>

#include "engine/runtime/in_record_place.h"
#include "engine/services/world_sizes.h"

namespace orvane {

struct SharedSegment;

// The start-up options the device callback hands to the runtime: the
// World's sizes and the port that names a segment when the World would need
// its own.
struct EngineOptions : WorldSizes {
  uint32_t udpPort = 0;
};

// Most floats the output copy may hold (outputs x block size); a larger
// configuration is refused at bring-up.
inline constexpr uint64_t kOutputCopyMaxFloats = uint64_t{1} << 24;

// The host's engine area and segment, before bring-up. Without them
// (nullptrs) the runtime uses its process-local area and the World gets no
// segment.
void engine_set_host_area(uint8_t* engineArea, SharedSegment* segment);

// Writes the world options block of the engine area from the options and
// the rate, then brings the runtime up.
void engine_configure(const EngineOptions& options, double sampleRate);

// Brings the runtime and the World up from the world options block. Tears
// down a World that still exists first.
void engine_bring_up(double sampleRate);

// Renders one block with NTP time ntpSeconds (seconds since 1900) at its
// first sample: what the OUT ring had no room for in the last block (the
// notify list, the World's waiting notifications), the commands of the IN
// ring and those due, the units, the new notifications. Commands run only
// with room for their answers (answer_room.h). numOutputs is not used; numInputsFresh is the number of input
// channels whose buses the caller filled for this block. True, also when
// there is no World (nothing happens then); false only without metrics.
bool process_audio(double ntpSeconds, uint32_t numOutputs, uint32_t numInputsFresh);

// Audio thread: the timed commands of clients (the MIDI clock's ticks are
// none of them) performed after the start of their block in the life of the
// process (never reset): after a pause, those that fell due meanwhile and
// were not cancelled first.
uint64_t engine_timed_performed_late();

// Why the last bring-up left no World (a static text), or null when it
// brought one up. Read by the host once the bring-up has returned.
const char* engine_bring_up_error();

// Cold device switch: teardown_world, then engine_reinit at the new rate.
// The scheduler keeps the engine's own events (route_bypasses_world: a
// "/schedule" of a control message, the MIDI clock's ticks) with their times
// for the next World, which performs them when they fall due; what it held
// for the World goes to the discard sink. engine_shutdown empties it.
void teardown_world();
void engine_reinit(double sampleRate);

// Receives every packet a client sent that the World going away leaves
// unperformed: a timed packet for the World still waiting in the scheduler
// (at teardown), every record left in the IN ring (at the next bring-up,
// which lays the rings out afresh; so also what arrived while no World was
// there) and every packet a writer of the IN ring held in its hand for the
// old World (held_bundles.h; at that bring-up too). Called on the thread
// that tears down or brings up, while no block runs; the bytes are valid for
// the call only. The IN records come under the IN ring's writer lock, the
// held packets under their writer's: the sink copies and returns, it does
// not wait. A closed client's message (client_closed.h) is not handed on:
// the runtime itself keeps that client from being restored.
struct DiscardedPacket {
  uint32_t sourceId = 0;
  const uint8_t* payload = nullptr;
  uint32_t length = 0;
  // It came from the scheduler (it was meant for later, and is its inner
  // packet for a "/schedule").
  bool timed = false;
  // Where it came among the IN records, when known (bring-up 0: not).
  InPlace place{};
  // It never reached the IN ring: a writer held it in its hand. Its place is
  // where it would have been.
  bool held = false;
};
using DiscardedPacketSink = void (*)(void* context, const DiscardedPacket& packet);
// Set by the host around a cold switch; none (the default, and at boot)
// drops them as before.
void engine_set_discard_sink(DiscardedPacketSink sink, void* context);

// Tears down and forgets the engine area; a later bring-up starts afresh.
void engine_shutdown();

// The output copy: after every block the World's output buses, channel after
// channel, block-size floats each. None without a World.
const float* engine_output_buffer();
// Floats in the output copy (outputs x block size), 0 without a World.
uint64_t engine_output_buffer_floats();

// The hook through which the MIDI clock generator moves its due ticks into
// the scheduler, called once per block with the block's NTP seconds while a
// SuperClock is published. None (the default) calls nothing.
using MidiClockFlushHook = void (*)(double ntpSeconds);
void engine_set_midi_clock_flush(MidiClockFlushHook hook);

}  // namespace orvane
