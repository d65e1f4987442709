// The gateway thread: woken by the process counter, draining its rings in
// order; parking for a device switch (and what happens when it cannot
// park); the drain-time statistics.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "engine/runtime/ring_reader.h"
#include "engine/services/ring.h"
#include "fixtures/captured_stderr.h"

namespace orvane {
namespace {

constexpr uint32_t kRingSize = 4096;

// A 16-byte-header ring of the test's own, with its cursors.
struct TestRing {
  uint8_t data[kRingSize] = {};
  std::atomic<uint32_t> write{0}, read{0}, seq{0}, lock{0};

  bool put(const std::string& payload, uint32_t source = 1) {
    return ring_write_record(data, kRingSize, &write, &read, &seq, &lock, payload.data(),
                             static_cast<uint32_t>(payload.size()), source);
  }
};

// Waits until pred holds; a stuck gateway fails the test instead of hanging.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 20000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

class Gateway : public ::testing::Test {
 protected:
  void Wake() {
    wake.fetch_add(1);
    wake.notify_all();
  }
  void AddRing(RingRecordHandler handler) { reader.addRing(ring.data, kRingSize, &ring.write, &ring.read, handler); }
  // A ring whose handler counts every record and holds the reader on a
  // record "block" until the test sets release.
  void AddBlockingRing() {
    AddRing([this, released = release.get_future().share()](uint32_t, const uint8_t* p, uint32_t n, uint32_t) {
      if (std::string(reinterpret_cast<const char*>(p), n) == "block") {
        entered.set_value();
        released.wait();
      }
      handled.fetch_add(1);
    });
  }

  std::atomic<uint32_t> wake{0};
  // Before the reader, so that they outlive its thread.
  std::promise<void> entered, release;
  std::atomic<int> handled{0};
  RingReader reader{"Orvane-NrtGateway", &wake};
  TestRing ring;
};

TEST_F(Gateway, DrainsOnlyWhenWokenInRegistrationOrder) {
  std::mutex m;
  std::vector<std::string> seen;
  AddRing([&](uint32_t, const uint8_t* p, uint32_t n, uint32_t) {
    std::lock_guard<std::mutex> lock(m);
    seen.emplace_back(reinterpret_cast<const char*>(p), n);
  });
  reader.addCustomReader([&] {
    std::lock_guard<std::mutex> lock(m);
    seen.emplace_back("custom");
  });
  ASSERT_TRUE(reader.start());
  ASSERT_TRUE(ring.put("a"));
  ASSERT_TRUE(ring.put("b"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_TRUE(seen.empty()) << "drained without a wake";
  }
  Wake();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return seen.size() == 3;
  }));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "custom"}));
}

TEST_F(Gateway, PauseParksUntilResumed) {
  std::atomic<int> handled{0};
  AddRing([&](uint32_t, const uint8_t*, uint32_t, uint32_t) { handled.fetch_add(1); });
  ASSERT_TRUE(reader.start());
  ASSERT_TRUE(reader.pause());
  EXPECT_TRUE(reader.parked());
  ASSERT_TRUE(ring.put("x"));
  Wake();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(handled.load(), 0) << "a parked reader drained";
  reader.resume();
  Wake();
  ASSERT_TRUE(Eventually([&] { return handled.load() == 1; }));
  EXPECT_FALSE(reader.parked());
}

TEST_F(Gateway, PauseFromTheReadersOwnThreadReturnsAtOnce) {
  uint32_t sleeps = 0;
  reader.setClock({nullptr, [&](uint32_t) { ++sleeps; }});
  std::promise<bool> result;
  AddRing([&](uint32_t, const uint8_t*, uint32_t, uint32_t) { result.set_value(reader.pause()); });
  ASSERT_TRUE(reader.start());
  ASSERT_TRUE(ring.put("switch"));
  Wake();
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The handler is the reader: it cannot drain meanwhile, so nothing to wait for.
  EXPECT_TRUE(f.get());
  EXPECT_EQ(sleeps, 0u);
  EXPECT_FALSE(reader.parked());
}

