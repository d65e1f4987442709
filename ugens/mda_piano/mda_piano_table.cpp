#include "ugens/mda_piano/mda_piano_table.h"

#include <atomic>

namespace orvane {
namespace {

// Written only while no piano unit runs; atomics so that a reader on another
// thread never sees a torn pointer.
std::atomic<const int16_t*> gSamples{nullptr};
std::atomic<size_t> gCount{0};

}  // namespace

void MdaPiano_SetSampleTable(const int16_t* samples, size_t count) {
  if (samples == nullptr || count < kMdaPianoMinTableSamples) {
    gSamples.store(nullptr, std::memory_order_release);
    gCount.store(0, std::memory_order_release);
    return;
  }
  gCount.store(count, std::memory_order_release);
  gSamples.store(samples, std::memory_order_release);
}

MdaPianoSampleTable MdaPiano_SampleTable() {
  MdaPianoSampleTable t;
  t.samples = gSamples.load(std::memory_order_acquire);
  t.count = t.samples ? gCount.load(std::memory_order_acquire) : 0;
  return t;
}

}  // namespace orvane
