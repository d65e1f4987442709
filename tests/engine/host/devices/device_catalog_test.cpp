// Device listing and device information over fake device types named like
// the Windows drivers (so the ASIO rules run), and over a real JACK dummy
// server: entries and their channel defaults, hidden ASIO drivers, the open
// device never probed, the caches, the open device's information, and the
// machine-readable lines.
#include <gtest/gtest.h>

#include <juce_audio_devices/juce_audio_devices.h>

#include <map>

#include "engine/host/devices/device_catalog.h"
#include "engine/host/devices/device_classification.h"
#include "fixtures/captured_stderr.h"
#include "fixtures/fake_audio_devices.h"
#include "fixtures/jack_dummy_server.h"

namespace orvane {
namespace {

using test::FakeDeviceManager;
using test::FakeDeviceSpec;
using test::FakeTypeStats;

// Hides the drivers it is given, as if their libraries were 32-bit.
class HidingRegistry : public platform::AsioDriverRegistry {
 public:
  explicit HidingRegistry(std::vector<std::string> hidden) : mHidden(std::move(hidden)) {}
  std::vector<platform::AsioDriverRegistration> registeredDrivers() override {
    std::vector<platform::AsioDriverRegistration> r;
    // One string fills both leading fields and the path, so a driver named X points at
    // C:/asio/X.dll. No such library has to exist, because probeLibrary() doesn't look at the path
    // it gets.
    for (const auto& name : mHidden) r.push_back({name, name, "C:/asio/" + name + ".dll"});
    return r;
  }
  // Gives the same answer for whatever it is asked, so the list passed to the constructor alone
  // decides which drivers count as foreign.
  platform::LibraryProbe probeLibrary(const std::string&) override {
    return platform::LibraryProbe::ForeignArchitecture;
  }

 private:
  std::vector<std::string> mHidden;
};

// The part of a DeviceEntry that the listing tests compare. Sample rates are reduced to a count,
// which is enough to tell a probed entry (2 in these fakes) from an unprobed one (0). The
// defaulted equality compares field by field, so a new field is checked in every expectation.
struct EntryView {
  std::string name, driver;
  int outputs, inputs;
  size_t rates;
  bool hasOutputs, hasInputs;
  bool operator==(const EntryView&) const = default;
};
// GoogleTest finds this through the namespace of EntryView and uses it for failure messages;
// without it a mismatch would print as raw bytes. The two flags come out as adjacent digits:
// Speakers prints as "Speakers|DirectSound|2|0|rates 2|10".
std::ostream& operator<<(std::ostream& os, const EntryView& e) {
  return os << e.name << "|" << e.driver << "|" << e.outputs << "|" << e.inputs << "|rates " << e.rates << "|"
            << e.hasOutputs << e.hasInputs;
}
// Keeps the order of the entries, so comparing two views also checks the order of the listing.
std::vector<EntryView> view(const std::vector<DeviceEntry>& entries) {
  std::vector<EntryView> v;
  for (const auto& e : entries)
    v.push_back({e.name, e.driver, e.numOutputs, e.numInputs, e.sampleRates.size(), e.hasOutputs, e.hasInputs});
  return v;
}

// GoogleTest builds a new fixture for each test, so counters, manager and catalog start fresh and
// no test sees another's cached listing.
class DeviceCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A Windows-like set: separate DirectSound outputs and inputs, one ASIO
    // device per driver (one of them 32-bit and hidden), and a type without
    // devices.
    manager.addFake("DirectSound", {{"Speakers", 2, 0}, {"Headset", 2, 0}}, {{"Headset", 0, 1}, {"Mic", 0, 2}},
                    directSound);
    // The same names and channel counts stand in both lists because an ASIO device serves both
    // directions. A listing must still show such a device once.
    manager.addFake("ASIO", {{"Focusrite USB ASIO", 8, 8}, {"Old 32-bit Driver", 2, 2}},
                    {{"Focusrite USB ASIO", 8, 8}, {"Old 32-bit Driver", 2, 2}}, asio, true);
    // A type with no devices at all, which listDriverTypes() is expected to leave out.
    manager.addFake("Empty", {}, {}, empty);
  }

