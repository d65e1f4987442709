// ControlBridge: what the engine's sides of the MIDI and gamepad services
// share. Each service sits behind a command prefix ("/midi/", "/gamepad/")
// and a subscriber topic kept in the command transport through OscEgress.
//
// handleOsc takes every control message under the prefix on the gateway
// thread: it records the sender as the last requester before anything is
// answered, answers "<prefix>notify/subscribe" (a new subscriber also gets
// the service's list through onSubscribed) and "<prefix>notify/unsubscribe",
// and hands every other message to the bridge's onCommand. What the service
// sends comes back through deliver: a reply goes to the last requester, all
// else (after onBroadcast, where a bridge logs it) to every subscriber of the
// topic.
//
// Threads: handleOsc on the gateway thread, where the services' replies to it
// also arrive, so a reply always finds the requester its own message set.
// The services' own threads call deliver with broadcasts at the same time;
// that path reads only the egress pointer, which is therefore atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/runtime/osc_egress.h"
#include "engine/runtime/osc_transport.h"
#include "engine/runtime/prefix_route_table.h"

namespace orvane {

class ControlBridge {
 public:
  // Where a packet of the service goes.
  enum class Destination {
    Subscribers,  // every subscriber of the topic
    Requester,    // the client of the latest message under the prefix
  };

  // What sets one bridge apart from the other.
  struct Settings {
    std::string_view prefix;  // "/midi/"
    // Shorter packets are not taken: the prefix padded, and the type tags.
    uint32_t shortestCommand;
    Topic topic;  // the subscribers of the bridge's broadcasts
    bool (OscEgress::*broadcast)(const uint8_t* packet, uint32_t length);
  };

  ControlBridge(const ControlBridge&) = delete;
  ControlBridge& operator=(const ControlBridge&) = delete;

  // One control message. False only when its address does not begin with
  // the prefix (or the packet is shorter than the bridge's shortest command);
  // nothing is done then.
  bool handleOsc(const DrainCallCtx& call, const uint8_t* packet, uint32_t size);

  // One packet of the service; nothing without an egress or bytes.
  void deliver(Destination to, std::span<const uint8_t> bytes);
  // A packet for one client (a lastRequester() taken with its command),
  // from any thread.
  void deliverTo(uint32_t sourceId, std::span<const uint8_t> bytes);

  // The address: the bytes before the first zero, or all of them.
  [[nodiscard]] static std::string_view addressOf(const uint8_t* packet, uint32_t size);

  // Whether a packet of the service may be decoded for a log line: not empty,
  // a multiple of four bytes, no larger than the largest whole-word size an
  // int32 size field states. Such a
  // packet is read with the codec's decoder alone: oscpack does not check
  // that a blob lies inside the message, and it reads past the packet on
  // some argument lists the decoder accepts.
  [[nodiscard]] static bool loggable(const uint8_t* packet, uint32_t size);

 protected:
  explicit ControlBridge(const Settings& settings);
  virtual ~ControlBridge() = default;

  // The client of the message under the prefix being handled (in
  // onCommand): whom what its service answers later goes to.
  [[nodiscard]] uint32_t lastRequester() const { return mLastRequester.load(); }

  // The egress (not owned; may be none, and then nothing is sent).
  void setEgress(OscEgress* egress) { mEgress.store(egress); }
  [[nodiscard]] OscEgress* egress() const { return mEgress.load(); }

  // A client was added to the topic's subscribers: the service sends it its
  // list as a reply.
  virtual void onSubscribed() = 0;
  // Any other message under the prefix.
  virtual void onCommand(std::string_view address, const uint8_t* packet, uint32_t size) = 0;
  // A broadcast of the service, before it goes out.
  virtual void onBroadcast(std::span<const uint8_t> /*bytes*/) {}

 private:
  const Settings mSettings;
  const std::string mSubscribeAddress;
  const std::string mUnsubscribeAddress;
  const std::string mSubscribeReplyAddress;
  std::atomic<OscEgress*> mEgress{nullptr};
  std::atomic<uint32_t> mLastRequester{0};
};

}  // namespace orvane
