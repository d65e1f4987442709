// The World: bring-up from a configuration, the block cycle, teardown, the
// notified clients, sound-buffer allocation and the World's own segment.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include <gtest/gtest.h>

#include "engine/services/engine_heap.h"
#include "engine/services/shared_segment.h"
#include "fixtures/world_fixture.h"
#include "server/graph_def.h"
#include "server/group.h"
#include "server/hash_table.h"
#include "server/node_type.h"
#include "server/plugin_interface.h"
#include "server/unit_registry.h"
#include "server/world.h"
#include "test-tools/synthdef_writer.h"

namespace orvane {
namespace {

using test::WorldHarness;
using test::WorldTest;

// --- Bring-up ---------------------------------------------------------------

struct BringUpCase {
  // Printed by SCOPED_TRACE, so a failed check inside the loop tells which configuration it
  // belongs to.
  const char* name;
  WorldConfig config;
};

// The odd sizes still have to satisfy the rule that inputs and outputs fit into the audio buses: 5
// + 3 = 8 of 13. Raising them without raising numAudioBuses would turn this into a refused
// configuration.
std::vector<BringUpCase> BringUpCases() {
  WorldConfig small = WorldHarness::SmallConfig();
  WorldConfig odd = small;  // sizes that are not powers of two
  odd.numAudioBuses = 13;
  odd.numInputs = 5;
  odd.numOutputs = 3;
  odd.numControlBuses = 7;
  odd.numBuffers = 3;
  odd.blockSize = 100;
  odd.maxNodes = 10;
  odd.numRGens = 1;
  return {{"engine values", WorldConfig{}}, {"small", small}, {"odd sizes", odd}};
}

TEST(WorldBringUp, BuildsEveryPartFromTheConfiguration) {
  for (const BringUpCase& c : BringUpCases()) {
    SCOPED_TRACE(c.name);
    const WorldConfig& cfg = c.config;
    WorldHarness h(cfg);
    World* w = h.world();
    // Fatal on purpose: everything below dereferences w, and a refused configuration gives a null
    // World with its reason in h.error().
    ASSERT_NE(w, nullptr) << h.error();

    EXPECT_EQ(w->mBlockSize, static_cast<int32_t>(cfg.blockSize));
    EXPECT_EQ(w->mBlockCount, 0);
    EXPECT_EQ(w->mNumAudioBuses, cfg.numAudioBuses);
    EXPECT_EQ(w->mNumControlBuses, cfg.numControlBuses);
    EXPECT_EQ(w->mNumInputs, cfg.numInputs);
    EXPECT_EQ(w->mNumOutputs, cfg.numOutputs);
    EXPECT_EQ(w->mNumBuffers, cfg.numBuffers);
    EXPECT_EQ(w->mSampleRate, double(cfg.preferredSampleRate));
    EXPECT_TRUE(w->mRunning);
    EXPECT_FALSE(w->mIsRealTime);
    EXPECT_EQ(w->mFailReplies, 1);
    EXPECT_EQ(w->mBundleFailReplies, 0);
    EXPECT_EQ(w->mInterface, PluginInterface_Get());
    EXPECT_EQ(w->mPrivate->mHiddenNodeId, -8);
    EXPECT_FALSE(w->mPrivate->mQuitting);
    // No segment is expected for these configurations; the WorldSegment tests cover those that
    // bring one.
    EXPECT_EQ(w->mPrivate->mSharedMemory, nullptr);

    // An empty tree below group 0, which is also the node created last.
    ASSERT_NE(w->mTopGroup, nullptr);
    EXPECT_EQ(w->mTopGroup->mID, 0);
    EXPECT_EQ(w->mTopGroup->mHead, nullptr);
    EXPECT_EQ(w->mNumGroups, 1u);
    EXPECT_EQ(w->mNumGraphs, 0u);
    EXPECT_EQ(World_FindNode(w, -1), static_cast<Node*>(w->mTopGroup));

    // Buses: zero-filled, every stamp -1 ("never written").
    for (uint32_t i = 0; i < cfg.numAudioBuses; ++i) ASSERT_EQ(w->mAudioBusStamps[i], -1) << i;
    // RunBlock stamps a written audio bus with the current block count. That count starts at 0, so
    // a stamp left at 0 would pass for a write in the current block, which is why the empty value
    // is -1.
    for (uint32_t i = 0; i < cfg.numControlBuses; ++i) ASSERT_EQ(w->mControlBusStamps[i], -1) << i;
    // The cast makes the product a size_t before it is compared. The odd configuration has 13
    // buses of 100 samples, so 1300 samples are checked.
    for (size_t i = 0; i < size_t{cfg.numAudioBuses} * cfg.blockSize; ++i) ASSERT_EQ(w->mAudioBuses[i], 0.f);
    for (uint32_t i = 0; i < cfg.numControlBuses; ++i) ASSERT_EQ(w->mControlBuses[i], 0.f);

    // Buffers: both arrays empty records, the update pairs zero.
    for (uint32_t i = 0; i < cfg.numBuffers; ++i) {
      ASSERT_EQ(w->mBuffers[i].mData, nullptr);
      ASSERT_EQ(w->mBufferMirror[i].mData, nullptr);
      ASSERT_EQ(w->mBuffers[i].mFrames, 0);
      // The update numbers lie in pairs, buffer i at 2i and 2i + 1; with 3 buffers the indices run
      // from 0 to 5.
      ASSERT_EQ(w->mBufferUpdates[2 * i], 0);
      ASSERT_EQ(w->mBufferUpdates[2 * i + 1], 0);
    }

    // Random generators: the configured count, none below its minimum.
    ASSERT_EQ(w->mNumRandomGenerators, cfg.numRGens);
    for (uint32_t i = 0; i < cfg.numRGens; ++i) {
      EXPECT_GE(w->mRandomGenerators[i].s1, 2u);
      EXPECT_GE(w->mRandomGenerators[i].s2, 8u);
      EXPECT_GE(w->mRandomGenerators[i].s3, 16u);
    }

    // Wire buffers, node table, free client numbers.
    EXPECT_NE(w->mPrivate->mWireBufferArea, nullptr);
    EXPECT_EQ(w->mPrivate->mMaxWireBuffers, cfg.maxWireBuffers);
    // At least, not exactly: the table may have more room than was asked for, for instance with
    // the odd maxNodes of 10.
    EXPECT_GE(uint32_t(w->mPrivate->mNodes->capacity()), cfg.maxNodes);
    EXPECT_FALSE(w->mPrivate->mNodes->growable());
    EXPECT_FALSE(w->mPrivate->mGraphDefs->growable());
    ASSERT_EQ(w->mPrivate->mFreeClientIds.mCount, cfg.maxClients);
    // The free numbers start in ascending order. The registration test below relies on this when
    // its first client gets 0.
    for (uint32_t i = 0; i < cfg.maxClients; ++i) EXPECT_EQ(w->mPrivate->mFreeClientIds.At(i), int32_t(i));
    EXPECT_EQ(w->mPrivate->mClients.size(), 0u);

    // The pool holds the configured size, less what the node table took.
    EXPECT_LE(World_FreeRtMemory(w), size_t{cfg.realTimeMemoryKB} * 1024);
    EXPECT_GT(World_FreeRtMemory(w), size_t{cfg.realTimeMemoryKB} * 1024 / 2);
    // The largest free block equals the whole free amount, so a fresh pool is one unbroken piece.
    EXPECT_EQ(RtPool_LargestFree(w), World_FreeRtMemory(w));
  }
}

// Independent statement of the rate arithmetic.
void ExpectRate(const RateInfo& r, double rate, int32_t n) {
  // EXPECT_EQ compares doubles exactly, so these expressions must round just as those under test
  // do. Writing n / rate as 1 / (rate / n) could differ in the last bit and fail.
  EXPECT_EQ(r.mSampleRate, rate);
  EXPECT_EQ(r.mSampleDur, 1.0 / rate);
  EXPECT_EQ(r.mBlockDur, n / rate);
  EXPECT_EQ(r.mBlockRate, rate / n);
  EXPECT_EQ(r.mSlopeFactor, 1.0 / n);
  EXPECT_EQ(r.mRadiansPerSample, 6.283185307179586 / rate);
  EXPECT_EQ(r.mBlockLength, n);
  // The block is split into groups of three samples and a remainder: 64 gives 21 and 1, 100 gives
  // 33 and 1, and a block of 1 gives 0 and 1.
  EXPECT_EQ(r.mFilterLoops, n / 3);
  EXPECT_EQ(r.mFilterRemain, n % 3);
  // The integer n / 3 is 0 for blocks shorter than three samples, so the slope is defined as 0
  // there rather than dividing by zero.
  EXPECT_EQ(r.mFilterSlope, n / 3 == 0 ? 0.0 : 1.0 / (n / 3));
}

// Brings up one World for every pair of rate and block size. The block sizes lie below, at and
// above three samples, so the filter figures are checked with no loop, with a remainder of 0 and
// with a remainder of 1.
TEST(WorldBringUp, RateInfosForSampleRatesAndBlockSizes) {
  const uint32_t rates[] = {44100, 48000, 96000};
  const uint32_t blocks[] = {1, 3, 64, 100, 1024};
  for (uint32_t rate : rates) {
    for (uint32_t block : blocks) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, block " << block);
      WorldConfig cfg = WorldHarness::SmallConfig();
      cfg.preferredSampleRate = rate;
      cfg.blockSize = block;
      WorldHarness h(cfg);
      ASSERT_NE(h.world(), nullptr) << h.error();
      ExpectRate(h.world()->mAudioRate, rate, static_cast<int32_t>(block));
      // The control rate counts one sample per block, hence the length of 1. Without the cast both
      // operands would be integers, and 44100 / 64 would give 689 instead of 689.0625.
      ExpectRate(h.world()->mControlRate, double(rate) / block, 1);
    }
  }
  // The figures the formulas give for the common block length and for 1.
  RateInfo r{};
  RateInfo_Init(&r, 48000, 64);
  EXPECT_EQ(r.mFilterLoops, 21);
  EXPECT_EQ(r.mFilterRemain, 1);
  EXPECT_EQ(r.mFilterSlope, 1.0 / 21);
  // 750 is the control rate of the call above, 48000 / 64.
  RateInfo_Init(&r, 750, 1);
  EXPECT_EQ(r.mFilterLoops, 0);
  EXPECT_EQ(r.mFilterSlope, 0.0);
}

// Each case edits a fresh copy of the small configuration, brings a World up directly and compares
// the engine heap's free total before and after. A step of bring-up that fails must therefore undo
// the steps before it.
TEST(WorldBringUp, RefusedConfigurationsFailCleanlyAndGiveEverythingBack) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(WorldConfig&);
    // Null means that the edit is not an error and the World must come up.
    const char* error;
  };
  const Case cases[] = {
      {"no real-time memory", [](WorldConfig& c) { c.realTimeMemoryKB = 0; },
       "FAILURE IN SERVER: HashTable allocation failed: out of memory!"},
      {"block size 0", [](WorldConfig& c) { c.blockSize = 0; }, "invalid block size 0"},
      {"more inputs and outputs than audio buses",
       [](WorldConfig& c) {
         // 3 + 2 = 5 channels for 4 buses, one more than fits.
         c.numAudioBuses = 4;
         c.numInputs = 3;
         c.numOutputs = 2;
       },
       "numInputs + numOutputs exceed numAudioBuses"},
      {"no audio buses",
       [](WorldConfig& c) {
         // Inputs and outputs go to 0 as well: 0 + 0 does not exceed 0, so the channel check
         // passes and the failure comes from the arrays. With channels left in, the error text
         // would be that of the case above.
         c.numAudioBuses = 0;
         c.numInputs = 0;
         c.numOutputs = 0;
       },
       "bus-touched arrays not allocated"},
      {"no wire buffers", [](WorldConfig& c) { c.maxWireBuffers = 0; }, "wire buffer allocation failed"},
      {"segment number of a port that cannot exist", [](WorldConfig& c) { c.sharedMemoryId = -5; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorldConfig cfg = WorldHarness::SmallConfig();
    c.edit(cfg);
    // A first World fills the process-wide tables; measure the heap after it.
    WorldHarness h(WorldHarness::SmallConfig());
    // Cleaned up before measuring, so that the blocks of this first World are not counted as in
    // use.
    h.Cleanup();
    const size_t freeBefore = orvane_heap_info().totalFree;
    const char* error = nullptr;
    World* w = World_BringUp(cfg, &error);
    if (!c.error) {
      // A negative number names no segment: the World comes up without one.
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(w->mPrivate->mSharedMemory, nullptr);
      // The World that did come up has to go before the heap is compared below, or its own blocks
      // would look like a leak.
      World_Cleanup(w, false);
    } else {
      EXPECT_EQ(w, nullptr);
      ASSERT_NE(error, nullptr);
      EXPECT_STREQ(error, c.error);
    }
    // Nothing of the failed World is left in the engine heap (the address
    // sanitizer's leak check covers the ordinary heap).
    EXPECT_EQ(orvane_heap_info().totalFree, freeBefore);
  }
}

TEST(WorldBringUp, TeardownReturnsEveryHeapBlockIncludingBufferData) {
  WorldHarness h(WorldHarness::SmallConfig());
  // Brings a World up and down first, so that tables outliving a World are already allocated when
  // the free total is read.
  h.Cleanup();
  const size_t freeBefore = orvane_heap_info().totalFree;
  World* w = World_BringUp(WorldHarness::SmallConfig(), nullptr);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(SoundBuffer_AllocData(&w->mBufferMirror[2], 2, 1000, 48000), 0);
  w->mBuffers[2] = w->mBufferMirror[2];  // installed: both records share the data
  // Buffer 3 has data in mBuffers alone, while its mirror record stays empty. Teardown has to find
  // data held by one record as well as data held by two.
  ASSERT_EQ(SoundBuffer_AllocData(&w->mBuffers[3], 1, 10, 48000), 0);
  World_Cleanup(w, false);
  EXPECT_EQ(orvane_heap_info().totalFree, freeBefore);
  // Buffer 2's block is reachable from both arrays but may be freed just once; a second attempt
  // would show up as a refused free. The count belongs to the heap, not to this World, so a
  // refused free earlier in the process would fail this too.
  EXPECT_EQ(orvane_heap_info().refusedFrees, 0u);
}

// Takes a definition with a variant through receiving, installing and lookup, then tears the World
// down. Nothing is asserted after the cleanup.
TEST(WorldBringUp, TeardownFreesTheDefinitionLibrary) {
  // The sanitizer build's leak check fails this test if a definition outlives the World.
  WorldHarness h(WorldHarness::SmallConfig());
  ASSERT_NE(h.world(), nullptr);
  // The definition built below refers to this unit type by name, so it is registered before the
  // bytes are received.
  ASSERT_TRUE(UnitType_Register(
      "TeardownOsc", 128, [](Unit*) {}, nullptr, 0));
  test::SynthDefBuilder d("teardown");
  d.addControl("freq", 440.f);
  d.controlUnit("TeardownOsc");
  d.addUnit("TeardownOsc", test::Rate::Audio, {d.control(0)}, 1);
  d.addVariant("teardown.low", {220.f});
  const std::vector<uint8_t> bytes = d.bytes(2);
  std::string err;
  GraphDef* list = GraphDef_Recv(h.world(), bytes.data(), bytes.size(), nullptr, &err);
  ASSERT_NE(list, nullptr) << err;
  // Puts the received list into the World's library; from here on it is the teardown that has to
  // free it.
  GraphDef_InstallList(h.world(), list);
  int32_t name[kNodeTypeNameWords];
  Name_Store(name, kNodeTypeNameWords, "teardown.low");
  // Looks up the variant's name rather than "teardown", which proves that the variant was
  // installed too and is part of what teardown must free.
  ASSERT_NE(World_FindGraphDef(h.world(), name), nullptr);
  h.Cleanup();
}

TEST(WorldBringUp, SecondWorldReusesTablesAndRegistries) {
  PluginInterface* table = nullptr;
  {
    WorldHarness first(WorldHarness::SmallConfig());
    ASSERT_NE(first.world(), nullptr);
    // Kept beyond the first World's life for the comparison of addresses below; it is not
    // dereferenced after the inner scope ends.
    table = first.world()->mInterface;
    ASSERT_TRUE(table->registerUnit(
        "OnceOnly", 64, [](Unit*) {}, nullptr, 0));
  }
  WorldHarness second(WorldHarness::SmallConfig());
  ASSERT_NE(second.world(), nullptr);
  EXPECT_EQ(second.world()->mInterface, table);
  // The registration made under the first World is still there.
  EXPECT_NE(UnitType_Find("OnceOnly"), nullptr);
}

// --- The block --------------------------------------------------------------

class WorldBlock : public WorldTest {
 protected:
  // Outputs take buses 0 to 3 and inputs 4 to 11, as the stamp test below expects. The two counts
  // differ so that code mixing them up is noticed.
  WorldConfig Config() const override {
    WorldConfig c = WorldHarness::SmallConfig();
    c.numInputs = 8;
    c.numOutputs = 4;
    return c;
  }
};

TEST_F(WorldBlock, BeginBlockClearsOnlyTheOutputsAndCounts) {
  const size_t n = size_t(world->mBlockSize);
  // A value other than 0 in every bus, so that both a missed clear and a clear that goes too far
  // are visible.
  std::fill_n(world->mAudioBuses, world->mNumAudioBuses * n, 0.5f);
  World_BeginBlock(world);
  EXPECT_EQ(world->mBlockCount, 1);
  for (size_t i = 0; i < world->mNumAudioBuses * n; ++i)
    ASSERT_EQ(world->mAudioBuses[i], i < world->mNumOutputs * n ? 0.f : 0.5f) << i;

  // The count wraps without overflowing a signed number.
  world->mBlockCount = INT32_MAX;
  World_BeginBlock(world);
  EXPECT_EQ(world->mBlockCount, INT32_MIN);
}

TEST_F(WorldBlock, RunBlockStampsTheDeliveredInputsOnly) {
  struct Case {
    uint32_t delivered;
    uint32_t stamped;
  };
  // The last case claims 100 delivered channels for a World with 8 inputs; stamping has to stop at
  // 8 instead of running on past the input buses.
  const Case cases[] = {{0, 0}, {2, 2}, {8, 8}, {100, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delivered);
    // The previous case left its block counts here; without the reset they would fail the check
    // for -1.
    std::fill_n(world->mAudioBusStamps, world->mNumAudioBuses, -1);
    // Offsets other than 0, so that the checks after the block prove that RunBlock resets them.
    world->mSampleOffset = 17;
    world->mSubsampleOffset = 0.25f;
    // BeginBlock advances the count and RunBlock stamps with it, so the order matters for the
    // stamps expected below.
    World_BeginBlock(world);
    World_RunBlock(world, c.delivered);
    EXPECT_EQ(world->mSampleOffset, 0);
    EXPECT_EQ(world->mSubsampleOffset, 0.f);
    for (uint32_t ch = 0; ch < world->mNumAudioBuses; ++ch) {
      // With 2 delivered channels, buses 4 and 5 carry the new count, while the outputs and the
      // remaining inputs stay at -1.
      const bool isStamped = ch >= world->mNumOutputs && ch < world->mNumOutputs + c.stamped;
      ASSERT_EQ(world->mAudioBusStamps[ch], isStamped ? world->mBlockCount : -1) << ch;
    }
  }
}

TEST_F(WorldBlock, WorldRunWithoutATreeOnlyLogs) {
  // Without a root group (or with one that cannot run) the block is skipped
  // with a log line; the World keeps going.
  Group* top = world->mTopGroup;
  world->mTopGroup = nullptr;
  // Discards the lines logged so far, because the comparison below expects exactly two.
  TakeLog();
  World_Run(world);
  World_Run(nullptr);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"ERROR: World_Run: mTopGroup is null",
                                                 "ERROR: World_Run called with null World"}));
  // Gives the World its tree back before the test ends. The check above is an EXPECT, so this line
  // is reached even if it fails.
  world->mTopGroup = top;
}

