#include "platform/asio_driver_registry.h"

namespace orvane::platform {
namespace {

// Linux has no ASIO registration: nothing is listed, nothing is ever mapped.
class NoAsioDriverRegistry final : public AsioDriverRegistry {
 public:
  std::vector<AsioDriverRegistration> registeredDrivers() override { return {}; }
  LibraryProbe probeLibrary(const std::string&) override { return LibraryProbe::OtherError; }
};

}  // namespace

AsioDriverRegistry& systemAsioDriverRegistry() {
  static NoAsioDriverRegistry registry;
  return registry;
}

}  // namespace orvane::platform
