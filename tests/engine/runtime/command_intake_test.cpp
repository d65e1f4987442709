// What other threads learn of the IN reader's progress on a real engine
// runtime: a packet counts as taken only once the reader has taken it, not
// while it waits in the ring for room for its answers, nor while an earlier
// one waits; and everything counts as taken once the ring is empty.
#include "engine/runtime/command_intake.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring.h"
#include "engine/services/shared_segment_layout.h"
#include "test-tools/runtime_harness.h"

namespace orvane {
namespace {

using test::OscInts;
using test::RuntimeHarness;

uint32_t Offer(const std::string& packet) {
  uint32_t sequence = 0;
  EXPECT_TRUE(write_in_ring(packet.data(), static_cast<uint32_t>(packet.size()), 5, &sequence));
  return sequence;
}

TEST(CommandIntakeProgress, APacketIsTakenOnlyOnceTheReaderHasTakenIt) {
  RuntimeHarness h;
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(h.send(1, OscInts("/b_alloc", {0, 4000, 1})));
  h.runBlocks(1);
  h.takeOut();

  // Too little room in the OUT ring for a read of 1,000 values: it waits in
  // the IN ring, and the "/sync" behind it with it.
  const std::string junk = OscInts("/junk", {});
  while (engine_out_ring_free_bytes() >= 2048)
    ASSERT_TRUE(write_engine_out_ring(kOutKindReply, 99, junk.data(), static_cast<uint32_t>(junk.size())));
  const uint32_t read = Offer(OscInts("/b_getn", {0, 0, 1000}));
  const uint32_t sync = Offer(OscInts("/sync", {1}));
  EXPECT_FALSE(command_intake().taken(read));
  EXPECT_FALSE(command_intake().taken(sync));
  h.runBlocks(2);
  EXPECT_FALSE(command_intake().taken(read)) << "taken while it waits for room";
  EXPECT_FALSE(command_intake().taken(sync)) << "taken while a packet before it waits";

  h.takeOut();  // the gateway drains the ring
  h.runBlocks(1);
  EXPECT_TRUE(command_intake().taken(read));
  EXPECT_TRUE(command_intake().taken(sync));
  EXPECT_EQ(h.takeOut().size(), 2u) << "its reply and \"/synced\"";
  // With the ring empty every number counts as taken, one from before a
  // reset of the numbering included: nothing is waiting.
  EXPECT_TRUE(command_intake().taken(sync + 1000));
}

}  // namespace
}  // namespace orvane
