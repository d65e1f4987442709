// Ableton Link, configured for this system.
//
// Link picks its platform (clock, random source, io context) in
// <ableton/platforms/Config.hpp> from the LINK_PLATFORM_* macros. This header
// makes that choice instead, so that Link's controller runs with:
//  - LinkHostClock: the performance counter with the same factor and
//    rounding as LinkSession::nowMicros, so Link times and the clock's own
//    Link times are the same microseconds;
//  - LinkIoContext: Link's asio context whose interface scan drops every
//    address that is not loopback while the process-wide local-only flag is
//    set (the flag is read at every scan), whose threads carry names, and
//    which lets LinkSession post tasks to Link's network thread.
//
// Every translation unit that uses Link reaches it through this header and
// must not include <ableton/Link.hpp> before it. Link's own convenience class
// `ableton::Link` is renamed while its header is read, so that a program
// holding this configuration cannot clash with one that uses Link's default.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/thread_start.h"

// Link's byte-order helpers for Linux, which its serialisation needs.
#include <ableton/platforms/linux/Linux.hpp>

#pragma push_macro("LINK_PLATFORM_LINUX")
#undef LINK_PLATFORM_LINUX
#include <ableton/platforms/Config.hpp>
#include <ableton/platforms/asio/Context.hpp>
#include <ableton/platforms/posix/ScanIpIfAddrs.hpp>
#include <ableton/platforms/stl/Random.hpp>
#include <ableton/util/Log.hpp>

namespace orvane {

// Link microseconds now, from the platform's performance counter.
int64_t linkHostMicrosNow() noexcept;

struct LinkHostClock {
  std::chrono::microseconds micros() const { return std::chrono::microseconds(linkHostMicrosNow()); }
};

// While set, Link sees only loopback addresses at its next interface scan.
void setLinkLocalOnly(bool localOnly) noexcept;
bool linkLocalOnly() noexcept;

// Removes every address that is not IPv4 127.x.x.x or IPv6 ::1, keeping the
// order of the rest.
void keepLoopbackOnly(std::vector<::asio::ip::address>& addresses);

struct LinkInterfaceScan {
  std::vector<::asio::ip::address> operator()() {
    std::vector<::asio::ip::address> addresses = ableton::platforms::posix::ScanIpIfAddrs{}();
    if (linkLocalOnly()) keepLoopbackOnly(addresses);
    return addresses;
  }
};

struct LinkThreadFactory {
  template <typename Callable, typename... Args>
  static std::thread makeThread(std::string name, Callable&& f, Args&&... args) {
    // Link's own threads are named and report a crash like every other
    // thread.
    std::thread thread;
    const platform::ThreadStart started = platform::startThread(
        thread, name, [body = std::forward<Callable>(f), ... values = std::forward<Args>(args)]() mutable {
          std::invoke(std::move(body), std::move(values)...);
        });
    // Link's own code takes a start that fails as a throw.
    if (!started) throw std::system_error(started.error(), std::generic_category(), "no thread for Link's " + name);
    return thread;
  }
};

using LinkIoContextBase =
    ableton::platforms::asio::Context<LinkInterfaceScan, ableton::util::NullLog, LinkThreadFactory>;

// Link's controller constructs its io context itself and moves it into place.
// Each construction reports its address to the Registration active on the
// constructing thread, so after the Link object is built the registration
// holds the context Link actually keeps, through which tasks can be posted
// to Link's network thread (LinkIoContextBase::async).
class LinkIoContext : public LinkIoContextBase {
 public:
  class Registration {
   public:
    explicit Registration(LinkIoContext** slot) noexcept;
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    LinkIoContext** mPrevious;
  };

  template <typename ExceptionHandler,
            typename = std::enable_if_t<!std::is_base_of_v<LinkIoContextBase, std::decay_t<ExceptionHandler>>>>
  explicit LinkIoContext(ExceptionHandler handler) : LinkIoContextBase(std::move(handler)) {
    announce();
  }

  LinkIoContext(LinkIoContext&& other) : LinkIoContextBase(static_cast<LinkIoContextBase&&>(other)) { announce(); }

 private:
  void announce() noexcept;
};

}  // namespace orvane

namespace ableton::link::platform {
using Clock = orvane::LinkHostClock;
using Random = ableton::platforms::stl::Random;
using IoContext = orvane::LinkIoContext;
}  // namespace ableton::link::platform

#pragma push_macro("Link")
#define Link LinkWithDefaultPlatformUnused
#include <ableton/Link.hpp>
#pragma pop_macro("Link")

#pragma pop_macro("LINK_PLATFORM_LINUX")

namespace orvane {

// The Link session type of this system (Link's BasicLink on LinkHostClock).
class OrvaneLink : public ableton::BasicLink<LinkHostClock> {
 public:
  using ableton::BasicLink<LinkHostClock>::BasicLink;
};

}  // namespace orvane
