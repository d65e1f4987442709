// Device changes on real JACK dummy servers: a synth keeps its place while
// the engine moves hot from one server to another and audio resumes; a
// server at another rate takes a cold swap; a server killed under the
// engine leads to a recovery that answers "already in progress" while it
// runs and "cooldown" after it.
#include <gtest/gtest.h>

#include <osc/OscOutboundPacketStream.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boot_support.h"
#include "engine/runtime/engine_world.h"
#include "engine_fixture.h"
#include "support/jack_dummy_server.h"
#include "support/jack_servers_type.h"
#include "support/synthdef_writer.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::Osc;

// Runs during static initialisation, before main and so before either test; the comma operator
// discards what unsetenv returns and leaves true, and the switch test's assertion on it keeps the
// variable in use.
const bool kLoud = (unsetenv("ORVANE_QUIET"), true);

void Send(OrvaneEngine& engine, uint32_t client, const std::string& packet) {
  engine.deliverPacket(reinterpret_cast<const uint8_t*>(packet.data()), static_cast<uint32_t>(packet.size()), client);
}

// Matches by prefix only, since rfind with position 0 can succeed nowhere but at the start. A text
// ending in a number therefore also matches longer numbers: "/synced 1" would accept "/synced 10".
bool Has(const std::vector<test::Delivered>& v, const std::string& text) {
  for (const test::Delivered& d : v)
    if (d.text().rfind(text, 0) == 0) return true;
  return false;
}

// Counts from a fresh reading, so blocks processed before the call prove nothing: with a count of
// 100 on entry it needs 109 or more within five seconds.
bool Advances(OrvaneEngine& engine) {
  const uint32_t before = engine.processCount();
  return test::PumpUntil([&] { return engine.processCount() > before + 8; }, 5s);
}

TEST(JackSwitch, ASynthKeepsPlayingFromOneServerToAnotherAndAnotherRateIsCold) {
  ASSERT_TRUE(kLoud);
  test::JackDummyServer a("orvane_s14_a");
  ASSERT_TRUE(a.ready()) << a.error();
  test::JackDummyServer b("orvane_s14_b");
  ASSERT_TRUE(b.ready()) << b.error();
  test::JackDummyServer c("orvane_s14_c", 44100);
  ASSERT_TRUE(c.ready()) << c.error();
  juce::ScopedJuceInitialiser_GUI juce;

  // Declared before the engine, and so destroyed after it, because the packet callback keeps a
  // reference to this log.
  test::DeliveredLog out;
  OrvaneEngine engine;
  engine.onPacketOut = [&out](const uint8_t* p, uint32_t n) { out.add(test::Decode(p, n)); };
  EngineConfig config = test::BootConfig();
  const std::vector<test::JackServer> servers = {{"jackA", a.name()}, {"jackB", b.name()}, {"jackC", c.name()}};
  // The list is captured by value, so the factory doesn't depend on this local. The explicit
  // unique_ptr to the base class gives the lambda the return type the factory needs.
  config.deviceManagerFactory = [servers] {
    auto manager = std::make_unique<test::FakeDeviceManager>();
    manager->addType(std::make_unique<test::JackServersType>(servers));
    return std::unique_ptr<juce::AudioDeviceManager>(std::move(manager));
  };
  testing::internal::CaptureStderr();
  engine.init(config);
  ASSERT_EQ(engine.audioSourceKind(), AudioSourceKind::RealCallback);
  ASSERT_EQ(engine.getDeviceInfo().name, "jackA");
  engine.egress().subscribeNotify(2);

  // A one-channel pass-through from bus 2 to bus 0; it has no envelope to end it, so it can still
  // be there after the switch.
  test::SynthDefBuilder def("through");
  const int in = def.addUnit("In", test::Rate::Audio, {def.constant(2.f)}, 1);
  def.addUnit("Out", test::Rate::Audio, {def.constant(0.f), test::SynthDefBuilder::output(in)}, 0);
  const std::vector<uint8_t> image = def.bytes(2);
  // The 64 spare bytes cover the OSC framing around the blob: 8 for the padded address, 4 for the
  // type tags, 4 for the blob size and at most 3 of padding, 19 in all.
  std::vector<char> buffer(image.size() + 64);
  ::osc::OutboundPacketStream p(buffer.data(), buffer.size());
  p << ::osc::BeginMessage("/d_recv")
    << ::osc::Blob(image.data(), static_cast<::osc::osc_bundle_element_size_t>(image.size())) << ::osc::EndMessage;
  Send(engine, 2, std::string(p.Data(), p.Size()));
  Send(engine, 2, Osc("/s_new", {std::string("through"), int32_t{1000}, int32_t{0}, int32_t{0}}));
  Send(engine, 2, Osc("/sync", {int32_t{1}}));
  // The switch must not start before the definition and the synth are in, and this answer to the
  // last of the three commands marks that point.
  ASSERT_TRUE(out.waitFor([](const auto& v) { return Has(v, "/synced 1"); }));

  // Taken before the switch so that the pointers can be compared: a hot swap (kind 0) has to keep
  // this very World, or the synth would be lost with it.
  const World* world = engine_world();
  const SwapResult hot = engine.switchDevice("jackB", 0, 0, false, "", SwapOrigin::User);
  ASSERT_TRUE(hot.success) << hot.error;
  EXPECT_EQ(hot.kind, 0);
  EXPECT_EQ(hot.outputDevice, "jackB");
  EXPECT_EQ(engine_world(), world) << "the same World";
  EXPECT_TRUE(Advances(engine)) << "audio resumes on the other server";
  Send(engine, 2, Osc("/n_query", {int32_t{1000}}));
  EXPECT_TRUE(out.waitFor([](const auto& v) { return Has(v, "/n_go 1000") || Has(v, "/n_info 1000"); }))
      << "the synth is still there";

  const SwapResult cold = engine.switchDevice("jackC", 0, 0, false, "", SwapOrigin::User);
  ASSERT_TRUE(cold.success) << cold.error;
  EXPECT_EQ(cold.kind, 1) << "jackC does not offer the current rate";
  EXPECT_EQ(cold.sampleRate, 44100.0);
  EXPECT_EQ(engine.config().sampleRate, 44100);
  EXPECT_TRUE(Advances(engine));
  EXPECT_TRUE(out.waitFor([](const auto& v) { return Has(v, "/orvane/setup 44100 256 2"); }));
  // Neither state change is waited for, so both must already be in the log once the setup message
  // has been seen.
  EXPECT_TRUE(Has(out.items(), "/orvane/statechange restarting rate-change"));
  EXPECT_TRUE(Has(out.items(), "/orvane/statechange running rate-change"));
  engine.shutdown();
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("[device-setup] current rate 48000 not supported by the target device, will use 44100 (cold "
                       "swap)\n"),
            std::string::npos)
      << lines;
}

