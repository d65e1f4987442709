#include "transport/osc_control.h"

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/osc_egress.h"
#include "engine/runtime/subscribe_reply.h"
#include "engine/services/ring_log.h"
#include "osc-net/src/udp/cue_server.h"
#include "osc-net/src/udp/osc_sender.h"
#include "osc/src/osc/osc_decoder.h"
#include "platform/printable_text.h"

namespace orvane {

using osc_codec::OscArg;

OscControl::OscControl() = default;

OscControl::~OscControl() { shutdown(); }

void OscControl::init(OscEgress& egress) {
  mEgress = &egress;
  if (mSender == nullptr) mSender = std::make_unique<osc_net::OscSender>();
  if (mCueServer == nullptr)
    mCueServer = std::make_unique<osc_net::CueServer>([this](std::span<const uint8_t> wrapped) {
      if (mEgress != nullptr) (void)mEgress->sendOsc(wrapped.data(), static_cast<uint32_t>(wrapped.size()));
    });
}

void OscControl::shutdown() {
  // The cue server first: its threads reach the egress until joined.
  mCueServer.reset();
  mSender.reset();
}

void OscControl::applyCueServer() {
  if (mCueServer != nullptr) mCueServer->configure(mCuePort, mLoopbackOnly, mCuesOn);
}

void OscControl::subscribe(Call& c) {
  if (mEgress == nullptr) return;
  (void)mEgress->subscribe(Topic::Osc, c.client);
  // The id echoed is the last int32 among the arguments, wherever it stands,
  // as every subscription's acknowledgement reads it (a text that is not
  // UTF-8 among them too).
  sendSubscribeReply(mEgress, c.client, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()),
                     "/osc/notify/subscribe.reply");
}

void OscControl::unsubscribe(Call& c) {
  if (mEgress != nullptr) mEgress->unsubscribe(Topic::Osc, c.client);
}

void OscControl::send(Call& c) {
  const std::string host = c.args.text().value_or("");
  const int32_t port = c.args.int32().value_or(0);
  const std::vector<uint8_t>* packet = c.args.blob();
  const auto packetLength = packet ? static_cast<int32_t>(packet->size()) : 0;
  if (mSender != nullptr && packetLength > 0 && !host.empty() && port > 0) {
    mSender->sendTo(host, static_cast<uint32_t>(port), *packet);
  } else {
    ring_log("WARNING: /osc/send dropped — bad host/port/blob (host='%s' port=%d innerLen=%d)\n",
             platform::ClientText(host).c_str(), port, packetLength);
  }
}

// The cue-server settings, each optional and read in order; a present
// argument of another type is consumed and leaves its setting.
void OscControl::cueServerConfig(Call& c) {
  mCuePort = c.args.int32().value_or(mCuePort);
  mLoopbackOnly = c.args.flag().value_or(mLoopbackOnly);
  mCuesOn = c.args.flag().value_or(mCuesOn);
  applyCueServer();
}

void OscControl::cueServerCuesOn(Call& c) {
  mCuesOn = c.args.flag().value_or(mCuesOn);
  applyCueServer();
}

void OscControl::cueServerLoopback(Call& c) {
  mLoopbackOnly = c.args.flag().value_or(mLoopbackOnly);
  applyCueServer();
}

// One row per command: its address, the arguments it reads (numbers and
// flags each in turn, a host only as a string), its replies with their
// layouts, the buffer one reply takes (0: encoded to its size, or none) and
// the example COMMANDS.md gives; then its handler.
std::span<const ControlCommandRow<OscControl::Handler>> OscControl::table() {
  constexpr ArgRule kInTurn = ArgRule::EachInTurn;
  static constexpr ControlCommandRow<Handler> kCommands[] = {
      {{"/osc/notify/subscribe",
        {"[i]", kInTurn, 0, true},
        R"("/osc/notify/subscribe.reply" ,i; "/external-osc-cue" ,sis(?)...)",
        0,
        ""},
       &OscControl::subscribe},
      {{"/osc/notify/unsubscribe", {"", kInTurn}, "", 0, ""}, &OscControl::unsubscribe},
      {{"/osc/send", {"sib", kInTurn}, "", 0, ""}, &OscControl::send},
      {{"/osc/cue-server/config", {"[i][T][T]", kInTurn}, "", 0, ""}, &OscControl::cueServerConfig},
      {{"/osc/cue-server/cues-on", {"[T]", kInTurn}, "", 0, ""}, &OscControl::cueServerCuesOn},
      {{"/osc/cue-server/loopback", {"[T]", kInTurn}, "", 0, ""}, &OscControl::cueServerLoopback},
  };
  return kCommands;
}

std::vector<ControlCommandFacts> OscControl::commands() {
  std::vector<ControlCommandFacts> facts;
  for (const ControlCommandRow<Handler>& row : table()) facts.push_back(row.facts);
  return facts;
}

bool OscControl::handleOsc(const DrainCallCtx& call, const uint8_t* message, uint32_t length) {
  if (message == nullptr || length < 6 || std::memcmp(message, "/osc/", 5) != 0) return false;
  const std::optional<osc_codec::DecodedOscMessage> decoded =
      osc_codec::osc_decode_message(std::span<const uint8_t>(message, length));
  // The address is the packet's first string, read even when the rest does
  // not parse: the door lets a subscription through so, and it works
  // without arguments.
  const std::string_view address(reinterpret_cast<const char*>(message),
                                 strnlen(reinterpret_cast<const char*>(message), length));
  const ControlCommandRow<Handler>* row = nullptr;
  for (const ControlCommandRow<Handler>& r : table())
    if (r.facts.address == address) row = &r;
  // The door refused every other address, and every malformed message but a
  // subscription.
  if (row == nullptr) return true;
  const bool subscription = row->run == &OscControl::subscribe || row->run == &OscControl::unsubscribe;
  if (!decoded && !subscription) return true;
  static const std::vector<OscArg> kNone;
  Call c{call.sourceId, std::span(message, length), decoded,
         ControlArgs(decoded ? decoded->args : kNone, row->facts.arguments.rule)};
  (this->*row->run)(c);
  return true;
}

}  // namespace orvane
