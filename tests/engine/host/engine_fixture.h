// A real OrvaneEngine for tests: booted headless in manual-pump mode on the
// process-local engine area (no shared segment), with small World numbers.
// Blocks are rendered on the test thread with renderBlock, which wakes the
// gateway afterwards as a manual-pump host does; packets that leave through
// the in-process transport are recorded with the thread that delivered them.
//
//   EngineTest::SetUp boots nothing; a test sets what it needs, then boot():
//     engine.setControlComponents(...);
//     boot();
//     send(7, Osc("/status"));
//     renderBlock();
//     ASSERT_TRUE(out.waitFor([](auto& p) { return p.size() == 1; }));
#pragma once

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <osc/OscOutboundPacketStream.h>
#include <osc/OscReceivedElements.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/host/orvane_engine.h"
#include "engine/runtime/engine_runtime.h"

namespace orvane::test {

// An OSC message from int32, int64 and string arguments, encoded by oscpack.
using OscArg = std::variant<int32_t, int64_t, std::string>;
inline std::string Osc(const char* address, const std::vector<OscArg>& args = {}) {
  char buffer[2048];
  osc::OutboundPacketStream p(buffer, sizeof buffer);
  p << osc::BeginMessage(address);
  for (const OscArg& a : args) {
    if (const auto* i = std::get_if<int32_t>(&a)) p << static_cast<osc::int32>(*i);
    if (const auto* h = std::get_if<int64_t>(&a)) p << static_cast<osc::int64>(*h);
    if (const auto* s = std::get_if<std::string>(&a)) p << s->c_str();
  }
  p << osc::EndMessage;
  return std::string(p.Data(), p.Size());
}

// One delivered packet, decoded: its address and its arguments as text
// ("running", "48000", ...), or the raw bytes when it does not decode.
struct Delivered {
  std::string address;
  std::vector<std::string> args;
  std::thread::id thread;
  std::string bytes;

  std::string text() const {
    std::string t = address;
    for (const std::string& a : args) t += " " + a;
    return t;
  }
};

inline Delivered Decode(const uint8_t* data, uint32_t length) {
  Delivered d;
  d.thread = std::this_thread::get_id();
  d.bytes.assign(reinterpret_cast<const char*>(data), length);
  try {
    osc::ReceivedMessage m(osc::ReceivedPacket(d.bytes.data(), static_cast<osc::osc_bundle_element_size_t>(length)));
    d.address = m.AddressPattern();
    for (auto a = m.ArgumentsBegin(); a != m.ArgumentsEnd(); ++a) {
      if (a->IsString())
        d.args.emplace_back(a->AsStringUnchecked());
      else if (a->IsInt32())
        d.args.push_back(std::to_string(a->AsInt32Unchecked()));
      else if (a->IsInt64())
        d.args.push_back(std::to_string(a->AsInt64Unchecked()));
      else if (a->IsFloat())
        d.args.push_back(std::to_string(a->AsFloatUnchecked()));
      else
        d.args.emplace_back("?");
    }
  } catch (const osc::Exception&) {
    d.address = "<undecodable>";
  }
  return d;
}

// Records what a sink receives, from any thread.
class DeliveredLog {
 public:
  void add(Delivered d) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mItems.push_back(std::move(d));
    }
    mChanged.notify_all();
  }
  std::vector<Delivered> items() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mItems;
  }
  std::vector<Delivered> take() {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::exchange(mItems, {});
  }
  // Waits (at most 5 s: a bound against hanging, not a speed goal) until the
  // predicate holds for what was recorded.
  bool waitFor(const std::function<bool(const std::vector<Delivered>&)>& done) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::seconds(5), [&] { return done(mItems); });
  }
  bool waitForCount(size_t n) {
    return waitFor([n](const std::vector<Delivered>& v) { return v.size() >= n; });
  }
  // The texts, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (const Delivered& d : items()) t.push_back(d.text());
    return t;
  }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Delivered> mItems;
};

class EngineTest : public ::testing::Test {
 protected:
  // 2023-11-14 in NTP seconds.
  static constexpr double kStartSeconds = 3'908'900'000.0;

  static EngineConfig SmallConfig() {
    EngineConfig c;
    c.udpPort = 0;
    c.headless = true;
    c.manualPump = true;
    c.blockSize = 64;
    c.numBuffers = 16;
    c.maxNodes = 64;
    c.maxGraphDefs = 16;
    c.maxWireBuffers = 16;
    c.numAudioBuses = 32;
    c.numControlBuses = 64;
    c.realTimeMemoryKB = 2048;
    c.numRGens = 4;
    return c;
  }

  void SetUp() override {
    engine.onPacketOut = [this](const uint8_t* p, uint32_t n) { out.add(Decode(p, n)); };
  }

  void boot(EngineConfig config = SmallConfig()) { engine.init(config); }

  void send(uint32_t client, const std::string& packet) {
    engine.deliverPacket(reinterpret_cast<const uint8_t*>(packet.data()), static_cast<uint32_t>(packet.size()), client);
  }

  // One block on this thread, then the gateway's wake.
  void renderBlock() {
    process_audio(kStartSeconds + static_cast<double>(mBlocks++) * 64.0 / 48000.0, 2, 0);
    engine.wakeGateway();
  }

  juce::ScopedJuceInitialiser_GUI juce;
  DeliveredLog out;
  OrvaneEngine engine;
  uint64_t mBlocks = 0;
};

}  // namespace orvane::test