// --- Notified clients ---------------------------------------------------------

TEST_F(WorldBlock, ClientNumbersAreTakenAndGivenBackInOrder) {
  const uint32_t max = world->mPrivate->mMaxClients;  // 8
  // Registered in the order 100, 50, 75, which differs from the sorted order, so the iteration
  // check below can tell the two apart.
  ReplyRoute a = Route(100), b = Route(50), c = Route(75);

  EXPECT_EQ(World_RegisterClient(world, a, -1), 0);
  EXPECT_EQ(World_RegisterClient(world, a, -1), 0);  // already registered: same number
  EXPECT_EQ(World_RegisterClient(world, b, 5), 5);   // requested and free
  // The numbers left are now 2, 3, 4, 6 and 7.
  EXPECT_EQ(World_RegisterClient(world, c, 5), 1);   // taken: the first free one
  EXPECT_EQ(World_FindClient(world, b), 5);
  EXPECT_EQ(World_FindClient(world, Route(99)), -1);

  // Iteration follows the route order (client id for engine clients).
  std::vector<uint64_t> order;
  for (const ReplyRoute& r : world->mPrivate->mClients) order.push_back(r.mReplyData);
  EXPECT_EQ(order, (std::vector<uint64_t>{50, 75, 100}));

  // Fill up: the table refuses the one beyond the maximum.
  for (uint32_t i = 3; i < max; ++i) EXPECT_GE(World_RegisterClient(world, Route(200 + i), -1), 0);
  // The loop made five registrations, for i from 3 to 7, and used up those five numbers; this
  // would be the ninth client.
  EXPECT_EQ(World_RegisterClient(world, Route(999), -1), -1);

  // A number given back is taken last.
  EXPECT_TRUE(World_UnregisterClient(world, a));
  EXPECT_FALSE(World_UnregisterClient(world, a));
  EXPECT_EQ(World_FindClient(world, a), -1);
  // The 0 that a gave back is the one free number at this point.
  EXPECT_EQ(World_RegisterClient(world, Route(300), -1), 0);
  EXPECT_TRUE(World_UnregisterClient(world, b));
  EXPECT_TRUE(World_UnregisterClient(world, c));
  // 5 was given back before 1, so it comes out first: the free numbers form a queue and are not
  // searched for the smallest.
  EXPECT_EQ(World_RegisterClient(world, Route(301), -1), 5);
  EXPECT_EQ(World_RegisterClient(world, Route(302), -1), 1);
}