  // Members are destroyed in reverse order, so declaring this first keeps JUCE initialised until
  // the manager and the catalog are gone.
  juce::ScopedJuceInitialiser_GUI juce;
  // Shared with the fake types, so a test can read the scan and creation counters while the
  // manager is using them.
  std::shared_ptr<FakeTypeStats> directSound = std::make_shared<FakeTypeStats>();
  std::shared_ptr<FakeTypeStats> asio = std::make_shared<FakeTypeStats>();
  std::shared_ptr<FakeTypeStats> empty = std::make_shared<FakeTypeStats>();
  FakeDeviceManager manager;
  std::recursive_mutex deviceMutex;
  HidingRegistry registry{{"Old 32-bit Driver"}};
  // Declared last because its constructor takes the mutex and the registry, which must already
  // exist.
  DeviceCatalog catalog{deviceMutex, registry};
};

TEST_F(DeviceCatalogTest, ListsEveryDeviceOfEveryDriverAndTheMachineLines) {
  // Starts before the listing because the line about the hidden driver is written while devices
  // are being listed.
  test::captureStderr();
  const auto entries = catalog.listDevices(&manager, true);
  // Order counts here: drivers in the order they were added, and within DirectSound the outputs
  // first, then devices found only as inputs. Headset stands in both lists but gets one entry,
  // with 2 outputs from the first list and 1 input from the second.
  EXPECT_EQ(view(entries), (std::vector<EntryView>{
                               // output only: probed inputs stay 0
                               {"Speakers", "DirectSound", 2, 0, 2, true, false},
                               // output, then completed by the input pass
                               {"Headset", "DirectSound", 2, 1, 2, true, true},
                               // input only: outputs as probed (0)
                               {"Mic", "DirectSound", 0, 2, 2, false, true},
                               {"Focusrite USB ASIO", "ASIO", 8, 8, 2, true, true},
                           }));
  // The hidden driver was announced (once per process).
  EXPECT_NE(test::capturedStderr().find("[asio] hiding 'Old 32-bit Driver'"), std::string::npos);
  // Uses count() because operator[] would insert the name it looks up.
  EXPECT_EQ(asio->created.count("Old 32-bit Driver"), 0u);  // never probed

  test::captureStderr();
  EXPECT_TRUE(catalog.printDeviceListMachine(&manager, 128, ""));
  // Nothing is open, so the current line has empty names and zeros, and the empty mode string is
  // printed as "system". The fakes yield no transport code, hence the "?" in the last field.
  EXPECT_EQ(test::capturedStderr(),
            "[audio-devices-start]\n"
            "[audio-device-entry] Speakers|DirectSound|2|0|?\n"
            "[audio-device-entry] Headset|DirectSound|2|1|?\n"
            "[audio-device-entry] Mic|DirectSound|0|2|?\n"
            "[audio-device-entry] Focusrite USB ASIO|ASIO|8|8|?\n"
            "[audio-device-current] ||0|0|0|0\n"
            "[audio-device-mode] system\n"
            "[audio-devices-end]\n");
}

TEST_F(DeviceCatalogTest, CachesServeListingsUntilARescan) {
  test::captureStderr();
  // Right after boot the cache is empty: a full listing, without rescanning.
  (void)manager.getAvailableDeviceTypes();  // the device layer scans once on first use
  // Read after the device layer's own first scan, so that scan isn't blamed on the listing below.
  const int scans = directSound->scans;
  const auto first = catalog.listDevices(&manager, false);
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(directSound->scans, scans);
  // The exact number of creations per probe is left open; the checks only need it to stay the same
  // or to grow.
  const int probes = directSound->created["Speakers"];
  EXPECT_GT(probes, 0);

  // Served from the cache: no probe, no scan.
  EXPECT_EQ(view(catalog.listDevices(&manager, false)), view(first));
  EXPECT_EQ(directSound->created["Speakers"], probes);
  // A rescan scans every type and probes again.
  (void)catalog.listDevices(&manager, true);
  EXPECT_EQ(directSound->scans, scans + 1);
  // The DirectSound baseline also fits ASIO, since up to here both types have been scanned equally
  // often.
  EXPECT_EQ(asio->scans, scans + 1);
  EXPECT_GT(directSound->created["Speakers"], probes);

  // Drivers that offer a device; a second call within 3 s does not rescan.
  const int before = directSound->scans;
  // The first call does rescan, although listDevices() has just done so: the two calls together
  // must add exactly one scan. A rescan through listDevices() therefore doesn't count towards the
  // 3 s.
  EXPECT_EQ(catalog.listDriverTypes(&manager), (std::vector<std::string>{"DirectSound", "ASIO"}));
  EXPECT_EQ(catalog.listDriverTypes(&manager), (std::vector<std::string>{"DirectSound", "ASIO"}));
  EXPECT_EQ(directSound->scans, before + 1);
  // Ends the capture begun at the top of the test; the text is dropped.
  test::capturedStderr();
}

