// Booting the engine for real: the lines a boot prints for each kind of
// configuration, twenty boots and shutdowns in one process that leave no
// segment and no thread behind, a second engine refused on a port whose
// owner still runs, and the piano table taken at the size the piano reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "boot_support.h"
#include "clock/super_clock.h"
#include "engine/host/devices/device_session.h"
#include "engine/runtime/juce_audio_callback.h"
#include "engine/runtime/router.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/published_super_clock.h"
#include "engine/services/sample_loader.h"
#include "fixtures/captured_stderr.h"
#include "fixtures/engine_fixture.h"
#include "fixtures/test_values.h"
#include "ugens/mda_piano/mda_piano_table.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::FakeDeviceSpec;
using test::Osc;

using ::orvane::test::kLoud;

// ---------------------------------------------------------------------------
// The boot lines of each configuration

struct BootCase {
  const char* name;
  // Applied to a fresh test::BootConfig(), so a row sets just the fields it cares about and takes
  // the rest from that base.
  std::function<void(EngineConfig&)> configure;
  std::vector<std::string> lines;   // on stderr, in this order
  std::vector<std::string> absent;  // nowhere on stderr
  // Called between init() and shutdown(), while the engine is still up. Rows that pass {} leave it
  // empty, and the loop tests it first because calling an empty std::function throws.
  std::function<void(OrvaneEngine&, test::TextLog&)> check;
};

// Returns a factory, not a manager, to go into EngineConfig::deviceManagerFactory. The list is
// taken by value and moved onward, so kTwoOutputs can serve several rows without being used up.
std::function<std::unique_ptr<juce::AudioDeviceManager>()> Devices(std::vector<FakeDeviceSpec> devices,
                                                                   const std::string& type = "Ticking") {
  return test::TickingFactory(type, std::move(devices), nullptr);
}

// A ticking "DirectSound" type beside a fake "ASIO" type that never calls
// back (boot must not open it).
std::unique_ptr<juce::AudioDeviceManager> DirectSoundAndAsio() {
  auto manager = std::make_unique<test::FakeDeviceManager>();
  // DirectSound is added before ASIO, and the rows that list the drivers expect "[DirectSound]
  // [ASIO]" in that order. Its one device is the 'Speakers' the rows expect when the platform
  // default is kept.
  manager->addType(std::make_unique<test::TickingDeviceType>(
      "DirectSound", std::vector<FakeDeviceSpec>{{"Speakers", 2, 0}}, std::make_shared<test::TickingControl>()));
  manager->addFake("ASIO", {{"ASIO4ALL", 2, 2}}, {{"ASIO4ALL", 2, 2}}, std::make_shared<test::FakeTypeStats>(), true);
  return manager;
}

// The order matters: the row whose words match nothing expects the first entry, 'Speakers', as the
// system default. The second has a two-word label, which lets a row ask for it with the words
// swapped.
const std::vector<FakeDeviceSpec> kTwoOutputs = {{"Speakers", 2, 0}, {"USB Headphones", 2, 0}};

