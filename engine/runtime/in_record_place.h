// InPlace: where a packet stands among the records of the IN ring.
//
// The ring numbers its records afresh at each bring-up of the engine, so a
// place is the count of bring-ups before it with the sequence number within
// that bring-up. Places of different bring-ups are in the order of their
// bring-ups; those of one bring-up in the order of their numbers as the ring
// counts them, modulo 2^32, so a place just after the numbers wrapped comes
// after one just before (places compared lie within 2^31 records of each
// other).
#pragma once

#include <compare>
#include <cstdint>

namespace orvane {

struct InPlace {
  uint32_t bringUp = 0;
  uint32_t sequence = 0;

  friend constexpr bool operator==(InPlace a, InPlace b) = default;
  friend constexpr std::strong_ordering operator<=>(InPlace a, InPlace b) {
    if (a.bringUp != b.bringUp) return a.bringUp <=> b.bringUp;
    return static_cast<int32_t>(a.sequence - b.sequence) <=> 0;
  }
};

}  // namespace orvane