TEST_F(DeviceCatalogTest, AsioWithOnlyHiddenDriversIsNoDriver) {
  // The fake ASIO type still offers both devices, so ASIO can only drop out of the results because
  // each of its drivers is hidden.
  HidingRegistry hideAll{{"Old 32-bit Driver", "Focusrite USB ASIO"}};
  DeviceCatalog hiding(deviceMutex, hideAll);
  test::captureStderr();
  EXPECT_EQ(hiding.listDriverTypes(&manager), (std::vector<std::string>{"DirectSound"}));
  for (const auto& e : hiding.listDevices(&manager, true)) EXPECT_NE(e.driver, "ASIO") << e.name;
  test::capturedStderr();
}

// This machine's own registry lists no ASIO driver, so a catalog that uses
// it (the default) hides no ASIO device, not even the one the fake registry
// above calls foreign.
TEST_F(DeviceCatalogTest, TheMachinesOwnRegistryHidesNoAsioDevice) {
  // Without a registry argument the catalog uses the machine's own.
  DeviceCatalog own(deviceMutex);
  test::captureStderr();
  EXPECT_EQ(own.listDriverTypes(&manager), (std::vector<std::string>{"DirectSound", "ASIO"}));
  std::vector<std::string> asioDevices;
  for (const auto& e : own.listDevices(&manager, true))
    if (e.driver == "ASIO") asioDevices.push_back(e.name);
  EXPECT_EQ(asioDevices, (std::vector<std::string>{"Focusrite USB ASIO", "Old 32-bit Driver"}));
  EXPECT_EQ(test::capturedStderr().find("[asio] hiding"), std::string::npos);
}

TEST_F(DeviceCatalogTest, OpenDeviceIsNotProbedAndDescribesItself) {
  // The last two arguments are input channels, then output channels. An empty string means the
  // device opened; anything else is the error text, and the rest of the test would be pointless.
  ASSERT_EQ(manager.open("DirectSound", "Headset", "Mic", 48000.0, 512, 2, 2), "");
  // Taken after open(), so creations caused by opening aren't counted against the listing.
  const int headsetProbes = directSound->created["Headset"];
  const auto entries = catalog.listDevices(&manager, true);
  EXPECT_EQ(directSound->created["Headset"], headsetProbes);  // the open device is never probed
  // Listed with empty rates, 2 outputs, and 1 input as it is also an input.
  EXPECT_EQ(view(entries)[1], (EntryView{"Headset", "DirectSound", 2, 1, 0, false, false}));

  // The 64 comes back as blockSize, while bufferSize is the 512 the device was opened with. Output
  // and input are separate devices here: the 2 active inputs belong to Mic, though the listing
  // gives Headset just 1 input.
  const DeviceInfo info = catalog.getDeviceInfo(&manager, 64);
  EXPECT_EQ(info.name, "Headset");
  EXPECT_EQ(info.typeName, "DirectSound");
  EXPECT_EQ(info.sampleRate, 48000.0);
  EXPECT_EQ(info.bufferSize, 512);
  EXPECT_EQ(info.blockSize, 64);
  EXPECT_EQ(info.numOutputs, 2);
  EXPECT_EQ(info.activeOutputs, 2);
  EXPECT_EQ(info.activeInputs, 2);
  // The two latencies differ, so mixing up the directions would fail.
  EXPECT_EQ(info.outputLatency, 11);
  EXPECT_EQ(info.inputLatency, 7);
  EXPECT_EQ(info.sampleRates, (std::vector<double>{44100.0, 48000.0}));
  EXPECT_EQ(info.inputDeviceName, "Mic");

  test::captureStderr();
  EXPECT_TRUE(catalog.printDeviceListMachine(&manager, 64, "Headset"));
  const std::string dump = test::capturedStderr();
  // Both lines are searched for as one string, so the mode line must directly follow the current
  // line. A mode that isn't empty is printed as given.
  EXPECT_NE(dump.find("[audio-device-current] Headset|DirectSound|48000|512|2|2\n[audio-device-mode] Headset\n"),
            std::string::npos)
      << dump;
}

