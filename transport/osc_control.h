// OscControl: the commands under "/osc/". A client may send any OSC packet
// as one UDP datagram to any address through the server ("/osc/send"),
// configure the external cue server (a UDP listener whose every datagram is
// forwarded, wrapped as "/external-osc-cue", to the OSC subscribers), and
// subscribe to those forwarded messages.
//
// "/osc/send" is a relay on purpose: any client that reaches the command
// port can make the server send datagrams to any host and port. The cue
// server listens on loopback unless a client turns that off.
//
// | address                    | arguments                          |
// | "/osc/notify/subscribe"    | [int: echoed in ".reply"]          |
// | "/osc/notify/unsubscribe"  | -                                  |
// | "/osc/send"                | [host s] port i/h/f, packet b      |
// | "/osc/cue-server/config"   | [port i/h/f] [loopback] [cues-on]  |
// | "/osc/cue-server/cues-on"  | [cues-on]                          |
// | "/osc/cue-server/loopback" | [loopback]                         |
// Flags: T/F, an int (non-zero is true) or a float (non-zero is true).
// Settings a command leaves out keep their stored values.
//
// Threads: handleOsc runs on the gateway thread only, so the settings need
// no lock; onPacket runs on the cue server's threads and only writes into
// the notify ring through OscEgress.
//
//   OscControl osc;
//   osc.init(engine.egress());
//   engine.setControlComponents({.osc = &osc});  // the engine calls shutdown()
#pragma once

#include <cstdint>

#include "engine/host/control/control_dispatch.h"

namespace orvane {

class OscEgress;

namespace osc_net {
struct OscNetHandle;
}  // namespace osc_net

class OscControl : public ControlComponent {
 public:
  OscControl() = default;
  ~OscControl() override { shutdown(); }
  OscControl(const OscControl&) = delete;
  OscControl& operator=(const OscControl&) = delete;

  // Stores the egress and creates the outbound sender (once).
  void init(OscEgress& egress);
  // Destroys the sender and with it the cue server.
  void shutdown() override;

  // True for every "/osc/..." address (longer than the prefix alone).
  bool handleOsc(const DrainCallCtx& call, const uint8_t* message, uint32_t length) override;

  // The sender's packet callback: a wrapped cue message (kind 0) goes to the
  // OSC subscribers.
  static void onPacket(void* context, uint32_t kind, const uint8_t* bytes, uint32_t length);

  [[nodiscard]] int32_t cuePort() const { return mCuePort; }
  [[nodiscard]] bool loopbackOnly() const { return mLoopbackOnly; }
  [[nodiscard]] bool cuesOn() const { return mCuesOn; }

 private:
  void applyCueServer();

  OscEgress* mEgress = nullptr;
  osc_net::OscNetHandle* mSender = nullptr;
  int32_t mCuePort = 0;
  bool mLoopbackOnly = true;
  bool mCuesOn = false;
};

}  // namespace orvane
