// An external OSC client of the server: its own UDP socket on the loopback
// address, messages and bundles built with the project's OSC codec, and a
// thread that receives and decodes every reply as it comes, so that a burst
// of replies never overflows the socket's buffer.
//
//   OscClient client(server.port());
//   client.send(message("/status"));
//   auto reply = client.waitFor("/status.reply");
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "osc/src/osc/osc_arg.h"
#include "osc/src/osc/osc_decoder.h"
#include "platform/udp_socket.h"

namespace orvane::test {

using Bytes = std::vector<uint8_t>;
using osc_codec::DecodedOscMessage;
using osc_codec::OscArg;

[[nodiscard]] Bytes message(std::string_view address, const std::vector<OscArg>& args = {});
// A bundle with the time tag and the elements, each one message or bundle.
[[nodiscard]] Bytes bundle(uint64_t timeTag, const std::vector<Bytes>& elements);
// The arguments as text (" 'string' 1 0.500000 ..."), for failure messages.
[[nodiscard]] std::string argsText(const std::vector<OscArg>& args);
// The NTP time (32.32) that lies `ahead` from now on the system clock.
[[nodiscard]] uint64_t ntpIn(std::chrono::microseconds ahead);

class OscClient {
 public:
  explicit OscClient(uint16_t serverPort);
  ~OscClient();
  OscClient(const OscClient&) = delete;
  OscClient& operator=(const OscClient&) = delete;

  [[nodiscard]] bool ok() const { return mSocket.isOpen(); }
  [[nodiscard]] uint16_t port() const;
  bool send(const Bytes& packet) const;

  // The first message with the address not taken by an earlier wait, within
  // the time-out; it and every message before it are taken.
  std::optional<DecodedOscMessage> waitFor(std::string_view address,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the predicate holds over everything received so far.
  bool waitUntil(const std::function<bool(const std::vector<DecodedOscMessage>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything received so far (taken or not), in arrival order.
  [[nodiscard]] std::vector<DecodedOscMessage> received() const;
  // Datagrams that did not decode as one message.
  [[nodiscard]] size_t undecodable() const { return mUndecodable.load(); }

  // "/sync <id>" and its "/synced <id>": everything sent before it has been
  // performed once this returns true.
  bool sync(int32_t id, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void receive();

  platform::UdpSocket mSocket;
  uint16_t mServerPort;
  std::atomic<bool> mStop{false};
  std::atomic<size_t> mUndecodable{0};
  mutable std::mutex mMutex;
  std::condition_variable mArrived;
  std::vector<DecodedOscMessage> mMessages;
  size_t mTaken = 0;
  std::thread mReceiver;
};

}  // namespace orvane::test