TEST_F(DeviceCatalogTest, InputDeviceNameOfTheOpenDevice) {
  // An input name is reported only while input channels are active: with 2 inputs the ASIO device
  // names itself, with 0 the name is empty even though open() was given one.
  const struct {
    const char* type;
    const char* output;
    const char* input;
    int inputs;
    const char* want;
  } cases[] = {
      {"ASIO", "Focusrite USB ASIO", "Focusrite USB ASIO", 2, "Focusrite USB ASIO"},  // its own input
      {"ASIO", "Focusrite USB ASIO", "Focusrite USB ASIO", 0, ""},
      {"DirectSound", "Speakers", "Mic", 0, ""},  // an input named but none active
  };
  for (const auto& c : cases) {
    // A new manager for each case, so no device stays open from the previous one. The catalog is
    // shared, and getDeviceInfo() must answer for the manager it is handed.
    FakeDeviceManager m;
    auto stats = std::make_shared<FakeTypeStats>();
    // Wrapped in std::string to compare the text; two const char pointers would compare addresses.
    if (std::string(c.type) == "ASIO")
      m.addFake("ASIO", {{"Focusrite USB ASIO", 8, 8}}, {{"Focusrite USB ASIO", 8, 8}}, stats, true);
    else
      m.addFake("DirectSound", {{"Speakers", 2, 0}}, {{"Mic", 0, 2}}, stats);
    ASSERT_EQ(m.open(c.type, c.output, c.input, 48000.0, 256, c.inputs, 2), "");
    EXPECT_EQ(catalog.getDeviceInfo(&m, 128).inputDeviceName, c.want) << c.type << " " << c.inputs;
  }
}

// A null manager is valid input: lists are empty, the information has no name, and printing
// returns false without writing even the start and end markers.
TEST(DeviceCatalogWithoutManager, NothingToListOrPrint) {
  std::recursive_mutex mutex;
  DeviceCatalog catalog(mutex);
  EXPECT_TRUE(catalog.listDevices(nullptr, true).empty());
  EXPECT_TRUE(catalog.listDriverTypes(nullptr).empty());
  EXPECT_EQ(catalog.getDeviceInfo(nullptr, 128).name, "");
  test::captureStderr();
  EXPECT_FALSE(catalog.printDeviceListMachine(nullptr, 128, "x"));
  EXPECT_EQ(test::capturedStderr(), "");
}

TEST(DeviceListMachine, TransportCodesAndUnescapedFields) {
  // The transport code is read as four characters from the highest byte down: 0x55, 0x53, 0x42,
  // 0x20 give U, S, B and a space. The space is kept, so the expected line ends in one.
  DeviceEntry usb{"A|B", "ALSA", {}, {}, 2, 1, true, true, 0x55534220};  // 'USB '
  // A transport code of 0 prints as "?".
  DeviceEntry unknown{"Out", "JACK", {}, {}, 2, 0, true, false, 0};
  DeviceInfo current;
  current.name = "Out";
  current.typeName = "JACK";
  // The rate is printed as a whole number: 44100.4 becomes 44100.
  current.sampleRate = 44100.4;
  current.bufferSize = 256;
  current.activeOutputs = 2;
  EXPECT_EQ(formatDeviceListMachine({usb, unknown}, current, ""),
            "[audio-devices-start]\n"
            "[audio-device-entry] A|B|ALSA|2|1|USB \n"
            "[audio-device-entry] Out|JACK|2|0|?\n"
            "[audio-device-current] Out|JACK|44100|256|2|0\n"
            "[audio-device-mode] system\n"
            "[audio-devices-end]\n");
}

