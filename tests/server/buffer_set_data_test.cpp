// Installing caller-owned sample data as a World buffer.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/world_fixture.h"
#include "server/buffer_set_data.h"
#include "server/world.h"

namespace orvane {
namespace {

// Installs caller-owned arrays through buffer_set_data and checks what that leaves in the World.
// Each buffer has two records, mBuffers and mBufferMirror, and a pair of counters in
// mBufferUpdates: the acknowledged count at 2 * n and the completed count at 2 * n + 1. A
// successful call must leave both records byte for byte alike and raise only the completed count.
// A refused call returns -1, logs one line and leaves the records and counts as they were. Tests
// that install data blank both records before they return, because the arrays end with the test
// body.
class BufferSetData : public test::WorldTest {};

TEST_F(BufferSetData, InstallsIntoBothRecordsAndCountsTheUpdate) {
  struct Case {
    int32_t buffer;
    int32_t frames;
    int32_t channels;
    bool guard;
    // The largest power of two not above the sample count, less one: 44100 frames of 2 channels
    // are 88200 samples, so 65536 - 1 = 65535.
    int32_t mask;
    // One less than mask, so a single sample gives 0 and -1.
    int32_t mask1;
  };
  const Case cases[] = {
      {0, 1000, 1, false, 511, 510},
      {3, 44100, 2, false, 65535, 65534},
      {15, 1, 1, false, 0, -1},  // the last buffer; one sample
      {5, 512, 2, true, 1023, 1022},
  };
  // Room for the largest case, 88200 samples.
  std::vector<float> data(100000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer);
    world->mBufferMirror[c.buffer].mCoord = 2;
    world->mBufferMirror[c.buffer].mSndFile = reinterpret_cast<SNDFILE*>(&data);  // stale fields are cleared
    // Read before the call, since the check below is for a rise of exactly one.
    const int32_t completed = world->mBufferUpdates[2 * c.buffer + 1];
    ASSERT_EQ(buffer_set_data(world, c.buffer, data.data(), c.frames, c.channels, 44100.0, c.guard), 0);
    const SoundBuffer& b = world->mBufferMirror[c.buffer];
    // With guard the data starts three frames in: 3 * 2 channels = 6 floats for buffer 5.
    EXPECT_EQ(b.mData, data.data() + (c.guard ? 3 * c.channels : 0));
    EXPECT_EQ(b.mChannels, c.channels);
    EXPECT_EQ(b.mFrames, c.frames);
    EXPECT_EQ(b.mSamples, c.frames * c.channels);
    EXPECT_EQ(b.mMask, c.mask);
    EXPECT_EQ(b.mMask1, c.mask1);
    EXPECT_EQ(b.mCoord, 0);
    EXPECT_EQ(b.mSndFile, nullptr);
    EXPECT_EQ(b.mSampleRate, 44100.0);
    EXPECT_EQ(b.mSampleDur, 1.0 / 44100.0);
    // Compares raw bytes, padding included, so the second record has to be a full copy of the
    // first.
    EXPECT_EQ(std::memcmp(&world->mBuffers[c.buffer], &b, sizeof b), 0);
    EXPECT_EQ(world->mBufferUpdates[2 * c.buffer + 1], completed + 1);
    EXPECT_EQ(world->mBufferUpdates[2 * c.buffer], 0);  // acknowledged is not touched
  }
  EXPECT_TRUE(TakeLog().empty());
  // The World does not own installed data: nothing is handed to the heap at teardown.
  for (const Case& c : cases) world->mBuffers[c.buffer] = world->mBufferMirror[c.buffer] = SoundBuffer{};
}

// A shape whose sample count fits 32 bits while three guard frames of it do
// not: the guard offset is computed without overflowing. The data pointer is
// only compared, never read.
TEST_F(BufferSetData, GuardOfManyChannelsDoesNotOverflow) {
  float data[4] = {};
  // Three frames are 2,400,000,000 samples, above the int32 limit of 2,147,483,647, while one
  // frame still fits.
  constexpr int32_t kChannels = 800000000;
  // Worked out on integers, as the address lies far outside the four-float array.
  const auto expected = reinterpret_cast<uintptr_t>(data) + uintptr_t{3} * kChannels * sizeof(float);
  ASSERT_EQ(buffer_set_data(world, 1, data, 1, kChannels, 48000.0, true), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(world->mBufferMirror[1].mData), expected);
  EXPECT_EQ(world->mBufferMirror[1].mSamples, kChannels);
  world->mBuffers[1] = world->mBufferMirror[1] = SoundBuffer{};
}

TEST_F(BufferSetData, RefusalsLogAndChangeNothing) {
  float data[16] = {};
  struct Case {
    const char* name;
    bool noWorld;
    bool noData;
    int32_t buffer;
    int32_t frames;
    int32_t channels;
    const char* line;
  };
  // Buffer numbers -1 and 16 sit just outside 0 to 15. In the last row 0x40000000 * 4 is 2^32,
  // which would wrap to 0 in 32 bits.
  const Case cases[] = {
      {"no world", true, false, 0, 4, 1, "[buffer_set_data] Error: NULL world or data pointer\n"},
      {"no data", false, true, 0, 4, 1, "[buffer_set_data] Error: NULL world or data pointer\n"},
      {"negative number", false, false, -1, 4, 1, "[buffer_set_data] Error: Invalid buffer number -1 (max: 15)\n"},
      {"number of buffers", false, false, 16, 4, 1, "[buffer_set_data] Error: Invalid buffer number 16 (max: 15)\n"},
      {"no frames", false, false, 2, 0, 1, "[buffer_set_data] Error: Invalid dimensions (frames: 0, channels: 1)\n"},
      {"no channels", false, false, 2, 4, 0, "[buffer_set_data] Error: Invalid dimensions (frames: 4, channels: 0)\n"},
      {"negative frames", false, false, 2, -4, 2,
       "[buffer_set_data] Error: Invalid dimensions (frames: -4, channels: 2)\n"},
      {"samples beyond int32", false, false, 2, 0x40000000, 4,
       "[buffer_set_data] Error: Invalid dimensions (frames: 1073741824, channels: 4)\n"},
  };
  // Drops earlier log lines, so that each row can be compared with exactly one line.
  TakeLog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buffer_set_data(c.noWorld ? nullptr : world, c.buffer, c.noData ? nullptr : data, c.frames, c.channels,
                              48000.0, false),
              -1);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{c.line});
  }
  // Checked over all buffers, so a write to a wrong slot shows too.
  for (uint32_t i = 0; i < world->mNumBuffers; ++i) {
    EXPECT_EQ(world->mBufferMirror[i].mData, nullptr);
    EXPECT_EQ(world->mBuffers[i].mData, nullptr);
    EXPECT_EQ(world->mBufferUpdates[2 * i + 1], 0);
  }
}

}  // namespace
}  // namespace orvane
