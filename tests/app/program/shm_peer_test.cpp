// "--shm-commands": this test process is the peer. It maps the server's
// shared segment, writes commands into the peer plane's command ring and
// reads the replies, with their sequence numbers, from the reply ring.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/services/shared_segment_layout.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kShmp = 0x53484D50;

// The peer's side of the plane.
class Peer {
 public:
  explicit Peer(uint16_t port) {
    const int fd = ::shm_open(("/Orvane_" + std::to_string(port)).c_str(), O_RDWR, 0);
    if (fd < 0) return;
    void* p = ::mmap(nullptr, kSharedSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p != MAP_FAILED) mBase = static_cast<uint8_t*>(p);
  }
  ~Peer() {
    if (mBase) ::munmap(mBase, kSharedSegmentSize);
  }
  [[nodiscard]] bool mapped() const { return mBase != nullptr; }
  PeerPlaneHeader& header() const { return *peer_plane_header(mBase + kPeerPlaneSegmentOffset); }

  // One command; false when the ring has no room now.
  bool send(const Bytes& packet) {
    uint8_t* ring = mBase + kPeerPlaneSegmentOffset + kPeerCommandRingOffset;
    constexpr uint32_t size = kPeerCommandRingSize;
    const uint32_t w = header().commandWrite.load(std::memory_order_relaxed);
    const uint32_t r = header().commandRead.load(std::memory_order_acquire);
    const uint32_t padded = (16 + static_cast<uint32_t>(packet.size()) + 3) & ~3u;
    const uint32_t used = (w - r) % size;
    if (padded > size - used - 4) return false;
    uint32_t at = w;
    if (size - w < padded) {
      if (r < 4 || padded > r - 4) return false;
      put(ring + w, 0xBADDCAFE);
      at = 0;
    }
    put(ring + at, 0xDEADBEEF);
    put(ring + at + 4, 16 + static_cast<uint32_t>(packet.size()));
    put(ring + at + 8, mSequence++);
    put(ring + at + 12, kShmp);
    std::memcpy(ring + at + 16, packet.data(), packet.size());
    std::memset(ring + at + 16 + packet.size(), 0, padded - 16 - packet.size());
    header().commandWrite.store((at + padded) % size, std::memory_order_release);
    return true;
  }

  struct Reply {
    uint32_t sequence;
    DecodedOscMessage message;
  };
  // Every reply record waiting now.
  std::vector<Reply> receive() {
    std::vector<Reply> out;
    const uint8_t* ring = mBase + kPeerPlaneSegmentOffset + kPeerReplyRingOffset;
    uint32_t r = header().replyRead.load(std::memory_order_relaxed);
    while (r != header().replyWrite.load(std::memory_order_acquire)) {
      if (get(ring + r) == 0xBADDCAFE) {
        r = 0;
        continue;
      }
      const uint32_t length = get(ring + r + 4);
      auto decoded = osc_codec::osc_decode_message(std::span<const uint8_t>(ring + r + 16, length - 16));
      if (decoded) out.push_back({get(ring + r + 8), *decoded});
      r = (r + ((length + 3) & ~3u)) % kPeerReplyRingSize;
    }
    header().replyRead.store(r, std::memory_order_release);
    return out;
  }

 private:
  static void put(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
  static uint32_t get(const uint8_t* at) {
    uint32_t v = 0;
    std::memcpy(&v, at, 4);
    return v;
  }
  uint8_t* mBase = nullptr;
  uint32_t mSequence = 0;
};

TEST(ShmPeerPlane, ThreeHundredCommandsAreAllAnsweredInOrderWithRunningSequenceNumbers) {
  // The UDP port only names the segment: no UDP listener runs.
  const uint16_t port = pickUdpPort();
  ServerProcess server({"-u", std::to_string(port), "--headless", "-z", "128", "--shm-commands"});
  ASSERT_TRUE(server.waitForStderr("  SHM command plane (segment Orvane_" + std::to_string(port) + ")", kStartLimit))
      << server.stderrText();
  Peer peer(port);
  ASSERT_TRUE(peer.mapped());

  constexpr int kCommands = 300;
  for (int i = 0; i < kCommands; ++i) ASSERT_TRUE(peer.send(message("/sync", {OscArg::int32(i)}))) << "command " << i;

  std::vector<Peer::Reply> replies;
  const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
  while (replies.size() < kCommands && std::chrono::steady_clock::now() < deadline) {
    for (Peer::Reply& r : peer.receive()) replies.push_back(std::move(r));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(replies.size(), static_cast<size_t>(kCommands)) << server.stderrText();
  const uint32_t first = replies[0].sequence;
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_EQ(replies[i].message.address, "/synced");
    ASSERT_EQ(replies[i].message.args.at(0).asInt32(), i) << "in the order sent";
    ASSERT_EQ(replies[i].sequence, first + static_cast<uint32_t>(i)) << "consecutive sequence numbers";
  }
  EXPECT_EQ(peer.header().replyRefused.load(), 0u);

  server.sendSignal(SIGTERM);
  EXPECT_EQ(server.waitForExit(kStartLimit), 0) << server.stderrText();
  if (sharedSegmentExists(port)) removeSharedSegment(port);
}

}  // namespace
}  // namespace orvane::test
