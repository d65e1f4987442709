#include "test-tools/loopback_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// Ableton Link's discovery port: the clock tests' peers bind it.
constexpr uint16_t kLinkDiscoveryPort = 20808;
constexpr int kLowestPort = 10000;

struct PortRange {
  int low;
  int high;  // inclusive
};

// The ports no socket bound to port 0 is handed: below the system's
// ephemeral range, and above it when that leaves too few.
std::vector<PortRange> portsOutsideEphemeralRange() {
  int low = 32768, high = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int readLow = 0, readHigh = 0;
  if (in >> readLow >> readHigh && readLow > 0 && readHigh >= readLow) {
    low = readLow;
    high = readHigh;
  }
  std::vector<PortRange> ranges;
  if (low - 1 - kLowestPort >= 1000) ranges.push_back({kLowestPort, low - 1});
  if (65535 - (high + 1) >= 1000) ranges.push_back({high + 1, 65535});
  return ranges;
}

bool bindsOnLoopback(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// Takes the port for this process until it exits: the lock goes with the
// process, so a test that crashes leaves no port held.
bool claimForThisProcess(uint16_t port) {
  static std::mutex mutex;
  static std::vector<int> held;
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "orvane-test-ports";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  std::filesystem::permissions(folder, std::filesystem::perms::all, ignored);
  const std::string path = (folder / std::to_string(port)).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  const std::lock_guard<std::mutex> lock(mutex);
  held.push_back(fd);
  return true;
}

// What the system hands out: the last resort when no range is left outside
// its ephemeral one.
uint16_t anyFreePort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

}  // namespace

uint16_t pickLoopbackPort() {
  static const std::vector<PortRange> ranges = portsOutsideEphemeralRange();
  if (ranges.empty()) return anyFreePort();
  int count = 0;
  for (const PortRange& r : ranges) count += r.high - r.low + 1;
  static std::mutex mutex;
  static std::mt19937 random{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
  for (int attempt = 0; attempt < 512; ++attempt) {
    int index = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      index = std::uniform_int_distribution<int>(0, count - 1)(random);
    }
    int port = 0;
    for (const PortRange& r : ranges) {
      if (index <= r.high - r.low) {
        port = r.low + index;
        break;
      }
      index -= r.high - r.low + 1;
    }
    if (port == kLinkDiscoveryPort) continue;
    const auto candidate = static_cast<uint16_t>(port);
    if (!claimForThisProcess(candidate)) continue;
    if (bindsOnLoopback(SOCK_DGRAM, candidate) && bindsOnLoopback(SOCK_STREAM, candidate)) return candidate;
  }
  return anyFreePort();
}

}  // namespace orvane::test
