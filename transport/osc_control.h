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
// The commands are the rows of the table in osc_control.cpp (their
// arguments, replies and examples; COMMANDS.md is held against it).
// Settings a command leaves out keep their stored values.
//
// Threads: handleOsc runs on the gateway thread only, so the settings need
// no lock; the cue handler runs on the cue server's threads and only writes
// into the notify ring through OscEgress.
//
//   OscControl osc;
//   osc.init(engine.egress());
//   engine.setControlComponents({.osc = &osc});  // the engine calls shutdown()
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/host/control/control_dispatch.h"
#include "osc/src/osc/control_command_row.h"
#include "osc/src/osc/osc_decoder.h"

namespace orvane {

class OscEgress;

namespace osc_net {
class CueServer;
class OscSender;
}  // namespace osc_net

class OscControl : public ControlComponent {
 public:
  OscControl();
  ~OscControl() override;
  OscControl(const OscControl&) = delete;
  OscControl& operator=(const OscControl&) = delete;

  // Stores the egress and creates the outbound sender and the (stopped) cue
  // server (once).
  void init(OscEgress& egress);
  // Stops the cue server (waiting for its threads) and destroys both.
  void shutdown() override;

  // A command the control side's door let through (control_dispatch.h):
  // its row's handler runs. True for every "/osc/..." address.
  bool handleOsc(const DrainCallCtx& call, const uint8_t* message, uint32_t length) override;
  [[nodiscard]] std::vector<ControlCommandFacts> commandRows() const override { return commands(); }

  // The rows of the "/osc/" command table, for the command reference.
  [[nodiscard]] static std::vector<ControlCommandFacts> commands();

  [[nodiscard]] int32_t cuePort() const { return mCuePort; }
  [[nodiscard]] bool loopbackOnly() const { return mLoopbackOnly; }
  [[nodiscard]] bool cuesOn() const { return mCuesOn; }

 private:
  // One command as its handler sees it: the client, the message as decoded
  // (none when it does not decode: only the subscriptions run then) and its
  // arguments read by its row's rule.
  struct Call {
    uint32_t client;
    std::span<const uint8_t> bytes;
    const std::optional<osc_codec::DecodedOscMessage>& decoded;
    ControlArgs args;
  };
  using Handler = void (OscControl::*)(Call&);
  [[nodiscard]] static std::span<const ControlCommandRow<Handler>> table();

  void subscribe(Call& c);
  void unsubscribe(Call& c);
  void send(Call& c);
  void cueServerConfig(Call& c);
  void cueServerCuesOn(Call& c);
  void cueServerLoopback(Call& c);
  void applyCueServer();

  OscEgress* mEgress = nullptr;
  std::unique_ptr<osc_net::OscSender> mSender;
  // Hands each wrapped cue to the OSC subscribers.
  std::unique_ptr<osc_net::CueServer> mCueServer;
  int32_t mCuePort = 0;
  bool mLoopbackOnly = true;
  bool mCuesOn = false;
};

}  // namespace orvane