TEST(BootLines, EachConfigurationPrintsItsLines) {
  // The rows compare printed text, so the test ends here unless kLoud holds.
  ASSERT_TRUE(kLoud);
  const std::vector<BootCase> cases = {
      {"manual pump without a segment: the block size, the plane warning, no source",
       [](EngineConfig& c) {
         // With both flags set the manual pump wins over the headless driver: the row expects no
         // audio source, and the engine still reaches the running state.
         c.headless = c.manualPump = true;
         c.blockSize = 64;
         // Command support needs the shared segment, which goes with a UDP port. Here the port is
         // 0, so the request costs a warning and the boot goes on.
         c.shmCommands = true;
       },
       {"[orvane] state: stopped -> booting (init)\n", "[orvane] brellan block size = 64 samples\n",
        "[orvane] WARNING: shmCommands requested but there is no SHM segment (udpPort == 0) \u2014 command plane "
        "disabled\n",
        "[orvane] manual audio pump \u2014 no audio source started; caller drives process_audio()\n",
        "[orvane] state: booting -> running (boot)\n"},
       {"Available drivers", "audio callbacks", "[device-setup]"},
       [](OrvaneEngine& e, test::TextLog&) { EXPECT_EQ(e.audioSourceKind(), AudioSourceKind::None); }},
      {"headless: block 128 when -Z leaves the device buffer open; the driver's first block",
       [](EngineConfig& c) { c.headless = true; },
       {"[orvane] brellan block size = 128 samples\n", "[orvane] audio callbacks started (",
        "[orvane] state: booting -> running (boot)\n"},
       {"attaching", "WARNING"},
       [](OrvaneEngine& e, test::TextLog&) { EXPECT_EQ(e.audioSourceKind(), AudioSourceKind::Headless); }},
      {"headless with -Z 64: the block follows it",
       [](EngineConfig& c) {
         c.headless = true;
         // The row above leaves this unset and gets 128. Here 64 passes straight through to the
         // engine's block size.
         c.hwBufferSize = 64;
       },
       {"[orvane] brellan block size = 64 samples\n"},
       {},
       {}},
      {"a tempo that is no number is refused",
       [](EngineConfig& c) {
         c.headless = c.manualPump = true;
         // A NaN compares unequal to everything, itself included, so the check against exactly
         // 120.0 would also catch a NaN that slipped through to the clock.
         c.defaultBpm = std::numeric_limits<double>::quiet_NaN();
       },
       {"[orvane] WARNING: default tempo nan is not a finite number \u2014 keeping 120 bpm\n"},
       {},
       [](OrvaneEngine& e, test::TextLog&) { EXPECT_EQ(e.clock().tempo(), 120.0); }},
      {"-H words in any order pick their device and pin it",
       [](EngineConfig& c) {
         c.deviceManagerFactory = Devices(kTwoOutputs);
         // Both words occur in "USB Headphones", in the other order and in other case, and neither
         // occurs in "Speakers", so exactly one device fits.
         c.outputDevice = "headphones usb";
       },
       {"  Available drivers: [Ticking]\n", "  -H 'headphones usb' -> Ticking : USB Headphones\n",
        "[orvane] brellan block size = 128 samples\n", "[orvane] attaching audio callback to device 'USB Headphones'\n",
        "[orvane] audio callback attached \u2014 waiting for first tick\n", "[orvane] audio callbacks started (",
        "[orvane] state: booting -> running (boot)\n"},
       {"WARNING", "no audio device"},
       [](OrvaneEngine& e, test::TextLog&) {
         // The pin holds the device's own label, not the words that were asked for.
         EXPECT_EQ(e.devices().pinnedDevice(), "USB Headphones");
         EXPECT_EQ(e.audioSourceKind(), AudioSourceKind::RealCallback);
         // The device buffer and the engine's block are separate figures: the device runs at 256
         // while the boot line reports blocks of 128, so one buffer spans two blocks.
         EXPECT_EQ(e.devices().liveSettings().bufferSize, 256);
         EXPECT_EQ(e.devices().liveSettings().numOutputs, 2);
       }},
      {"-H words that match nothing list every label and open the default",
       [](EngineConfig& c) {
         c.deviceManagerFactory = Devices(kTwoOutputs);
         // Neither word occurs in a label. The fallback opens 'Speakers' but must not pin it, so
         // pinnedDevice() stays empty, unlike in the row above.
         c.outputDevice = "studio monitor";
       },
       {"[device-setup] WARNING: requested output device 'studio monitor' not found. Falling back to system default. "
        "Available outputs:\n",
        "    Ticking : Speakers\n", "    Ticking : USB Headphones\n",
        "[orvane] attaching audio callback to device 'Speakers'\n"},
       {},
       [](OrvaneEngine& e, test::TextLog&) { EXPECT_EQ(e.devices().pinnedDevice(), ""); }},
      {"-z wins over the device buffer",
       [](EngineConfig& c) {
         c.deviceManagerFactory = Devices(kTwoOutputs);
         // The same two devices give a block of 128 when this is left open, so the 32 in the boot
         // line can come from this setting alone.
         c.blockSize = 32;
       },
       {"[orvane] brellan block size = 32 samples\n"},
       {},
       [](OrvaneEngine& e, test::TextLog&) { EXPECT_EQ(e.audioCallback().blockSize(), 32); }},
      {"ASIO without a device is refused and the default driver opens",
       [](EngineConfig& c) {
         c.deviceManagerFactory = DirectSoundAndAsio;
         // No outputDevice goes with the driver name, and that is what gets it refused. The ASIO
         // type does list a device, yet the boot must settle on 'Speakers' and never print a "boot
         // driver" line.
         c.audioDriver = "ASIO";
       },
       {"  Available drivers: [DirectSound] [ASIO]\n",
        "[device-setup] requested audio driver 'ASIO' has no default device and probing one can hang \u2014 keeping "
        "the platform default until a device is specified\n",
        "[orvane] attaching audio callback to device 'Speakers'\n"},
       {"boot driver"},
       {}},
      {"a driver named in another case is found",
       [](EngineConfig& c) {
         c.deviceManagerFactory = DirectSoundAndAsio;
         // The boot line is expected to show the type's own spelling, 'DirectSound', rather than
         // the spelling in the config.
         c.audioDriver = "directsound";
       },
       {"[device-setup] boot driver: 'DirectSound'\n", "[orvane] attaching audio callback to device 'Speakers'\n"},
       {"is not available"},
       {}},
      {"an unknown driver lists the drivers there are",
       [](EngineConfig& c) {
         c.deviceManagerFactory = DirectSoundAndAsio;
         // Neither type in the manager has this name. An unknown driver is a warning and not a
         // failed boot.
         c.audioDriver = "WASAPI";
       },
       {"[device-setup] requested audio driver 'WASAPI' is not available \u2014 keeping the platform default. "
        "Available drivers: [DirectSound] [ASIO]\n"},
       {},
       {}},
      {"a rate the device does not offer keeps the device's",
       [](EngineConfig& c) {
         // The list of rates holds 48000 alone, so the 44100 asked for below cannot be met. The
         // live settings must then report the device's rate, not the requested one.
         c.deviceManagerFactory = Devices({{"Speakers", 2, 0, {48000.0}, {256, 512}}});
         c.sampleRate = 44100;
       },
       {"[device-setup] requested sr 44100 not supported, keeping 48000\n"},
       {},
       [](OrvaneEngine& e, test::TextLog&) { EXPECT_EQ(e.devices().liveSettings().sampleRate, 48000); }},
      {"no device at all: the warning, an idle engine, no source",
       [](EngineConfig& c) { c.deviceManagerFactory = Devices({}); },
       {"  Available drivers: [Ticking]\n", "[orvane] warning: no audio device available\n",
        "[orvane] state: booting -> running (boot)\n"},
       {"attaching"},
       [](OrvaneEngine& e, test::TextLog& log) {
         // Nothing renders, so nothing wakes the gateway: the line waits in
         // the notify ring until a wake.
         e.wakeGateway();
         // An empty string from waitFor means the line did not come, and the whole log is then
         // printed with the failure.
         EXPECT_NE(log.waitFor("[orvane] no audio device available \u2014 engine is idle and will recover when one "
                               "appears"),
                   "")
             << log.all();
         EXPECT_EQ(e.audioSourceKind(), AudioSourceKind::None);
         EXPECT_EQ(e.devices().liveSettings().numOutputs, 2) << "negative counts become 2 outputs and no input";
         EXPECT_EQ(e.devices().liveSettings().numInputs, 0);
       }},
  };

  // Declared outside the loop so that JUCE is up before the first engine boots and is torn down
  // after the last one is destroyed.
  juce::ScopedJuceInitialiser_GUI juce;
  for (const BootCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The log sits outside the inner block because the engine holds its sink in onLog. It has to
    // outlive the engine, which may still log while it shuts down.
    test::TextLog log;
    std::string lines;
    {
      OrvaneEngine engine;
      engine.onLog = log.sink();
      EngineConfig config = test::BootConfig();
      c.configure(config);
      // Capture starts before init() and ends after shutdown(), so the text covers the whole life
      // of the boot. A string listed as absent must therefore not turn up during the shutdown
      // either.
      test::captureStderr();
      engine.init(config);
      if (c.check) c.check(engine, log);
      engine.shutdown();
      lines = test::capturedStderr();
    }
    // Some entries are just the start of a line, such as "[orvane] audio callbacks started (", and
    // leave the rest of that line open.
    test::ExpectInOrder(lines, c.lines);
    // This searches the whole capture for a substring, so a bare word such as "WARNING" rules out
    // every warning and not one particular message.
    for (const std::string& a : c.absent) EXPECT_EQ(lines.find(a), std::string::npos) << a << "\nin:\n" << lines;
  }
}

