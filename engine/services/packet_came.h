// When a packet came to this process: the time by which the engine orders
// it against what falls due (in_record_came.h).
#pragma once

#include <compare>
#include <cstdint>

namespace orvane {

// The system clock (platform/system_time.h) when the packet came, 100 ns
// units since 1970; 0 is unknown.
struct PacketCame {
  int64_t systemTime100ns = 0;

  [[nodiscard]] static PacketCame now();
  [[nodiscard]] constexpr bool known() const { return systemTime100ns > 0; }
  friend constexpr auto operator<=>(PacketCame a, PacketCame b) = default;
};

}  // namespace orvane