TEST_F(Gateway, PauseGivesUpOnABlockedHandlerAndSaysSo) {
  uint32_t sleeps = 0;
  // Checking every "millisecond" without waiting: 2,000 checks at once.
  reader.setClock({nullptr, [&](uint32_t micros) {
                     EXPECT_EQ(micros, RingReader::kParkCheckMicros);
                     ++sleeps;
                   }});
  AddBlockingRing();
  ASSERT_TRUE(reader.start());
  ASSERT_TRUE(ring.put("block"));
  Wake();
  entered.get_future().wait();

  test::captureStderr();
  const bool parkedNow = reader.pause();
  const std::string err = test::capturedStderr();
  EXPECT_FALSE(parkedNow);
  EXPECT_EQ(sleeps, RingReader::kParkChecks);
  EXPECT_EQ(err, "[Orvane-NrtGateway] pause: reader did not park within 2s \u2014 proceeding unparked\n");

  // The request was withdrawn: once the handler returns, the reader goes on
  // draining instead of parking with nobody to resume it.
  release.set_value();
  ASSERT_TRUE(ring.put("after"));
  Wake();
  ASSERT_TRUE(Eventually([&] { return handled.load() == 2; }));
  EXPECT_FALSE(reader.parked());
}

TEST_F(Gateway, PauseWithoutAThreadHasNothingToPark) {
  EXPECT_TRUE(reader.pause());
  reader.resume();
  reader.stop();  // nothing runs: nothing to do
}

// A writer that waits for a pass (a cold switch settling what the old World
// left) finds, when it returns true, everything it wrote before read, with
// no callback to wake the reader; it gets false at once when no pass can
// come, and after its bound when a handler does not return.
TEST_F(Gateway, AwaitPassReturnsOnceWhatTheRingsHeldIsRead) {
  AddBlockingRing();
  EXPECT_FALSE(reader.awaitPass(RingReader::kPassLimitMicros)) << "no thread runs";
  ASSERT_TRUE(reader.start());
  for (int round = 1; round <= 50; ++round) {
    ASSERT_TRUE(ring.put("a"));
    ASSERT_TRUE(ring.put("b"));
    ASSERT_TRUE(reader.awaitPass(RingReader::kPassLimitMicros));
    ASSERT_EQ(handled.load(), 2 * round);
  }

  ASSERT_TRUE(reader.pause());
  EXPECT_FALSE(reader.awaitPass(RingReader::kPassLimitMicros)) << "parked";
  reader.resume();

  ASSERT_TRUE(ring.put("block"));
  Wake();
  entered.get_future().wait();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(reader.awaitPass(50'000)) << "a handler that does not return";
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));
  release.set_value();
  ASSERT_TRUE(reader.awaitPass(RingReader::kPassLimitMicros));
  EXPECT_EQ(handled.load(), 101);
}

TEST_F(Gateway, SlowDrainsAndTheLastMinute) {
  // A fake clock that the custom reader advances as if it took the time.
  std::atomic<uint64_t> now{1'000'000'000};
  std::atomic<uint32_t> nextDrain{0};
  reader.setClock({[&] { return now.load(); }, nullptr});
  std::mutex m;
  std::vector<uint32_t> slow;
  reader.setSlowDrain(RingReader::kSlowDrainMicros, [&](uint32_t micros) {
    std::lock_guard<std::mutex> lock(m);
    slow.push_back(micros);
  });
  std::atomic<int> drains{0};
  reader.addCustomReader([&] {
    now.fetch_add(nextDrain.load());
    drains.fetch_add(1);
  });
  ASSERT_TRUE(reader.start());
  for (const uint32_t d : {249'999u, 250'000u, 10u}) {
    const int before = drains.load();
    nextDrain = d;
    Wake();
    ASSERT_TRUE(Eventually([&] { return drains.load() == before + 1; }));
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return slow.size() == 1;
  }));
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(slow, std::vector<uint32_t>{250'000u});
  }
  EXPECT_EQ(reader.maxDrainMicros(), 250'000u);
  EXPECT_EQ(reader.maxDrainMicrosLast60s(), 250'000u);
  EXPECT_EQ(reader.currentDrainMicros(), 0u);
  // Twelve newer 5-second buckets later the slow drain is forgotten.
  now.fetch_add(60'000'000);
  EXPECT_EQ(reader.maxDrainMicrosLast60s(), 0u);
  EXPECT_EQ(reader.maxDrainMicros(), 250'000u);
}

}  // namespace
}  // namespace orvane