// ---------------------------------------------------------------------------
// Twenty boots in one process

// Each boot renders on its own driver, answers a client, and leaves nothing
// behind: no segment, no thread, no memory (the sanitizer build checks the
// last at exit).
TEST(HeadlessBoot, TwentyBootsAndShutdownsLeaveNoSegmentAndNoThread) {
  juce::ScopedJuceInitialiser_GUI juce;
  // Taken once JUCE is up, so that threads JUCE may have started belong to the baseline. The final
  // count is compared while JUCE is still alive for the same reason.
  const size_t threadsBefore = test::ThreadCount();
  // All twenty rounds share this port, so a segment left by one round would be in the way of the
  // next. The other tests that need a port pass a different number to UniquePort.
  const int port = test::UniquePort(0);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Declared before the engine, which writes to it through the reference captured in
    // onPacketOut, so it is destroyed after the engine.
    test::DeliveredLog out;
    {
      OrvaneEngine engine;
      engine.onPacketOut = [&out](const uint8_t* p, uint32_t n) { out.add(test::Decode(p, n)); };
      EngineConfig config = test::BootConfig();
      config.headless = true;
      config.udpPort = port;
      test::captureStderr();
      engine.init(config);
      ASSERT_TRUE(engine.initialised());
      ASSERT_EQ(engine.audioSourceKind(), AudioSourceKind::Headless);
      // An ASSERT and not an EXPECT, because the next line dereferences the segment.
      ASSERT_NE(engine.sharedSegment(), nullptr);
      EXPECT_EQ(engine.sharedSegment()->header()->magic, kSharedSegmentMagic);
      EXPECT_TRUE(test::SegmentExists(port));

      const std::string status = Osc("/status");
      engine.deliverPacket(reinterpret_cast<const uint8_t*>(status.data()), static_cast<uint32_t>(status.size()), 3);
      // The reply is produced by the running engine in its own time, so the test waits for it
      // instead of looking once. Other packets may arrive first, hence the search through the
      // whole list.
      EXPECT_TRUE(out.waitFor([](const std::vector<test::Delivered>& v) {
        for (const auto& d : v)
          if (d.address == "/status.reply") return true;
        return false;
      }));
      engine.shutdown();
      test::capturedStderr();
      // The engine object still exists here, so it is shutdown() and not the destructor that has
      // to remove the segment.
      EXPECT_FALSE(test::SegmentExists(port));
      EXPECT_FALSE(engine_initialised());
    }
    // These process-wide pointers would dangle if they still pointed into the engine just
    // destroyed. The next round also needs the places free to publish its own.
    EXPECT_EQ(gPublishedSuperClock.load(), nullptr);
    EXPECT_EQ(engine_rt_route_table(), nullptr);
    EXPECT_EQ(SampleLoader::instance(), nullptr);
  }
  EXPECT_EQ(test::ThreadCountOnceJoined(threadsBefore), threadsBefore);
}

