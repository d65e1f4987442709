// Records what a gamepad packet handler receives, from any thread, decoded
// with the service's own codec, and waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gamepad/src/io/packet_sink.h"
#include "osc/src/osc/osc_arg.h"
#include "osc/src/osc/osc_decoder.h"
#include "osc/src/osc/osc_encoder.h"

namespace orvane::gamepad::test {

using osc_codec::DecodedOscMessage;
using osc_codec::OscArg;

struct Packet {
  GamepadPacketKind kind = GamepadPacketKind::Broadcast;
  DecodedOscMessage message;  // address "<undecodable>" when it did not decode

  bool operator==(const Packet&) const = default;
};

inline OscArg S(const char* s) { return OscArg::string(s); }
inline OscArg I(int32_t i) { return OscArg::int32(i); }
inline OscArg F(float f) { return OscArg::float32(f); }

// The "/gamepad/devices" arguments while one controller is plugged in and on.
inline const std::vector<OscArg> kOnePad = {I(1), S("xbox_controller"), I(1)};

inline DecodedOscMessage Msg(const char* address, std::vector<OscArg> args = {}) {
  return DecodedOscMessage{address, std::move(args)};
}
inline Packet Broadcast(const char* address, std::vector<OscArg> args = {}) {
  return Packet{GamepadPacketKind::Broadcast, Msg(address, std::move(args))};
}
inline Packet Reply(const char* address, std::vector<OscArg> args = {}) {
  return Packet{GamepadPacketKind::Reply, Msg(address, std::move(args))};
}

inline std::vector<uint8_t> Encode(const char* address, const std::vector<OscArg>& args = {}) {
  return osc_codec::osc_encode_message(address, args);
}

// Readable form for failure messages.
inline std::string Describe(const Packet& p) {
  std::string t = p.kind == GamepadPacketKind::Reply ? "reply " : "broadcast ";
  t += p.message.address;
  for (const OscArg& a : p.message.args) {
    switch (a.kind()) {
      case osc_codec::OscKind::Int32: t += " " + std::to_string(a.asInt32()); break;
      case osc_codec::OscKind::Float32: {
        char f[32];
        std::snprintf(f, sizeof f, " %.9gf", static_cast<double>(a.asFloat32()));
        t += f;
        break;
      }
      case osc_codec::OscKind::String: t += " " + a.asText(); break;
      default: t += " ?"; break;
    }
  }
  return t;
}

inline void PrintTo(const Packet& p, std::ostream* os) { *os << Describe(p); }

inline std::string Describe(const std::vector<Packet>& ps) {
  std::string t;
  for (const Packet& p : ps) t += "\n  " + Describe(p);
  return t.empty() ? " (none)" : t;
}

class PacketLog {
 public:
  // A handler that records into this log, which must outlive its use.
  GamepadPacketHandler handler() {
    return [this](GamepadPacketKind kind, std::span<const uint8_t> bytes) { add(kind, bytes); };
  }
  GamepadPacketSink sink() { return GamepadPacketSink{handler()}; }

  void add(GamepadPacketKind kind, std::span<const uint8_t> bytes) {
    Packet p;
    p.kind = kind;
    const std::optional<DecodedOscMessage> m = osc_codec::osc_decode_message(bytes);
    p.message = m ? *m : DecodedOscMessage{"<undecodable>", {}};
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mPackets.push_back(std::move(p));
    }
    mChanged.notify_all();
  }

  std::vector<Packet> take() {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::exchange(mPackets, {});
  }
  std::vector<Packet> packets() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPackets;
  }

  // The oldest packet not yet taken, waiting for one at most 5 s.
  std::optional<Packet> next() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mChanged.wait_for(lock, std::chrono::seconds(5), [&] { return !mPackets.empty(); })) return std::nullopt;
    Packet p = std::move(mPackets.front());
    mPackets.erase(mPackets.begin());
    return p;
  }

  // Waits (at most 5 s, a bound against hanging rather than a speed goal)
  // until n packets are there.
  bool waitForCount(size_t n) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::seconds(5), [&] { return mPackets.size() >= n; });
  }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Packet> mPackets;
};

}  // namespace orvane::gamepad::test
