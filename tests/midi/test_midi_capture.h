// What the MIDI service hands its owner, recorded for tests: OSC packets with
// their kind (decoded), clock ticks and transport events, from any thread,
// and the names of the threads the callbacks ran on.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "midi/src/midi_callbacks.h"
#include "osc/src/osc/osc_decoder.h"

namespace orvane::midi::test {

struct Packet {
  MidiPacketKind kind;
  osc_codec::DecodedOscMessage message;
  bool operator==(const Packet&) const = default;
};

struct Tick {
  std::string port;
  std::string name;
  uint64_t timestampUs;
};

struct Transport {
  std::string port;
  int32_t kind;
  double beat;
  bool operator==(const Transport&) const = default;
};

class MidiCapture {
 public:
  // Callbacks that record into this capture, which must outlive their use.
  MidiCallbacks callbacks() {
    return {
        .packet =
            [this](MidiPacketKind kind, std::span<const uint8_t> bytes) {
              auto m = osc_codec::osc_decode_message(bytes);
              add([&] { mPackets.push_back({kind, m ? *m : osc_codec::DecodedOscMessage{}}); });
            },
        .reply = {},
        .tick = [this](std::string_view id, std::string_view name,
                       uint64_t us) { add([&] {
                                        mTicks.push_back({std::string(id), std::string(name), us});
                                      }); },
        .transport =
            [this](std::string_view id, std::string_view, MidiTransportKind kind, double beat) {
              add([&] { mTransport.push_back({std::string(id), static_cast<int32_t>(kind), beat}); });
            },
    };
  }
  MidiOutlet outlet() { return MidiOutlet{callbacks().packet, {}}; }

  std::vector<Packet> packets() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPackets;
  }
  std::vector<Packet> takePackets() {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::exchange(mPackets, {});
  }
  std::vector<Tick> ticks() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTicks;
  }
  std::vector<Transport> transport() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTransport;
  }
  // The names of the threads that called since the last time they were taken.
  std::set<std::string> takeThreadNames() {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::exchange(mThreadNames, {});
  }
  // Waits (at most 10 s, a bound against hanging) until the predicate holds.
  static bool waitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  bool waitPackets(size_t n) {
    return waitFor([&] { return packets().size() >= n; });
  }

 private:
  template <typename F>
  void add(F f) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lock(mMutex);
    mThreadNames.insert(name);
    f();
  }
  std::mutex mMutex;
  std::vector<Packet> mPackets;
  std::vector<Tick> mTicks;
  std::vector<Transport> mTransport;
  std::set<std::string> mThreadNames;
};

}  // namespace orvane::midi::test
