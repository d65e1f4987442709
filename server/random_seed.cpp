/*
 * Makes seeds from the monotonic clock and a shared counter, and spreads a seed over the three
 * state words of a generator.
 */
#include "server/random_seed.h"

#include <atomic>
#include <chrono>

#include "server/hash_table.h"
#include "server/world.h"

namespace orvane {

uint32_t makeTimeSeedAt(uint64_t t) {
  // The counter keeps seeds taken within one clock tick apart.
  static std::atomic<uint32_t> counter{0};
  // Counts down from 0 and wraps: with t = 5000000007 the first call gives 7 ^ 5 ^ 0 = 2, a second
  // one 2 ^ 0xFFFFFFFF = 0xFFFFFFFD.
  const uint32_t c = counter.fetch_sub(1, std::memory_order_relaxed);
  return static_cast<uint32_t>(t % 1000000000u) ^ static_cast<uint32_t>(t / 1000000000u) ^ c;
}

uint32_t makeTimeSeed() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return makeTimeSeedAt(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

void RGen_Seed(RGen* rgen, uint32_t seed) {
  const uint32_t h = Hash_Int32(seed);
  rgen->s1 = h ^ 0x4A1FCF79u;
  // A hash equal to the constant would leave 0 here; the constant itself then serves, being above
  // the minimum.
  if (rgen->s1 < 2) rgen->s1 = 0x4A1FCF79u;
  rgen->s2 = h ^ 0xB86271CCu;
  if (rgen->s2 < 8) rgen->s2 = 0xB86271CCu;
  rgen->s3 = h ^ 0x6C986D11u;
  if (rgen->s3 < 16) rgen->s3 = 0x6C986D11u;
}

}  // namespace orvane