TEST(JackRecovery, AKilledServerIsRecoveredOnceWithAlreadyInProgressAndCooldownAnswers) {
  // Held by pointer so that the server can be destroyed in the middle of the test, while the
  // engine is still using it.
  auto jack = std::make_unique<test::JackDummyServer>("orvane_s14_kill");
  ASSERT_TRUE(jack->ready()) << jack->error();
  juce::ScopedJuceInitialiser_GUI juce;
  test::TextLog log;
  test::DeliveredLog out;
  OrvaneEngine engine;
  engine.onLog = log.sink();
  engine.onPacketOut = [&out](const uint8_t* p, uint32_t n) { out.add(test::Decode(p, n)); };
  EngineConfig config = test::BootConfig();
  config.audioDriver = "JACK";
  config.watchdogEnabled = true;
  config.watchdogTickMs = 10;
  config.watchdogStallMs = 200;
  testing::internal::CaptureStderr();
  engine.init(config);
  ASSERT_EQ(engine.audioSourceKind(), AudioSourceKind::RealCallback);
  engine.egress().subscribeNotify(3);
  // Audio must be seen running first, so that the stall the watchdog finds comes from the server's
  // end and not from a failed start.
  EXPECT_TRUE(Advances(engine));

  jack.reset();  // the server goes away under the engine
  // The watchdog asks for a recovery, which then waits for this (the
  // message) thread to rebuild the device manager.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Sleeps instead of using PumpUntil on purpose: pumping messages here would let the rebuild run,
  // and the recovery could be over before the "already in progress" answer is checked.
  while (engine.watchdogRecoveryCount() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(engine.watchdogRecoveryCount(), 1u);
  std::string reason;
  EXPECT_FALSE(engine.requestAudioRecovery(&reason));
  EXPECT_EQ(reason, "already in progress");

  // Pumping starts only now, which lets the waiting rebuild go ahead on this thread; the 0ms wait
  // makes each look at the log a poll that doesn't hold the pump up.
  ASSERT_TRUE(test::PumpUntil([&] { return !log.waitFor("[recover] ", 0ms).empty(); }, 15s)) << log.all();
  EXPECT_EQ(log.waitFor("[recover] ").rfind("[recover] device down \u2014 watchdog will retry (err='", 0), 0u)
      << log.all();
  EXPECT_TRUE(out.waitFor([](const auto& v) { return Has(v, "/orvane/devices/reopen.done 0  0.000000 0 "); }));
  // Asked only after the recovery has reported its end, so the refusal now has another reason;
  // just the start is compared, as the rest of the text varies.
  EXPECT_FALSE(engine.requestAudioRecovery(&reason));
  EXPECT_EQ(reason.rfind("cooldown (", 0), 0u) << reason;
  EXPECT_NE(engine.audioSourceKind(), AudioSourceKind::RealCallback);
  engine.shutdown();
  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace orvane
