/*
 * Supplies the time, the address filter and the context registration that Link is configured with.
 * The local-only flag is one value for the whole process, set on one thread and read by whichever
 * thread scans. Registrations nest per thread: a context being built, or moved into place, writes
 * its address to the innermost slot, so the last one stands.
 */
#include "clock/link_platform.h"

#include <algorithm>

#include "clock/time_bases.h"
#include "platform/performance_counter.h"

namespace orvane {

namespace {

std::atomic<bool> gLinkLocalOnly{false};

// The registration slot of the thread that is constructing a Link object.
thread_local LinkIoContext** tRegistrationSlot = nullptr;

}  // namespace

int64_t linkHostMicrosNow() noexcept {
  // The factor is worked out once, at the first call: 10,000,000 ticks a second give 0.1
  // microseconds a tick.
  static const double microsPerTick = 1e6 / static_cast<double>(performanceFrequency());
  return roundToInt64(static_cast<double>(performanceCounter()) * microsPerTick);
}

void setLinkLocalOnly(bool localOnly) noexcept { gLinkLocalOnly.store(localOnly, std::memory_order_release); }

bool linkLocalOnly() noexcept { return gLinkLocalOnly.load(std::memory_order_acquire); }

void keepLoopbackOnly(std::vector<::asio::ip::address>& addresses) {
  const auto notLoopback = [](const ::asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_bytes()[0] != 127;
    return address.to_v6() != ::asio::ip::address_v6::loopback();
  };
  addresses.erase(std::remove_if(addresses.begin(), addresses.end(), notLoopback), addresses.end());
}

LinkIoContext::Registration::Registration(LinkIoContext** slot) noexcept : mPrevious(tRegistrationSlot) {
  tRegistrationSlot = slot;
}

LinkIoContext::Registration::~Registration() { tRegistrationSlot = mPrevious; }

void LinkIoContext::announce() noexcept {
  if (tRegistrationSlot != nullptr) *tRegistrationSlot = this;
}

}  // namespace orvane