// Sets only names and channel counts, so the classification tests rest on the counts and not on
// rates or the two flags.
DeviceEntry entry(const char* name, const char* driver, int outs, int ins) {
  DeviceEntry e;
  e.name = name;
  e.driver = driver;
  e.numOutputs = outs;
  e.numInputs = ins;
  return e;
}

// Puts the driver in front, so USB under ALSA and USB under JACK stay distinct in the
// expectations.
std::vector<std::string> labels(const std::vector<DeviceEntry>& entries) {
  std::vector<std::string> v;
  for (const auto& e : entries) v.push_back(e.driver + ":" + e.name);
  return v;
}

TEST(DeviceReportLists, ClassificationAndDeduplication) {
  const std::vector<DeviceEntry> entries = {
      entry("Speakers", "ALSA", 2, 0), entry("USB", "ALSA", 2, 2), entry("USB", "JACK", 2, 2),
      entry("system", "JACK", 2, 2),   entry("Mic", "ALSA", 0, 1), entry("PipeWire Sound Server", "ALSA", 2, 2),
  };
  // With JACK as the current driver, the unique outputs start with USB and system. The second
  // round adds Speakers, skips the ALSA USB because that name is taken, skips Mic because it has 0
  // outputs, and adds PipeWire Sound Server.
  const DeviceClassification c = classifyDevices(entries, "Mic", "JACK");
  EXPECT_TRUE(c.pipeWire);
  EXPECT_FALSE(c.noInputs);
  // Six entries minus Mic. The plain lists keep duplicates, so USB is in there twice, once per
  // driver.
  EXPECT_EQ(labels(c.outputs).size(), 5u);
  EXPECT_EQ(labels(c.inputs), (std::vector<std::string>{"ALSA:USB", "JACK:USB", "JACK:system", "ALSA:Mic",
                                                        "ALSA:PipeWire Sound Server"}));
  // The current driver's entries first, then the rest; each name once.
  EXPECT_EQ(labels(c.uniqueOutputs),
            (std::vector<std::string>{"JACK:USB", "JACK:system", "ALSA:Speakers", "ALSA:PipeWire Sound Server"}));

  // When no entry has inputs, noInputs depends on the input name: set for "Gone Mic", clear for an
  // empty name, where no input was asked for.
  const DeviceClassification noIn = classifyDevices({entry("Speakers", "ALSA", 2, 0)}, "Gone Mic", "ALSA");
  EXPECT_TRUE(noIn.noInputs);
  EXPECT_FALSE(noIn.pipeWire);
  EXPECT_FALSE(classifyDevices({entry("Speakers", "ALSA", 2, 0)}, "", "ALSA").noInputs);
  // Either a driver called PipeWire sets the flag or the ALSA device "PipeWire Sound Server" does;
  // the same device name under JACK doesn't.
  EXPECT_TRUE(classifyDevices({entry("x", "PipeWire", 2, 0)}, "", "ALSA").pipeWire);
  EXPECT_FALSE(classifyDevices({entry("PipeWire Sound Server", "JACK", 2, 0)}, "", "ALSA").pipeWire);
}