// --- Lookups, pool, locks -------------------------------------------------------

TEST_F(WorldBlock, FindsSynthDefinitionsByName) {
  NodeType def{};
  ASSERT_TRUE(Name_Store(def.mName, kNodeTypeNameWords, "sine"));
  // Name and hash are filled in by hand before add, because this record does not come from
  // GraphDef_Recv.
  def.mHash = Hash_Name(def.mName);
  ASSERT_TRUE(world->mPrivate->mGraphDefs->add(&def));

  int32_t words[kNodeTypeNameWords];
  Name_Store(words, kNodeTypeNameWords, "sine");
  // The lookup and the local record have different types, so the addresses are compared as plain
  // pointers.
  EXPECT_EQ(static_cast<void*>(World_FindGraphDef(world, words)), &def);
  // A prefix of the stored name must not match.
  Name_Store(words, kNodeTypeNameWords, "sin");
  EXPECT_EQ(World_FindGraphDef(world, words), nullptr);
  // The record lives on this function's stack, so it has to leave the table before the test
  // returns and the World is torn down.
  world->mPrivate->mGraphDefs->remove(&def);
}

TEST_F(WorldBlock, PoolIsFixedAndRunsOut) {
  const size_t before = World_FreeRtMemory(world);
  std::vector<void*> blocks;
  while (void* p = World_Alloc(world, 4000)) blocks.push_back(p);
  EXPECT_GT(blocks.size(), 100u);
  // The pool is used up to less than one more block with its overhead: 4096 + 128 = 4224 bytes for
  // a request of 4000.
  EXPECT_LT(World_FreeRtMemory(world), size_t{4096 + 128});
  for (void* p : blocks) World_Free(world, p);
  EXPECT_EQ(World_FreeRtMemory(world), before);

  void* p = World_Alloc(world, 100);
  // Grows the block far beyond its first size; the free total below then shows that the old space
  // came back as well.
  p = World_Realloc(world, p, 10000);
  ASSERT_NE(p, nullptr);
  World_Free(world, p);
  EXPECT_EQ(World_FreeRtMemory(world), before);

  // Nothing is asserted here: the pair passes by returning, which it would not do if the lock were
  // still held.
  World_LockNrt(world);
  World_UnlockNrt(world);
}

