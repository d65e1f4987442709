// Process-wide state of the engine runtime that the rings and the engine log
// rely on: which engine area is in use (the shared segment's, or the
// process-local one), the pointers into it, whether the runtime is
// initialised, whether the gateway thread runs, and which thread is the audio
// thread. Bring-up, teardown and shutdown of the engine runtime drive it.
//
// Any thread may read this state at any time (loggers, ring writers); the
// pointers are atomics so that a reader never sees half an update. A reader
// that finds the runtime initialised but a pointer null treats the runtime as
// not up.
#pragma once

#include <cstdint>

#include "engine/services/shared_segment_layout.h"

namespace orvane {

// Chooses the engine area: the host's (the segment's engine area) when given,
// else the process-local one, and points the ring control block and metrics
// pointers into it. Returns the area in use. Bring-up calls it first.
uint8_t* engine_attach_area(uint8_t* hostArea);

// Shutdown: clears the initialised flag, then forgets the area and its
// pointers.
void engine_detach_area();

// The engine area in use, null before bring-up (and after shutdown).
uint8_t* engine_shared_base();
RingControlBlock* engine_ring_control();
EngineMetrics* engine_metrics();

// Set during bring-up before the World is created, cleared by shutdown. Ring
// writers, readers and the engine log do nothing while it is clear.
bool engine_initialised();
void engine_set_initialised(bool on);

// Set by the host once the gateway thread has started, cleared at shutdown.
// Debug text goes into the notify ring only while it is set.
bool engine_gateway_running();
void engine_set_gateway_running(bool on);

// Marks the calling thread as the audio thread while it is inside
// process_audio (thread-local).
bool engine_on_audio_thread();
void engine_set_audio_thread(bool on);

// Sets the audio-thread flag for one scope, and puts back what it was (the
// device callback marks its whole call, process_audio its own part of it).
class AudioThreadScope {
 public:
  AudioThreadScope() : mWas(engine_on_audio_thread()) { engine_set_audio_thread(true); }
  ~AudioThreadScope() { engine_set_audio_thread(mWas); }
  AudioThreadScope(const AudioThreadScope&) = delete;
  AudioThreadScope& operator=(const AudioThreadScope&) = delete;

 private:
  bool mWas;
};

}  // namespace orvane
