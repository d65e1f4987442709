// The peer command ring's drain on a plane in memory: batches of 256, empty
// records, wrap markers, a full IN ring, and records a hostile or broken
// peer wrote.
#include "engine/host/control/peer_command_drain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/services/shared_segment_layout.h"

namespace orvane {
namespace {

struct Delivered {
  std::string payload;
  uint32_t source;
};

// What the fake IN ring took; it refuses everything once `room` is 0.
std::vector<Delivered> gIn;
int gRoom = 1 << 30;

bool sink(const void* payload, uint32_t length, uint32_t source) {
  if (gRoom == 0) return false;
  --gRoom;
  gIn.push_back({std::string(static_cast<const char*>(payload), length), source});
  return true;
}

class PeerDrainTest : public ::testing::Test {
 public:
  void SetUp() override {
    gIn.clear();
    gRoom = 1 << 30;
    std::memset(static_cast<void*>(&metrics), 0, sizeof metrics);  // atomics of plain words, as in the segment
  }
  PeerPlaneHeader& header() { return *peer_plane_header(plane.data()); }
  uint8_t* ring() { return plane.data() + kPeerCommandRingOffset; }
  void put(uint32_t at, uint32_t v) { std::memcpy(ring() + at, &v, 4); }

  // A record at the write position (or a raw one with the given length word).
  void write(const std::string& payload, std::optional<uint32_t> lengthWord = std::nullopt) {
    const uint32_t w = header().commandWrite.load();
    const uint32_t padded = (16 + static_cast<uint32_t>(payload.size()) + 3) & ~3u;
    put(w, 0xDEADBEEF);
    put(w + 4, lengthWord.value_or(16 + static_cast<uint32_t>(payload.size())));
    put(w + 8, 0);
    put(w + 12, kShmClientId);
    std::memcpy(ring() + w + 16, payload.data(), payload.size());
    header().commandWrite.store((w + padded) % kPeerCommandRingSize);
  }
  uint32_t drain() { return drainPeerCommands(plane.data(), &metrics, &sink); }

  std::vector<uint8_t> plane = std::vector<uint8_t>(kPeerPlaneSize);
  EngineMetrics metrics;
};

TEST_F(PeerDrainTest, ThreeHundredCommandsMoveAs256Then44InOrder) {
  for (int i = 0; i < 300; ++i) write("cmd" + std::to_string(i));
  EXPECT_EQ(drain(), 256u);
  EXPECT_EQ(gIn.size(), 256u);
  EXPECT_EQ(drain(), 44u);
  EXPECT_EQ(drain(), 0u);
  ASSERT_EQ(gIn.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(gIn[i].payload, "cmd" + std::to_string(i));
    ASSERT_EQ(gIn[i].source, kShmClientId);
  }
  EXPECT_EQ(metrics.inPacketsAccepted.load(), 300u);
  EXPECT_EQ(metrics.hostRingCorruption.load(), 0u);
}

TEST_F(PeerDrainTest, EmptyRecordsAndWrapMarkersAreConsumedWithoutDelivery) {
  write("");
  write("a");
  EXPECT_EQ(drain(), 2u);
  ASSERT_EQ(gIn.size(), 1u) << "the empty record reaches nothing";

  // A wrap marker at a non-zero read position: the next record is at 0.
  const uint32_t at = header().commandWrite.load();
  put(at, 0xBADDCAFE);
  header().commandWrite.store(0);
  header().commandRead.store(at);
  write("b");
  EXPECT_EQ(drain(), 1u) << "the marker does not count";
  ASSERT_EQ(gIn.size(), 2u);
  EXPECT_EQ(gIn[1].payload, "b");
  EXPECT_EQ(metrics.hostRingCorruption.load(), 0u);
}

TEST_F(PeerDrainTest, AFullInRingKeepsTheRecordForTheNextPass) {
  write("first");
  write("second");
  gRoom = 1;
  EXPECT_EQ(drain(), 1u);
  EXPECT_EQ(drain(), 0u) << "no room: nothing consumed";
  gRoom = 10;
  EXPECT_EQ(drain(), 1u);
  ASSERT_EQ(gIn.size(), 2u);
  EXPECT_EQ(gIn[1].payload, "second");
}

TEST_F(PeerDrainTest, DamagedRecordsCountOneEventAndDiscardWhatIsPending) {
  struct Row {
    const char* what;
    void (*damage)(PeerDrainTest&);
  };
  const Row rows[] = {
      {"bad magic", [](PeerDrainTest& t) { t.put(t.header().commandRead.load(), 0x12345678); }},
      {"length below the header", [](PeerDrainTest& t) { t.put(t.header().commandRead.load() + 4, 8); }},
      {"length past the written data", [](PeerDrainTest& t) { t.put(t.header().commandRead.load() + 4, 4096); }},
      {"a huge length that would wrap when padded",
       [](PeerDrainTest& t) { t.put(t.header().commandRead.load() + 4, 0xFFFFFFFE); }},
      {"a wrap marker at offset 0",
       [](PeerDrainTest& t) {
         t.header().commandRead.store(0);
         t.put(0, 0xBADDCAFE);
       }},
      {"a read position out of range",
       [](PeerDrainTest& t) { t.header().commandRead.store(kPeerCommandRingSize + 8); }},
  };
  for (const Row& row : rows) {
    SetUp();
    header().commandWrite.store(0);
    header().commandRead.store(0);
    write("x");
    write("y");
    row.damage(*this);
    EXPECT_EQ(drain(), 0u) << row.what;
    EXPECT_TRUE(gIn.empty()) << row.what;
    EXPECT_EQ(metrics.hostRingCorruption.load(), 1u) << row.what;
    EXPECT_EQ(header().commandRead.load(), header().commandWrite.load()) << row.what << ": pending records discarded";
  }

  // A write position out of range reads nothing and counts on every pass.
  SetUp();
  header().commandRead.store(0);
  header().commandWrite.store(kPeerCommandRingSize);
  EXPECT_EQ(drain(), 0u);
  EXPECT_EQ(drain(), 0u);
  EXPECT_EQ(metrics.hostRingCorruption.load(), 2u);
  EXPECT_EQ(header().commandRead.load(), 0u);
}

}  // namespace
}  // namespace orvane
