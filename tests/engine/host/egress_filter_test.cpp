// The egress filter on "/orvane/buffer/freed": an address the server handed
// over is released once and the notice reaches no client; a foreign or
// repeated address is refused (logged, not released); anything that is not
// the well-formed notice is passed on untouched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/host/egress_filter.h"
#include "engine/services/buffer_blocks.h"
#include "engine/services/engine_heap.h"
#include "fixtures/captured_stderr.h"
#include "fixtures/engine_fixture.h"
#include "fixtures/test_values.h"

namespace orvane {
namespace {

using test::Osc;

using ::orvane::test::kLoud;

int64_t Address(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

class EgressFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kLoud);
    orvane_heap_destroy();
    orvane_heap_init(size_t{8} << 20);
  }
  void TearDown() override { orvane_heap_destroy(); }

  // Whether the heap still holds the block: freeing it is accepted once.
  static bool HeapHeld(void* block) {
    const uint32_t refused = orvane_heap_info().refusedFrees;
    orvane_heap_free(block);
    return orvane_heap_info().refusedFrees == refused;
  }
};

TEST_F(EgressFilter, ReleasesOnlyWhatWasHandedOverAndPassesOnWhatIsNotTheNotice) {
  auto* handed = static_cast<float*>(orvane_heap_calloc(32, sizeof(float)));
  auto* live = static_cast<float*>(orvane_heap_calloc(32, sizeof(float)));  // a buffer's data, not freed
  ASSERT_TRUE(handed && live);
  ASSERT_EQ(buffer_block_hand_over(handed), handed);
  float local[8] = {};

  const std::string notice = Osc("/orvane/buffer/freed", {int32_t{3}, Address(handed)});
  std::string noTags = notice.substr(0, 24) + std::string(16, '\0');  // address, then bare words
  std::string truncated = notice.substr(0, 32);                       // ",ih" but no int64

  struct Row {
    const char* name;
    std::string packet;
    bool swallowed;  // taken out: no client sees it
    void* released;  // what the heap got back, or none
    bool refusalLogged;
  };
  const Row rows[] = {
      {"handed-over address: released, swallowed", notice, true, handed, false},
      {"the same notice again: refused", notice, true, nullptr, true},
      {"a live heap block never handed over: refused", Osc("/orvane/buffer/freed", {int32_t{4}, Address(live)}), true,
       nullptr, true},
      {"an address outside the heap: refused", Osc("/orvane/buffer/freed", {int32_t{5}, Address(local)}), true, nullptr,
       true},
      {"address 0: nothing to release", Osc("/orvane/buffer/freed", {int32_t{6}, int64_t{0}}), true, nullptr, false},
      {"buffer number only", Osc("/orvane/buffer/freed", {int32_t{7}}), true, nullptr, false},
      {"no arguments (28 bytes)", Osc("/orvane/buffer/freed"), true, nullptr, false},
      {"24 bytes: passed on", notice.substr(0, 24), false, nullptr, false},
      {"two int32: passed on", Osc("/orvane/buffer/freed", {int32_t{3}, int32_t{9}}), false, nullptr, false},
      {"int64 first: passed on", Osc("/orvane/buffer/freed", {Address(handed), int32_t{3}}), false, nullptr, false},
      {"string argument: passed on", Osc("/orvane/buffer/freed", {std::string("x")}), false, nullptr, false},
      {"data missing: passed on", truncated, false, nullptr, false},
      {"no type tags: passed on", noTags, false, nullptr, false},
      {"another address: passed on", Osc("/orvane/buffer/freedom", {int32_t{3}, Address(handed)}), false, nullptr,
       false},
      {"a reply: passed on", Osc("/done", {std::string("/b_free"), int32_t{3}}), false, nullptr, false},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t refusedBefore = orvane_heap_info().refusedFrees;
    test::captureStderr();
    const bool swallowed = interceptEgressPacket(reinterpret_cast<const uint8_t*>(row.packet.data()),
                                                 static_cast<uint32_t>(row.packet.size()));
    const std::string log = test::capturedStderr();
    EXPECT_EQ(swallowed, row.swallowed);
    EXPECT_EQ(log.find("was not handed over for release") != std::string::npos, row.refusalLogged) << log;
    // A refused address must not have reached the heap at all.
    EXPECT_EQ(orvane_heap_info().refusedFrees, refusedBefore);
  }
  EXPECT_FALSE(HeapHeld(handed));  // released exactly once
  EXPECT_TRUE(HeapHeld(live));     // still the buffer's
  EXPECT_EQ(buffer_block_count(), 0);
}

// Through the engine: "b_free" of a buffer allocated by a client answers
// "/done" only, and its memory goes back to the heap once.
class EngineEgressFilter : public test::EngineTest {};

TEST_F(EngineEgressFilter, FreedNoticeIsTakenOutBeforeAnyClient) {
  boot();
  send(7, Osc("/b_alloc", {int32_t{2}, int32_t{100}, int32_t{1}}));
  renderBlock();
  ASSERT_TRUE(out.waitForCount(1));
  send(7, Osc("/b_free", {int32_t{2}}));
  renderBlock();
  ASSERT_TRUE(out.waitForCount(2));
  // One more block and wake, so that a late notice would have arrived too.
  renderBlock();
  send(7, Osc("/sync", {int32_t{42}}));
  renderBlock();
  ASSERT_TRUE(out.waitForCount(3));
  EXPECT_EQ(out.texts(), (std::vector<std::string>{"/done /b_alloc 2", "/done /b_free 2", "/synced 42"}));
  EXPECT_EQ(buffer_block_count(), 0);  // the handed-over memory was taken and released
}

}  // namespace
}  // namespace orvane