// A boot that fails at its very end, with its segment taken and its gateway,
// loader and headless driver running, throws the check's text and has
// taken all of them down when the exception arrives.
TEST(HeadlessBoot, ABootThatFailsLateLeavesNoSegmentAndNoThread) {
  juce::ScopedJuceInitialiser_GUI juce;
  const size_t threadsBefore = test::ThreadCount();
  const int port = test::UniquePort(2);
  {
    OrvaneEngine engine;
    // The clock's own threads start with the engine object.
    const size_t threadsUnbooted = test::ThreadCount();
    bool segmentSeen = false;
    // Returning a text fails the boot, and init() throws that text. The hook also notes whether
    // the segment exists at that moment, which shows that its absence later is the result of
    // cleaning up and not of never having been created.
    engine.onBootCheck = [&] {
      segmentSeen = test::SegmentExists(port);
      return std::string("device check failed");
    };
    EngineConfig config = test::BootConfig();
    config.headless = true;
    config.udpPort = port;
    config.watchdogEnabled = true;
    test::captureStderr();
    try {
      engine.init(config);
      ADD_FAILURE() << "the boot check did not fail the boot";
    } catch (const std::runtime_error& e) {
      // The comparison is exact: the check's text must arrive with nothing added before or after
      // it.
      EXPECT_STREQ(e.what(), "device check failed");
    }
    // This test never calls shutdown(). The checks that follow run straight after the exception,
    // so init() itself has to undo what it started.
    const std::string lines = test::capturedStderr();
    EXPECT_TRUE(segmentSeen);
    EXPECT_NE(lines.find("[orvane] audio callbacks started ("), std::string::npos) << lines;
    EXPECT_FALSE(test::SegmentExists(port));
    EXPECT_FALSE(engine_initialised());
    EXPECT_EQ(engine.audioSourceKind(), AudioSourceKind::None);
    // Gateway, loader, headless driver and watchdog all joined (the clock's
    // session worker too) before the engine itself is destroyed.
    EXPECT_LE(test::ThreadCountOnceJoined(threadsUnbooted), threadsUnbooted);
    // A failed boot does not go back to the stopped state; it stays at Booting, as the refused
    // engine in the next test does too.
    EXPECT_EQ(engine.state(), EngineState::Booting);
  }
  EXPECT_EQ(test::ThreadCountOnceJoined(threadsBefore), threadsBefore);
}

