// What the units of the noise family share (internal to ugens/noise/):
// the synth's generator held in a local copy for
// one call, the trigger rule and the length of a held segment.
#pragma once

#include <cstdint>

#include "server/graph.h"
#include "ugens/common/taus_random.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_inputs.h"

namespace orvane {
struct PluginInterface;
}

namespace orvane::noise {

// The synth's generator, its words loaded once and stored back when the
// copy goes out of scope (a calculation function draws from the copy).
class Generator {
 public:
  explicit Generator(const Unit* unit) : mHome(unit->mParent->mRGen), mWords(*mHome) {}
  ~Generator() { *mHome = mWords; }
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  TausRandom* operator->() { return &mWords; }
  TausRandom* get() { return &mWords; }

 private:
  TausRandom* mHome;
  TausRandom mWords;
};

// A trigger fires where t > 0 and the previous value p is not (a NaN on
// either side never fires).
inline bool Fires(float t, float p) { return t > 0.f && p <= 0.f; }

// The trigger loop: for each of n samples of the trigger input, at(j, t,
// fired) with the sample's value and whether it fires against the one before
// (the stored previous value at sample 0); the last value is stored.
template <class At>
inline void Trigger_Run(const float* trigger, int32_t n, float* previous, At&& at) {
  float p = *previous;
  for (int32_t j = 0; j < n; ++j) {
    const float t = trigger[j];
    at(j, t, Fires(t, p));
    p = t;
  }
  *previous = p;
}

// The block loop of the units that hold or step through segments: n samples
// in runs; where a segment ends, start() begins the next and returns its
// length (at least 1), write(first, count) writes a run of the current one.
// `counter` (samples left in the segment) carries over between blocks.
template <class Start, class Write>
inline void Segments_Run(int32_t n, int32_t* counter, Start&& start, Write&& write) {
  int32_t c = *counter;
  for (int32_t done = 0; done < n;) {
    if (c <= 0) c = start();
    const int32_t k = n - done < c ? n - done : c;
    write(done, k);
    c -= k;
    done += k;
  }
  *counter = c;
}

// The samples of one held segment at `frequency` new values per second of
// the unit's rate: trunc(rate / max(frequency, 0.001)), a NaN frequency
// counting as 0.001, at least `minimum`, at most 2^31 - 1.
int32_t Noise_SegmentLength(double rate, float frequency, int32_t minimum);

}  // namespace orvane::noise