TEST_F(WorldBlock, CreationSetsDenormalsToZeroOnTheCallingThread) {
#if defined(__SSE2__)
  // Bit 15 of the SSE control register flushes denormal results to zero and bit 6 reads denormal
  // operands as zero; both must be set. The register belongs to the thread, so the check has to
  // run on the one that created the World.
  EXPECT_EQ(_mm_getcsr() & 0x8040u, 0x8040u);
#else
  GTEST_SKIP() << "no SSE control register";
#endif
}

// --- Sound buffers ----------------------------------------------------------------

TEST_F(WorldBlock, SoundBufferAllocation) {
  SoundBuffer buf{};
  // A mark that allocation must leave alone, checked after the successful call.
  buf.mCoord = 2;
  EXPECT_EQ(SoundBuffer_AllocData(&buf, 2, 0, 48000), 1);
  EXPECT_EQ(SoundBuffer_AllocData(&buf, 0, 10, 48000), 1);
  // One sample beyond the limit: at four bytes a sample this is 2^31 bytes, which no longer fits a
  // signed 32-bit size. The 0x1FFFFFFF samples tried next take 2,147,483,644 bytes and do fit.
  EXPECT_EQ(SoundBuffer_AllocData(&buf, 2, 268435456, 48000), 1);  // 536,870,912 samples
  // At the limit the size passes and the heap is asked; one that may not grow refuses.
  orvane_heap_set_area_limit(orvane_heap_info().totalAreaBytes);
  EXPECT_EQ(SoundBuffer_AllocData(&buf, 1, 0x1FFFFFFF, 48000), 1);
  // Set back before the allocation below, which has to succeed.
  orvane_heap_set_area_limit(0);
  EXPECT_EQ(buf.mData, nullptr);  // every failure left the record alone
  EXPECT_EQ(buf.mFrames, 0);

  ASSERT_EQ(SoundBuffer_AllocData(&buf, 2, 44100, 44100), 0);
  ASSERT_NE(buf.mData, nullptr);
  EXPECT_EQ(buf.mChannels, 2);
  EXPECT_EQ(buf.mFrames, 44100);
  EXPECT_EQ(buf.mSamples, 88200);
  // The mask comes from the samples, not the frames: the largest power of two within 88200 is
  // 65536, less one. From 44100 frames it would be 32767.
  EXPECT_EQ(buf.mMask, 65535);
  EXPECT_EQ(buf.mMask1, 65534);
  EXPECT_EQ(buf.mSampleRate, 44100.0);
  EXPECT_EQ(buf.mSampleDur, 1.0 / 44100);
  EXPECT_EQ(buf.mCoord, 2);  // not touched
  for (int32_t i = 0; i < buf.mSamples; ++i) ASSERT_EQ(buf.mData[i], 0.f);
  // This record is in no World's buffer array, so no teardown would free its data.
  orvane_heap_free(buf.mData);
}

