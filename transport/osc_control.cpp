#include "transport/osc_control.h"

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/osc_egress.h"
#include "engine/services/ring_log.h"
#include "osc-net/src/udp/cue_server.h"
#include "osc-net/src/udp/osc_sender.h"
#include "osc/src/osc/osc_decoder.h"
#include "osc/src/osc/osc_encoder.h"
#include "platform/float_to_int.h"
#include "platform/printable_text.h"

namespace orvane {
namespace {

using osc_codec::OscArg;
using osc_codec::OscKind;

// A port argument: 'i', 'h' (its low 32 bits) or 'f' (cut towards zero).
std::optional<int32_t> portOf(const OscArg& arg) {
  switch (arg.kind()) {
    case OscKind::Int32: return arg.asInt32();
    case OscKind::Int64: return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(arg.asInt64())));
    case OscKind::Float32: return truncToInt32(arg.asFloat32());
    default: return std::nullopt;
  }
}

// A flag argument: T/F, an int or a float (non-zero is true).
std::optional<bool> flagOf(const OscArg& arg) {
  switch (arg.kind()) {
    case OscKind::Bool: return arg.asBool();
    case OscKind::Int32: return arg.asInt32() != 0;
    case OscKind::Float32: return arg.asFloat32() != 0.0f;
    default: return std::nullopt;
  }
}

}  // namespace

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

bool OscControl::handleOsc(const DrainCallCtx& call, const uint8_t* message, uint32_t length) {
  if (message == nullptr || length < 6 || std::memcmp(message, "/osc/", 5) != 0) return false;
  const std::optional<osc_codec::DecodedOscMessage> decoded =
      osc_codec::osc_decode_message(std::span<const uint8_t>(message, length));
  // The address is the packet's first string, read even when the rest does
  // not parse, so that the subscription commands work without arguments.
  const std::string_view address(reinterpret_cast<const char*>(message),
                                 strnlen(reinterpret_cast<const char*>(message), length));

  if (address == "/osc/notify/subscribe") {
    if (mEgress == nullptr) return true;
    (void)mEgress->subscribe(Topic::Osc, call.sourceId);
    std::optional<int32_t> echo;
    if (decoded)
      for (const OscArg& arg : decoded->args)
        if (arg.kind() == OscKind::Int32) echo = arg.asInt32();
    if (echo) {
      const std::vector<OscArg> args{OscArg::int32(*echo)};
      const std::vector<uint8_t> reply = osc_codec::osc_encode_message("/osc/notify/subscribe.reply", args);
      (void)mEgress->reply(call.sourceId, reply.data(), static_cast<uint32_t>(reply.size()));
    }
    return true;
  }
  if (address == "/osc/notify/unsubscribe") {
    if (mEgress != nullptr) mEgress->unsubscribe(Topic::Osc, call.sourceId);
    return true;
  }
  if (!decoded) return true;  // malformed: taken and ignored
  const std::vector<OscArg>& args = decoded->args;

  if (address == "/osc/send") {
    size_t next = 0;
    std::string host;
    if (next < args.size() && args[next].kind() == OscKind::String) host = args[next++].asText();
    int32_t port = 0;
    if (next < args.size()) port = portOf(args[next++]).value_or(0);
    const std::vector<uint8_t>* packet = nullptr;
    if (next < args.size() && args[next].kind() == OscKind::Blob) packet = &args[next].asBlob();
    const auto packetLength = packet ? static_cast<int32_t>(packet->size()) : 0;
    if (mSender != nullptr && packetLength > 0 && !host.empty() && port > 0) {
      mSender->sendTo(host, static_cast<uint32_t>(port), *packet);
    } else {
      ring_log("WARNING: /osc/send dropped — bad host/port/blob (host='%s' port=%d innerLen=%d)\n",
               platform::ClientText(host).c_str(), port, packetLength);
    }
    return true;
  }

  // The cue-server settings, each optional and read in order; a present
  // argument of another type is consumed and leaves its setting.
  size_t next = 0;
  const auto readFlag = [&](bool& flag) {
    if (next >= args.size()) return;
    if (const std::optional<bool> v = flagOf(args[next++])) flag = *v;
  };
  if (address == "/osc/cue-server/config") {
    if (next < args.size())
      if (const std::optional<int32_t> p = portOf(args[next++])) mCuePort = *p;
    readFlag(mLoopbackOnly);
    readFlag(mCuesOn);
    applyCueServer();
  } else if (address == "/osc/cue-server/cues-on") {
    readFlag(mCuesOn);
    applyCueServer();
  } else if (address == "/osc/cue-server/loopback") {
    readFlag(mLoopbackOnly);
    applyCueServer();
  }
  return true;  // other "/osc/" addresses are taken and ignored
}

}  // namespace orvane
