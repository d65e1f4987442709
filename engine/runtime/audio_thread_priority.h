// The audio thread's request for real-time scheduling, made once on the first
// callback of every device start (the device layer's thread becomes the audio
// thread only then).
#pragma once

#include <cstdint>

namespace orvane {

struct AudioThreadPriority {
  // 0: the thread joined the "Pro Audio" class or got time-critical
  // priority; 2: neither was granted.
  int32_t status = 0;
  // 1 when the thread runs in the "Pro Audio" class, else 0.
  int32_t policy = 0;
  // The real-time priority read back after the request (0 without one).
  int32_t priority = 0;
  // The system's error code of the refused priority request when status is 2.
  int32_t error = 0;
};

// Best effort: moves the calling thread into the "Pro Audio" scheduling class
// at its high level and asks for time-critical priority. A refusal (as on
// most machines without real-time rights) leaves the thread as it was and is
// reported, never raised.
AudioThreadPriority raise_audio_thread_priority();

// Returns the calling thread to normal scheduling, for an audio thread whose
// device keeps no time of its own (the engine paces it). True when done.
bool lower_audio_thread_priority();

}  // namespace orvane
