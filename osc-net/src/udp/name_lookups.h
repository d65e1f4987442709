// Name lookups for outbound datagrams, off the sender's thread. A lookup may
// take seconds (a name server that does not answer), and the sender is the
// gateway thread that answers every client: one "/osc/send" to such a name
// must not hold up every reply. Each lookup runs on a short-lived thread of
// its own; the datagram goes out when the addresses come back in time.
//
// Bounds: at most kMaxRunning lookups at once, and a result later than
// kTimeLimit is not used (the datagram is stale by then). Every datagram
// that is not sent gets an "[osc] " line: a failed lookup, a late one, one
// over the limit. A lookup that never returns keeps its thread, detached;
// nothing waits for it, also not the destructor.
//
//   NameLookups lookups(sendToFirst);
//   lookups.submit("synth.local", 57120, bytes);   // returns at once
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket_address.h"

namespace orvane::osc_net {

class NameLookups {
 public:
  using Resolver = std::function<platform::ResolvedAddresses(std::string_view host, uint16_t port)>;
  using Send = std::function<void(std::span<const platform::SocketAddress>, std::span<const uint8_t>)>;

  static constexpr int kMaxRunning = 8;
  static constexpr std::chrono::seconds kTimeLimit{5};

  // send is called on a lookup's thread, never after the destructor began.
  explicit NameLookups(Send send, Resolver resolver = &platform::resolveHost);
  ~NameLookups();
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // Looks the host up and sends the data to what it resolves to; returns
  // at once.
  void submit(std::string host, uint16_t port, std::vector<uint8_t> data);

 private:
  struct Shared;
  Send mSend;          // until the first lookup, then in mShared
  Resolver mResolver;  // likewise
  std::once_flag mMade;
  std::shared_ptr<Shared> mShared;
};

}  // namespace orvane::osc_net