// --- The World's own segment -------------------------------------------------------

bool SegmentExists(int port) {
  const std::string path = "/dev/shm/" + sharedSegmentName(port);
  return access(path.c_str(), F_OK) == 0;
}

TEST(WorldSegment, OwnSegmentIsCreatedLaidOutAndRemoved) {
  // The process id keeps test processes running at the same time apart. This test uses 20000 to
  // 39999 and the next one 40000 to 59999, so their ranges do not meet.
  const int port = 20000 + static_cast<int>(getpid() % 20000);
  // A segment left over under this number would make the existence check below meaningless.
  ASSERT_FALSE(SegmentExists(port));
  WorldConfig cfg = WorldHarness::SmallConfig();
  cfg.sharedMemoryId = port;
  {
    WorldHarness h(cfg);
    ASSERT_NE(h.world(), nullptr) << h.error();
    WorldPrivate* wp = h.world()->mPrivate;
    ASSERT_NE(wp->mSharedMemory, nullptr);
    EXPECT_TRUE(wp->mOwnsSharedMemory);
    EXPECT_TRUE(SegmentExists(port));
    EXPECT_EQ(wp->mSharedMemory->size, kSharedSegmentSize);
    // Laid out, but the magic word is left for the host.
    EXPECT_EQ(wp->mSharedMemory->header()->magic, 0u);
    // Compares bytes 4 to 127 with zeros, leaving out the first four. Any difference shows that
    // the layout was written.
    EXPECT_NE(std::memcmp(wp->mSharedMemory->base + 4, std::string(124, '\0').data(), 124), 0);
  }
  // The inner scope has ended the World, and the segment it owned must be gone with it.
  EXPECT_FALSE(SegmentExists(port));
}

TEST(WorldSegment, SegmentHandedInIsUsedButNotReleased) {
  const int port = 40000 + static_cast<int>(getpid() % 20000);
  std::unique_ptr<SharedSegment> segment = createSharedSegment(port);
  ASSERT_NE(segment, nullptr);
  WorldConfig cfg = WorldHarness::SmallConfig();
  // The World gets a bare pointer while the unique_ptr keeps ownership. The segment is declared
  // outside the inner scope so that it outlives the World.
  cfg.sharedMemory = segment.get();
  cfg.sharedMemoryId = 0;
  {
    WorldHarness h(cfg);
    ASSERT_NE(h.world(), nullptr) << h.error();
    EXPECT_EQ(h.world()->mPrivate->mSharedMemory, segment.get());
    EXPECT_FALSE(h.world()->mPrivate->mOwnsSharedMemory);
  }
  EXPECT_TRUE(SegmentExists(port));
  // Writing through the mapping would crash if teardown had unmapped it, which the check of the
  // name alone would not reveal.
  segment->base[200] = 1;  // still mapped
  // The owner's release is what removes the segment.
  segment.reset();
  EXPECT_FALSE(SegmentExists(port));
}

}  // namespace
}  // namespace orvane