// ---------------------------------------------------------------------------
// A second engine on a port whose owner runs

TEST(SecondEngine, OnTheSamePortIsRefusedWhileTheFirstStillAnswers) {
  juce::ScopedJuceInitialiser_GUI juce;
  const int port = test::UniquePort(1);
  test::DeliveredLog out;
  OrvaneEngine first;
  first.onPacketOut = [&out](const uint8_t* p, uint32_t n) { out.add(test::Decode(p, n)); };
  EngineConfig config = test::BootConfig();
  config.headless = true;
  config.udpPort = port;
  test::captureStderr();
  first.init(config);
  ASSERT_TRUE(first.initialised());
  // Client 5 subscribes before the second engine tries to boot, so the later hasSubscribers check
  // can show that the refusal did not drop it.
  first.egress().subscribe(Topic::Notify, 5);
  // Takes the list as an argument so that it can run inside waitFor, which hands its predicate the
  // list. Adding the comparison counts a match as 1 and anything else as 0.
  auto countReplies = [](const std::vector<test::Delivered>& v) {
    size_t n = 0;
    for (const test::Delivered& d : v) n += d.address == "/status.reply";
    return n;
  };
  auto statusReplies = [&] { return countReplies(out.items()); };
  auto askStatus = [&first](uint32_t client) {
    const std::string status = Osc("/status");
    first.deliverPacket(reinterpret_cast<const uint8_t*>(status.data()), static_cast<uint32_t>(status.size()), client);
  };
  askStatus(7);
  ASSERT_TRUE(out.waitFor([&](const auto& v) { return countReplies(v) == 1; }));
  // Kept from before the second attempt, to be compared with the header afterwards. A second
  // engine that set up the segment anew could disturb it.
  const uint32_t magic = first.sharedSegment()->header()->magic;
  ASSERT_EQ(magic, kSharedSegmentMagic);

  {
    OrvaneEngine second;
    // A command already in the first engine's IN ring when the second tries.
    askStatus(8);
    EngineConfig other = config;
    // A path that cannot be opened serves as a marker: an engine that got as far as loading the
    // piano table would print "[piano] could not open wavetable", and the test later checks that
    // no such line appeared.
    other.pianoWavetablePath = "/nonexistent/piano.raw";
    try {
      second.init(other);
      ADD_FAILURE() << "a second engine booted on a port whose owner runs";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("another server is running on UDP port " + std::to_string(port)), std::string::npos) << text;
      EXPECT_NE(text.find("in use by another running server"), std::string::npos) << text;
    }
    EXPECT_EQ(second.state(), EngineState::Booting);
    EXPECT_FALSE(second.initialised());
    // Both shutdown() and the destructor run on the refused engine before the first one is
    // examined, so neither may withdraw anything the first engine owns.
    second.shutdown();
  }  // and destroyed

  // The first engine's segment, rings, process-wide publications and
  // clients are as they were.
  EXPECT_TRUE(test::SegmentExists(port));
  EXPECT_EQ(first.sharedSegment()->header()->magic, magic);
  EXPECT_TRUE(first.initialised());
  // Compared by address, not just against null: the published clock and routes must be those of
  // the first engine.
  EXPECT_EQ(gPublishedSuperClock.load(), &first.clock());
  EXPECT_EQ(engine_rt_route_table(), &first.realTimeRoutes());
  EXPECT_TRUE(engine_gateway_running());
  EXPECT_TRUE(first.egress().hasSubscribers(Topic::Notify));
  EXPECT_TRUE(first.gateway().running());
  askStatus(9);
  // Clients 7, 8 and 9 asked once each, so three replies are due. If the refused boot had cleared
  // the IN ring, client 8's request could be lost and the count would stop at 2.
  EXPECT_TRUE(out.waitFor([&](const auto& v) { return countReplies(v) == 3; })) << statusReplies();
  const std::string lines = test::capturedStderr();
  EXPECT_EQ(lines.find("[piano] could not open wavetable"), std::string::npos) << "refused before it loaded anything";

  first.shutdown();
  EXPECT_FALSE(test::SegmentExists(port));
}

