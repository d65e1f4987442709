// ASIO driver discovery over an injected registry: which drivers are hidden,
// under which name, and that each is announced once per process.
#include <gtest/gtest.h>

#include <map>

#include "engine/host/devices/asio_driver_discovery.h"
#include "fixtures/captured_stderr.h"

namespace orvane {
namespace {

using platform::AsioDriverRegistration;
using platform::LibraryProbe;

class FakeRegistry : public platform::AsioDriverRegistry {
 public:
  std::vector<AsioDriverRegistration> drivers;
  std::map<std::string, LibraryProbe> probes;  // by library path
  std::vector<std::string> probed;
  std::vector<AsioDriverRegistration> registeredDrivers() override { return drivers; }
  LibraryProbe probeLibrary(const std::string& path) override {
    probed.push_back(path);
    auto it = probes.find(path);
    return it == probes.end() ? LibraryProbe::OtherError : it->second;
  }
};

TEST(AsioDriverDiscovery, ForeignArchitectureDriversAreHiddenAndAnnouncedOnce) {
  FakeRegistry registry;
  registry.drivers = {
      {"key32", "Old Interface 32", "C:/drivers/old32.dll"},   // hidden
      {"NoDescription", "", "C:/drivers/nodesc.dll"},          // hidden under its key name
      {"key64", "Native Interface", "C:/drivers/native.dll"},  // loads: visible
      {"missing", "Missing Library", "C:/drivers/gone.dll"},   // other load error: visible
      {"noclass", "No Class", ""},                             // no library path: visible, not probed
  };
  registry.probes = {{"C:/drivers/old32.dll", LibraryProbe::ForeignArchitecture},
                     {"C:/drivers/nodesc.dll", LibraryProbe::ForeignArchitecture},
                     {"C:/drivers/native.dll", LibraryProbe::Loads},
                     {"C:/drivers/gone.dll", LibraryProbe::OtherError}};

  test::captureStderr();
  const auto first = enumerateAsioDrivers(registry);
  const std::string firstLines = test::capturedStderr();
  EXPECT_EQ(first, (std::set<std::string>{"NoDescription", "Old Interface 32"}));
  EXPECT_EQ(registry.probed.size(), 4u);
  EXPECT_EQ(firstLines,
            "[asio] hiding 'Old Interface 32': driver DLL is built for another architecture and cannot load in this "
            "process (C:/drivers/old32.dll)\n"
            "[asio] hiding 'NoDescription': driver DLL is built for another architecture and cannot load in this "
            "process (C:/drivers/nodesc.dll)\n");

  // A second scan hides them again, silently.
  test::captureStderr();
  EXPECT_EQ(enumerateAsioDrivers(registry), first);
  EXPECT_EQ(test::capturedStderr(), "");
}

}  // namespace
}  // namespace orvane