TEST(DeviceReportLists, ModeTags) {
  const std::vector<std::string> names = {"Speakers", "Headset", "USB"};
  // The tags run parallel to names: in the first case Headset at index 1 follows the default and
  // USB at index 2 is the exclusive one.
  const struct {
    const char* name;
    const char* group;
    const char* defaultName;
    const char* exclusive;
    std::vector<std::string> tags;
    bool synthetic;
  } cases[] = {
      {"default listed", "Windows Audio", "Headset", "USB", {"", "follows-default", "exclusive-duplex"}, false},
      {"default not listed: synthetic entry",
       "Windows Audio",
       "System Default",
       "USB",
       {"", "", "exclusive-duplex"},
       true},
      {"other group: synthetic only", "DirectSound", "Headset", "USB", {"", "", ""}, true},
      {"ASIO never gets a synthetic entry", "ASIO", "Headset", "", {"", "", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The default and exclusive names apply to the group "Windows Audio" alone. For DirectSound,
    // Headset stays untagged despite the matching name, and the default is offered as a synthetic
    // entry instead.
    const DeviceModeTags m = deviceModeTags(c.group, names, "Windows Audio", c.defaultName, c.exclusive);
    EXPECT_EQ(m.tags, c.tags);
    EXPECT_EQ(m.synthetic, c.synthetic);
    if (c.synthetic) {
      EXPECT_EQ(m.syntheticName, c.defaultName);
      EXPECT_EQ(m.syntheticTag, "follows-default,synthetic");
    }
  }
  // With no names there is nothing to tag, so the default still needs its synthetic entry.
  EXPECT_TRUE(deviceModeTags("Windows Audio", {}, "Windows Audio", "x", "").synthetic);
}

TEST(DeviceReportLists, IntersectSizes) {
  using V = std::vector<int32_t>;
  // The shared sizes come out as 256, 512, not in the second list's order.
  EXPECT_EQ(intersectSizes({128, 256, 512}, {512, 1024, 256}), (V{256, 512}));
  EXPECT_EQ(intersectSizes({128, 256}, {512, 1024}), (V{128, 256}));  // nothing shared: a
  // An empty list sets no limit, whichever side it is on: the other list is returned whole.
  EXPECT_EQ(intersectSizes({}, {64}), (V{64}));
  EXPECT_EQ(intersectSizes({64}, {}), (V{64}));
}

// A real JACK server with the dummy driver: JUCE's JACK type lists "system".
class JackDeviceManager : public FakeDeviceManager {
 public:
  JackDeviceManager() {
    // The JUCE factory returns a raw pointer that the caller owns; the unique_ptr passes that
    // ownership on to the manager.
    addType(std::unique_ptr<juce::AudioIODeviceType>(juce::AudioIODeviceType::createAudioIODeviceType_JACK()));
  }
};

TEST(DeviceCatalogJack, ListsTheDummyServerAndItsOpenDevice) {
  // Declared first so the server is up before any client connects and is destroyed last, after the
  // manager, the catalog and JUCE.
  test::JackDummyServer jack("orvane_hosta_catalog");
  ASSERT_TRUE(jack.ready()) << jack.error();
  juce::ScopedJuceInitialiser_GUI juce;
  std::recursive_mutex mutex;
  DeviceCatalog catalog(mutex);
  {
    JackDeviceManager manager;
    const auto entries = catalog.listDevices(&manager, true);
    // Stops the test here if the count is wrong, as the checks below index entries[0].
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "system");
    EXPECT_EQ(entries[0].driver, "JACK");
    EXPECT_EQ(entries[0].numOutputs, 2);  // the dummy driver's two playback ports
    EXPECT_EQ(entries[0].numInputs, 2);   // and two capture ports
    EXPECT_NE(std::find(entries[0].sampleRates.begin(), entries[0].sampleRates.end(), 48000.0),
              entries[0].sampleRates.end());
    EXPECT_EQ(catalog.listDriverTypes(&manager), (std::vector<std::string>{"JACK"}));

    test::captureStderr();
    EXPECT_TRUE(catalog.printDeviceListMachine(&manager, 128, ""));
    EXPECT_EQ(test::capturedStderr(),
              "[audio-devices-start]\n"
              "[audio-device-entry] system|JACK|2|2|?\n"
              "[audio-device-current] ||0|0|0|0\n"
              "[audio-device-mode] system\n"
              "[audio-devices-end]\n");

    // Opened, the device is described from itself and listed unprobed.
    ASSERT_EQ(manager.open("JACK", "system", "system", 48000.0, 256, 2, 2), "");
    (void)catalog.listDevices(&manager, true);
    // Starts after the rescan, so only the printed lines are compared.
    test::captureStderr();
    EXPECT_TRUE(catalog.printDeviceListMachine(&manager, 128, "system"));
    EXPECT_EQ(test::capturedStderr(),
              "[audio-devices-start]\n"
              "[audio-device-entry] system|JACK|2|1|?\n"
              "[audio-device-current] system|JACK|48000|256|2|2\n"
              "[audio-device-mode] system\n"
              "[audio-devices-end]\n");
    // Closes the client while the server is still running.
    manager.closeAudioDevice();
  }
}

}  // namespace
}  // namespace orvane