// A clock another engine published before this one booted stays the
// published one: the boot says so and does not take it over, and the
// shutdown, which withdraws only its own clock, leaves it in place.
TEST(SecondEngine, LeavesTheClockPublishedBeforeItInPlace) {
  ASSERT_TRUE(kLoud);
  juce::ScopedJuceInitialiser_GUI juce;
  SuperClock first;
  first.stopSessionWorker();
  // A bare clock is enough to play the earlier engine. The publish has to succeed, or the boot
  // below would find the place free and print no warning.
  ASSERT_TRUE(SuperClock_Publish(&first));
  {
    OrvaneEngine second;
    EngineConfig config = test::BootConfig();
    config.headless = config.manualPump = true;
    test::captureStderr();
    second.init(config);
    // Finding the place taken is not an error: the engine boots fully and just leaves its own
    // clock unpublished.
    EXPECT_TRUE(second.initialised());
    EXPECT_EQ(gPublishedSuperClock.load(), &first);
    second.shutdown();
    const std::string lines = test::capturedStderr();
    EXPECT_NE(lines.find("[orvane] WARNING: another OrvaneEngine has already published a SuperClock; multi-engine "
                         "native is not supported. /superclock_get keeps reflecting that engine.\n"),
              std::string::npos)
        << lines;
  }
  EXPECT_EQ(gPublishedSuperClock.load(), &first);
  // The clock lives on this test's stack, so it must be withdrawn before it goes out of scope.
  // Otherwise the global pointer would dangle and later boots in this process would find the place
  // taken.
  SuperClock_Unpublish(&first);
}

// ---------------------------------------------------------------------------
// The piano table

class PianoTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    mDir = std::filesystem::temp_directory_path() / ("orvane_piano_" + std::to_string(::getpid()));
    std::filesystem::create_directories(mDir);
  }
  void TearDown() override {
    // The overload with an error code does not throw on a file system error, so a folder that
    // cannot be removed does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(mDir, ignored);
  }
  std::string write(const std::string& name, size_t bytes) {
    const std::filesystem::path path = mDir / name;
    std::ofstream f(path, std::ios::binary);
    // Byte i belongs to sample i / 2, low byte first. Sample 1 is 7919, or 0x1EEF, so byte 2 is
    // 0xEF and byte 3 is 0x1E. The size is in bytes, so an odd one ends in the middle of a sample:
    // 3 bytes stop after that 0xEF.
    for (size_t i = 0; i < bytes; ++i) f.put(static_cast<char>(Sample(i / 2) >> ((i % 2) * 8)));
    // The stream is closed as the function returns, so the file is complete on disk before an
    // engine opens it.
    return path.string();
  }
  // The multiplier is odd, so the values repeat only after 65536 samples, and a shifted or
  // byte-swapped read shows up. Both signs occur: sample 5 is 39595, which becomes -25941 as
  // int16_t.
  static int16_t Sample(size_t i) { return static_cast<int16_t>((i * 7919u) & 0xFFFFu); }
  std::filesystem::path mDir;
};

TEST_F(PianoTable, TakenAtTheSizeThePianoReadsAndRefusedOneSampleShort) {
  ASSERT_TRUE(kLoud);
  const size_t exact = kMdaPianoMinTableSamples;
  struct Case {
    const char* name;
    std::string path;
    std::string line;
    size_t samples;  // kept by the engine and the piano; 0 = none
  };
  const std::string full = write("full.raw", exact * 2);
  // Two bytes below the limit, so the size is still even and the file is refused for its length
  // alone. The 3-byte file below is both odd and far too short.
  const std::string shortByOne = write("short.raw", (exact - 1) * 2);
  const std::string odd = write("odd.raw", 3);
  const std::string empty = write("empty.raw", 0);
  const std::string missing = (mDir / "missing.raw").string();
  const std::vector<Case> cases = {
      {"exact size", full, "[piano] wavetable loaded: " + std::to_string(exact) + " samples\n", exact},
      {"one sample short", shortByOne,
       "[piano] bad wavetable size (" + std::to_string((exact - 1) * 2) + " bytes): " + shortByOne + "\n", 0},
      {"odd size", odd, "[piano] bad wavetable size (3 bytes): " + odd + "\n", 0},
      {"empty file", empty, "[piano] bad wavetable size (0 bytes): " + empty + "\n", 0},
      {"missing file", missing, "[piano] could not open wavetable: " + missing + "\n", 0},
      {"a folder", mDir.string(), "[piano] could not open wavetable: " + mDir.string() + "\n", 0},
  };
  juce::ScopedJuceInitialiser_GUI juce;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvaneEngine engine;
    EngineConfig config = test::BootConfig();
    config.headless = config.manualPump = true;
    config.pianoWavetablePath = c.path;
    test::captureStderr();
    engine.init(config);
    // Has to hold before the test goes on, because the lines below index the table by this count.
    ASSERT_EQ(engine.pianoTable().size(), c.samples);
    const MdaPianoSampleTable table = MdaPiano_SampleTable();
    EXPECT_EQ(table.count, c.samples);
    if (c.samples) {
      // The same address, not merely equal contents: the piano reads the engine's own storage.
      // That is why shutdown has to clear the pointer, which the last check of the loop confirms.
      EXPECT_EQ(table.samples, engine.pianoTable().data());
      EXPECT_EQ(table.samples[0], Sample(0));
      // The last sample is the one a short read or a wrong offset would spoil, even if the first
      // came out right.
      EXPECT_EQ(table.samples[c.samples - 1], Sample(c.samples - 1)) << "little-endian samples, all of them";
    } else {
      EXPECT_EQ(table.samples, nullptr);
    }
    engine.init(config);  // booted: nothing is loaded again
    engine.shutdown();
    const std::string lines = test::capturedStderr();
    EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    // First and last position agree when the text occurs exactly once, but also when it is missing
    // and both are npos. The check above rules out the second case.
    EXPECT_EQ(lines.find("[piano]"), lines.rfind("[piano]")) << "one piano line\n" << lines;
    EXPECT_EQ(MdaPiano_SampleTable().samples, nullptr) << "the piano lets go of the engine's samples";
  }
}

}  // namespace
}  // namespace orvane
