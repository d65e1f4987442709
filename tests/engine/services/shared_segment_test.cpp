// The shared segment: its name, header words and area offsets as outside
// readers expect them, its access mode and removal, and the rule that a live
// owner's segment is never taken over while a dead owner's is.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/services/ring.h"
#include "engine/services/shared_segment.h"

namespace orvane {
namespace {

// Each test runs in its own process under ctest, so the pid keeps parallel
// tests on different names.
int testPort(int k = 0) { return 20000 + static_cast<int>((getpid() * 4 + k) % 40000); }

uint32_t word(const uint8_t* base, size_t offset) {
  uint32_t v;
  std::memcpy(&v, base + offset, 4);
  return v;
}

bool objectExists(const std::string& name) {
  const int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(SharedSegmentName, PortInDecimal) {
  const struct {
    int port;
    const char* name;
  } cases[] = {{57110, "Orvane_57110"}, {1, "Orvane_1"}, {65535, "Orvane_65535"}, {100, "Orvane_100"}};
  for (const auto& c : cases) EXPECT_EQ(sharedSegmentName(c.port), c.name) << c.port;
}

TEST(SharedSegment, NoSegmentBelowPortOne) {
  EXPECT_EQ(createSharedSegment(0), nullptr);
  EXPECT_EQ(createSharedSegment(-5), nullptr);
}

TEST(SharedSegment, HeaderWordsAndAreaOffsets) {
  auto seg = createSharedSegment(testPort());
  ASSERT_NE(seg, nullptr);
  const uint8_t* b = seg->base;
  ASSERT_EQ(seg->size, 7'182'144u);
  ASSERT_NE(seg->layout, nullptr);
  EXPECT_EQ(seg->layout->header, seg->base);
  EXPECT_EQ(seg->layout->engineArea, seg->base + 128);
  EXPECT_EQ(seg->layout->peerPlane, seg->base + 6'788'864);

  // Every header word as an outside reader relies on it.
  const struct {
    size_t offset;
    uint32_t value;
  } header[] = {
      {0, 0},
      {4, 128},
      {8, 6'788'736},
      {12, 0},
      {16, 0xC0000},
      {20, 0xC0000},
      {24, 0x20000},
      {28, 0xE0000},
      {32, 0x10000},
      {36, 0xF0000},
      {40, 0xF0030},
      {44, 52},
      {48, 0xF0100},
      {52, 16},
      {56, 72},
      {60, 1024},
      {64, 0x102140},
      {68, 4},
      {72, 384'032},
      {76, 0x279210},
      {80, 32},
      {84, 32},
      {88, 0x20020},
      {92, 32},
      {96, 0x4000},
      {100, 2},
      {104, 0x679630},
      {108, 0x679660},
      {112, 0x679700},
      {116, 64},
      {120, 0x40000},
      {124, 0x20000},
      // The peer plane header's ring sizes.
      {6'788'904, 0x40000},
      {6'788'908, 0x20000},
  };
  for (const auto& h : header) EXPECT_EQ(word(b, h.offset), h.value) << "offset " << h.offset;

  // Each area's accessor lands where the header says it is.
  uint8_t* e = seg->layout->engineArea;
  const struct {
    const char* area;
    size_t headerWord;
    const void* at;
  } areas[] = {
      {"IN ring", 12, in_ring_data(e)},
      {"OUT ring", 20, out_ring_data(e)},
      {"notify ring", 28, notify_ring_data(e)},
      {"RingControlBlock", 36, ring_control_block(e)},
      {"EngineMetrics", 40, engine_metrics_block(e)},
      {"node-tree mirror", 48, node_tree_header(e)},
      {"first AudioTapSlot", 64, audio_tap_slot(e, 0)},
      {"scope area", 76, scope_area_header(e)},
      {"EngineStats", 104, engine_stats_block(e)},
      {"AudioClockSnapshot", 108, e + kAudioClockSnapshotOffset},
  };
  for (const auto& a : areas) EXPECT_EQ(a.at, static_cast<const void*>(e + word(b, a.headerWord))) << a.area;
  EXPECT_EQ(seg->layout->peerPlane, seg->base + word(b, 112));

  // The areas the header does not name, and the strides.
  const struct {
    const char* area;
    const void* at;
    size_t expected;
  } fixed[] = {
      {"node-tree entries", node_tree_entries(e), 0xF0110},
      {"ClockState", e + kClockStateOffset, 0x102120},
      {"clock offset word", e + kClockOffsetMsOffset, 0x10211C},
      {"last AudioTapSlot", audio_tap_slot(e, 3), 0x102140 + 3 * 384'032},
      {"WorldOptionsBlock", world_options_block(e), 0x2791C0},
      {"first ScopeSlot", scope_slot(e, 0), 0x279230},
      {"last ScopeSlot", scope_slot(e, 31), 0x279230 + 31 * 0x20020},
      {"engine area end", scope_slot(e, 32), 0x679630},
  };
  for (const auto& f : fixed)
    EXPECT_EQ(static_cast<const uint8_t*>(f.at) - e, static_cast<ptrdiff_t>(f.expected)) << f.area;

  // Everything else is zero.
  size_t nonZero = 0;
  for (size_t i = 128; i < seg->size; ++i)
    if (b[i] != 0 && i != 6'788'904 + 2 && i != 6'788'908 + 2) ++nonZero;
  EXPECT_EQ(nonZero, 0u);
}

TEST(SharedSegment, ModeIs0600AndNameRemovedAtRelease) {
  const std::string name = sharedSegmentName(testPort());
  mode_t old = umask(0);  // the mode must not depend on the caller's umask
  auto seg = createSharedSegment(testPort());
  umask(old);
  ASSERT_NE(seg, nullptr);
  struct stat st {};
  ASSERT_EQ(fstat(seg->mapping.handle, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(static_cast<size_t>(st.st_size), size_t{kSharedSegmentSize});
  EXPECT_TRUE(objectExists(name));
  seg.reset();
  EXPECT_FALSE(objectExists(name));
}

// A marker written by the owner must survive a refused second creation.
void markLive(SharedSegment& seg) {
  seg.header()->magic = kSharedSegmentMagic;
  ring_control_block(seg.layout->engineArea)->outWrite.store(0x1234);
  std::memcpy(out_ring_data(seg.layout->engineArea), "live", 4);
}
void expectMarked(SharedSegment& seg) {
  EXPECT_EQ(seg.header()->magic, kSharedSegmentMagic);
  EXPECT_EQ(ring_control_block(seg.layout->engineArea)->outWrite.load(), 0x1234u);
  EXPECT_EQ(std::memcmp(out_ring_data(seg.layout->engineArea), "live", 4), 0);
}

TEST(SharedSegment, SecondCreationInThisProcessFails) {
  auto owner = createSharedSegment(testPort());
  ASSERT_NE(owner, nullptr);
  markLive(*owner);
  try {
    auto second = createSharedSegment(testPort());
    ADD_FAILURE() << "a live segment was taken over";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(
        e.what(),
        ("CreateFileMapping failed for " + owner->name + ": the segment is in use by another running server").c_str());
  }
  expectMarked(*owner);
  EXPECT_TRUE(objectExists(owner->name));  // the refused attempt removed nothing
}

TEST(SharedSegment, SecondCreationFromAnotherProcessFails) {
  const int port = testPort();  // before the fork: the child's pid differs
  auto owner = createSharedSegment(port);
  ASSERT_NE(owner, nullptr);
  markLive(*owner);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 1;
    try {
      createSharedSegment(port);
    } catch (const std::runtime_error& e) {
      code = std::strstr(e.what(), "in use by another running server") ? 0 : 2;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the child took the segment over; 2: wrong error";
  expectMarked(*owner);
}

TEST(SharedSegment, DeadOwnersSegmentIsTakenOverAndCleared) {
  const int port = testPort();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    auto seg = createSharedSegment(port);
    markLive(*seg);
    const char ok = 'k';
    if (write(ready[1], &ok, 1) != 1) _exit(3);
    for (;;) pause();  // dies by SIGKILL, leaving the object behind
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  // While the child lives the name is refused.
  EXPECT_THROW(createSharedSegment(port), std::runtime_error);

  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(objectExists(sharedSegmentName(port)));  // stale object left behind

  auto seg = createSharedSegment(port);
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(seg->header()->magic, 0u);
  EXPECT_EQ(seg->header()->headerSize, 128u);
  EXPECT_EQ(ring_control_block(seg->layout->engineArea)->outWrite.load(), 0u);
  EXPECT_EQ(out_ring_data(seg->layout->engineArea)[0], 0);
  seg.reset();
  EXPECT_FALSE(objectExists(sharedSegmentName(port)));
}

TEST(SharedSegment, StaleObjectWithLooseModeIsTightened) {
  // A stale object of ours with a looser mode must not stay readable by others.
  const std::string name = sharedSegmentName(testPort(1));
  const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0644), 0);
  close(fd);
  auto seg = createSharedSegment(testPort(1));
  ASSERT_NE(seg, nullptr);
  struct stat st {};
  ASSERT_EQ(fstat(seg->mapping.handle, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace orvane
