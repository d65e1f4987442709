// Buffer commands without files: memory ("b_alloc", "b_free", "b_zero",
// "b_close", "b_gen"), samples ("b_set" .. "b_query"), memory installed by
// address ("b_allocPtr"), and which buffers a packet of them touches.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_support.h"
#include "engine/services/buffer_blocks.h"
#include "engine/services/engine_heap.h"
#include "server/commands/buffer_command_scope.h"
#include "server/commands/buffer_support.h"
#include "server/plugin_interface.h"

namespace orvane::test {
namespace {

// "ramp": sample i becomes i x scale (first argument, default 1).
void Ramp_Gen(World*, SoundBuffer* buf, OscArgReader* args) {
  const float scale = args->nextFloat(1.f);
  for (int32_t i = 0; i < buf->mSamples; ++i) buf->mData[i] = static_cast<float>(i) * scale;
}

// "regrow": new data of the given frames (one channel), through the table.
void Regrow_Gen(World* world, SoundBuffer* buf, OscArgReader* args) {
  world->mInterface->allocBufferData(buf, 1, args->nextInt(0), 44100.0);
}

std::string FailN(const char* cmd, const char* text, int32_t n) { return M("/fail", cmd, text, n); }

class BufferCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    PluginInterface* table = PluginInterface_Get();
    table->registerBufGen("ramp", Ramp_Gen);
    table->registerBufGen("regrow", Regrow_Gen);
    table->registerBufGen("monoRamp", Ramp_Gen);
    table->setBufGenMaxChannels("monoRamp", 1);
    // A ramp whose second argument names a buffer it reads, as "copy" does.
    table->registerBufGen("rampReading", Ramp_Gen);
    table->setBufGenBufferArgument("rampReading", 2);
  }

  // "frames x channels @ rate" of buffer i, after checking that the record
  // the units read and the command side's record agree.
  std::string Shape(int32_t i) {
    const SoundBuffer& b = world->mBuffers[i];
    const SoundBuffer& m = world->mBufferMirror[i];
    EXPECT_EQ(b.mData, m.mData) << "buffer " << i;
    EXPECT_EQ(b.mFrames, m.mFrames) << "buffer " << i;
    EXPECT_EQ(b.mChannels, m.mChannels) << "buffer " << i;
    EXPECT_EQ(b.mSamples, int64_t{b.mFrames} * b.mChannels) << "buffer " << i;
    if (!b.mData) return "empty";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%dx%d@%g", b.mFrames, b.mChannels, b.mSampleRate);
    return buf;
  }

  // The samples of buffer i that are not 0, as "index=value".
  std::string Samples(int32_t i) {
    const SoundBuffer& b = world->mBuffers[i];
    std::string s;
    for (int32_t k = 0; k < b.mSamples; ++k) {
      if (b.mData[k] == 0.f) continue;
      char buf[48];
      std::snprintf(buf, sizeof buf, "%s%d=%g", s.empty() ? "" : " ", k, static_cast<double>(b.mData[k]));
      s += buf;
    }
    return s;
  }

  int32_t Completed(int32_t i) const { return world->mBufferUpdates[2 * i + 1]; }
};

// --- Memory -------------------------------------------------------------------

TEST_F(BufferCommandsTest, AllocReplacesAndReleasesInOrder) {
  ASSERT_EQ(Send(M("/b_alloc", 5, 100, 1)), 0);
  ExpectReplies({Done("/b_alloc", 5)});
  float* first = world->mBuffers[5].mData;
  ASSERT_EQ(Send(M("/b_set", 5, 3, 1.f)), 0);

  // The completion message runs once the new record is installed, before "/done".
  ASSERT_EQ(Send(M("/b_alloc", 5, 44100, 2, BlobOf(M("/b_query", 5)))), 0);
  ExpectReplies({M("/b_info", 5, 44100, 2, 48000.f), Done("/b_alloc", 5)});
  EXPECT_EQ(Shape(5), "44100x2@48000");
  EXPECT_EQ(Samples(5), "");
  EXPECT_EQ(Completed(5), 2);

  // The earlier data went back to the heap: freeing it again is refused.
  const uint32_t refused = orvane_heap_info().refusedFrees;
  orvane_heap_free(first);
  EXPECT_EQ(orvane_heap_info().refusedFrees, refused + 1);
  TakeLog();
}

// A buffer number outside 0 .. 15 (the World's 16 buffers) names no buffer:
// every buffer command refuses it with the number, and buffer 0 is left as
// it was; so does "/b_gen" for a buffer its generator reads (it once read
// buffer 0 in its place).
TEST_F(BufferCommandsTest, ANumberThatNamesNoBufferIsRefusedByEveryBufferCommand) {
  const std::string file = "/no/such/file.wav";
  for (const int32_t n : {16, -1, 2147483647}) {
    const std::string rows[] = {
        M("/b_alloc", n, 1024),
        M("/b_allocRead", n, file.c_str()),
        M("/b_allocReadChannel", n, file.c_str(), 0, -1, 0),
        M("/b_read", n, file.c_str()),
        M("/b_readChannel", n, file.c_str(), 0, -1, 0, 0, 0),
        M("/b_write", n, "/tmp/never-written.wav", "wav", "float"),
        M("/b_free", n),
        M("/b_close", n),
        M("/b_zero", n),
        M("/b_gen", n, "ramp", 2.f),
        M("/b_gen", 0, "rampReading", 2.f, n),
        M("/b_set", n, 0, 1.f),
        M("/b_setn", n, 0, 1, 1.f),
        M("/b_fill", n, 0, 4, 1.f),
        M("/b_get", n, 0),
        M("/b_getn", n, 0, 2),
        Numbered(28, n, 1024),
        M("/b_allocPtr", n, 0, 10, 1, 48000.f),
    };
    for (const std::string& message : rows) {
      SCOPED_TRACE(Describe(message));
      ASSERT_EQ(Send(M("/b_alloc", 0, 8)), 0);
      Replies();
      float* data = world->mBuffers[0].mData;
      EXPECT_EQ(Send(message), kErr_Failed);
      const std::string name = message[0] == '/' ? std::string(message.c_str()) : "/b_alloc";
      ExpectReplies({FailN(name.c_str(), "index out of range", n)});
      EXPECT_EQ(world->mBuffers[0].mData, data);
      EXPECT_EQ(Shape(0), "8x1@48000");
      EXPECT_EQ(Samples(0), "");
      TakeLog();
    }
  }
}

struct AllocFailCase {
  std::string message;
  std::vector<std::string> replies;
  // The first log line.
  std::string line;
};

TEST_F(BufferCommandsTest, FailedAllocationLeavesTheBufferAsItWas) {
  const std::string allocationFailed = "/b_alloc: memory allocation failed\n";
  const AllocFailCase cases[] = {
      // Fewer than one frame or channel: refused with the size, and the line
      // says the same (nothing ran out).
      {M("/b_alloc", 3),
       {FailN("/b_alloc", "Buffer size not valid: 0 frames, 1 channels (at least 1 of each).", 3)},
       "Buffer size not valid: 0 frames, 1 channels (at least 1 of each).\n"},
      {M("/b_alloc", 3, 10, 0),
       {FailN("/b_alloc", "Buffer size not valid: 10 frames, 0 channels (at least 1 of each).", 3)},
       "Buffer size not valid: 10 frames, 0 channels (at least 1 of each).\n"},
      {M("/b_alloc", 3, -10, 2),
       {FailN("/b_alloc", "Buffer size not valid: -10 frames, 2 channels (at least 1 of each).", 3)},
       "Buffer size not valid: -10 frames, 2 channels (at least 1 of each).\n"},
      // Past the sample limit: refused.
      {M("/b_alloc", 3, 0x10000000, 2),
       {FailN("/b_alloc", "Buffer too large: 268435456 frames, 2 channels.", 3)},
       allocationFailed},
      {M("/b_alloc", 3, 2147483647, 2147483647),
       {FailN("/b_alloc", "Buffer too large: 2147483647 frames, 2147483647 channels.", 3)},
       allocationFailed},
  };
  ASSERT_EQ(Send(M("/b_alloc", 3, 10, 1)), 0);
  ASSERT_EQ(Send(M("/b_set", 3, 4, 0.5f)), 0);
  Replies();
  TakeLog();
  const SoundBuffer before = world->mBufferMirror[3];
  for (const AllocFailCase& c : cases) {
    SCOPED_TRACE(Describe(c.message));
    EXPECT_EQ(Send(c.message), 0);
    ExpectReplies(c.replies);
    const std::vector<std::string> log = TakeLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), c.line);
    EXPECT_EQ(std::memcmp(&world->mBufferMirror[3], &before, sizeof before), 0);
    EXPECT_EQ(Shape(3), "10x1@48000");
    EXPECT_EQ(Samples(3), "4=0.5");
  }
  // An engine heap that cannot grow: refused as out of memory, buffer unchanged.
  orvane_heap_set_area_limit(orvane_heap_info().totalAreaBytes);
  EXPECT_EQ(Send(M("/b_alloc", 3, 50000000, 1)), 0);
  orvane_heap_set_area_limit(0);
  ExpectReplies({FailN("/b_alloc", "Out of memory for 50000000 frames, 1 channels.", 3)});
  EXPECT_EQ(TakeLog().front(), "/b_alloc: memory allocation failed\n");
  EXPECT_EQ(std::memcmp(&world->mBufferMirror[3], &before, sizeof before), 0);

  // The buffer is still whole for the commands that follow.
  EXPECT_EQ(Send(M("/b_gen", 3, "ramp", 2.f)), 0);
  EXPECT_EQ(Samples(3), "1=2 2=4 3=6 4=8 5=10 6=12 7=14 8=16 9=18");
  ExpectReplies({Done("/b_gen", 3)});
  EXPECT_EQ(Send(M("/b_free", 3)), 0);
  const std::vector<std::string> replies = Replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], M("/orvane/buffer/freed", 3, static_cast<int64_t>(reinterpret_cast<uintptr_t>(before.mData))));
  EXPECT_EQ(replies[1], Done("/b_free", 3));
}

// The largest buffer of any layout passes the size check; one sample more is
// too large. The heap may not grow here, so a buffer that passes is refused
// as out of memory instead of taking 2 GiB.
TEST_F(BufferCommandsTest, LargestBufferSizes) {
  struct SizeCase {
    int32_t frames;
    int32_t channels;
    bool allowed;
  };
  // 2^29 - 1 = 233 x 1103 x 2089
  const SizeCase sizes[] = {
      {0x1FFFFFFF, 1, true},  {1, 0x1FFFFFFF, true},  {2304167, 233, true},   {256999, 2089, true},
      {0x20000000, 1, false}, {1, 0x20000000, false}, {0x10000000, 2, false}, {67108864, 8, false},
      {2304168, 233, false},  {256999, 2090, false},  {0, 1, false},          {1, 0, false},
  };
  for (const SizeCase& c : sizes) {
    EXPECT_EQ(Buffer_SizeAllowed(c.frames, c.channels), c.allowed) << c.frames << " x " << c.channels;
  }

  ASSERT_EQ(Send(M("/b_alloc", 3, 10, 1)), 0);
  Replies();
  TakeLog();
  const SoundBuffer before = world->mBufferMirror[3];
  orvane_heap_set_area_limit(orvane_heap_info().totalAreaBytes);
  for (const SizeCase& c : sizes) {
    if (c.frames < 1 || c.channels < 1) continue;
    SCOPED_TRACE(std::to_string(c.frames) + " x " + std::to_string(c.channels));
    char text[96];
    if (c.allowed) {
      std::snprintf(text, sizeof text, "Out of memory for %d frames, %d channels.", c.frames, c.channels);
    } else {
      std::snprintf(text, sizeof text, "Buffer too large: %d frames, %d channels.", c.frames, c.channels);
    }
    EXPECT_EQ(Send(M("/b_alloc", 3, c.frames, c.channels)), 0);
    ExpectReplies({FailN("/b_alloc", text, 3)});
    EXPECT_EQ(std::memcmp(&world->mBufferMirror[3], &before, sizeof before), 0);
    TakeLog();
  }
  orvane_heap_set_area_limit(0);
  EXPECT_EQ(Shape(3), "10x1@48000");
}

TEST_F(BufferCommandsTest, FreeZeroCloseAndGen) {
  ASSERT_EQ(Send(M("/b_alloc", 2, 8, 2)), 0);
  ASSERT_EQ(Send(M("/b_fill", 2, 0, 16, 1.f)), 0);
  Replies();
  ASSERT_EQ(Send(M("/b_zero", 2)), 0);
  ExpectReplies({Done("/b_zero", 2)});
  EXPECT_EQ(Samples(2), "");
  EXPECT_EQ(Send(M("/b_close", 2)), 0);
  ExpectReplies({Done("/b_close", 2)});

  // A generator that fills one channel refuses a buffer of two, with the
  // reason, and writes nothing.
  ASSERT_EQ(Send(M("/b_gen", 2, "monoRamp")), 0);
  ExpectReplies({FailN("/b_gen", "Generator 'monoRamp' fills at most 1 channel(s): the buffer has 2.", 2)});
  EXPECT_EQ(Samples(2), "");
  TakeLog();

  ASSERT_EQ(Send(M("/b_gen", 2, "ramp")), 0);
  ExpectReplies({Done("/b_gen", 2)});
  EXPECT_EQ(Samples(2), "1=1 2=2 3=3 4=4 5=5 6=6 7=7 8=8 9=9 10=10 11=11 12=12 13=13 14=14 15=15");
  // A generator that replaces the data: the record follows, the old data is released.
  const int32_t completed = Completed(2);
  ASSERT_EQ(Send(M("/b_gen", 2, "regrow", 5)), 0);
  ExpectReplies({Done("/b_gen", 2)});
  EXPECT_EQ(Shape(2), "5x1@44100");
  EXPECT_EQ(Completed(2), completed + 1);
  ASSERT_EQ(Send(M("/b_gen", 2, "monoRamp", 2.f)), 0);
  ExpectReplies({Done("/b_gen", 2)});
  EXPECT_EQ(Samples(2), "1=2 2=4 3=6 4=8");

  EXPECT_EQ(Send(M("/b_gen", 2, "nope")), 22);
  ExpectReplies({Fail("/b_gen", "buf gen routine not found")});
  EXPECT_EQ(Send(M("/b_gen", 2, 5)), 7);
  ExpectReplies({Fail("/b_gen", "wrong argument type")});
  EXPECT_EQ(Send(M("/b_gen", 2)), 7);
  ExpectReplies({Fail("/b_gen", "wrong argument type")});

  float* data = world->mBuffers[2].mData;
  ASSERT_EQ(Send(M("/b_free", 2)), 0);
  ExpectReplies(
      {M("/orvane/buffer/freed", 2, static_cast<int64_t>(reinterpret_cast<uintptr_t>(data))), Done("/b_free", 2)});
  EXPECT_EQ(Shape(2), "empty");
  EXPECT_EQ(world->mBuffers[2].mSampleRate, 44100.0);  // the rate stays
  // An empty buffer: only "/done".
  ASSERT_EQ(Send(M("/b_free", 2)), 0);
  ExpectReplies({Done("/b_free", 2)});
  // What the engine host does with the notice: the memory was handed over
  // once, so it is released once.
  ASSERT_TRUE(buffer_block_take_handed_over(data));
  EXPECT_FALSE(buffer_block_take_handed_over(data));
  orvane_heap_release(data);
}

TEST_F(BufferCommandsTest, FreeWithoutAReplyRouteReleasesItself) {
  ASSERT_EQ(Send(M("/b_alloc", 2, 8, 2)), 0);
  Replies();
  float* data = world->mBuffers[2].mData;
  const std::string msg = M("/b_free", 2);
  const ExactBytes bytes(msg);
  ASSERT_EQ(PerformOSCMessage(world, bytes.size(), bytes.data(), nullptr), 0);
  EXPECT_EQ(Shape(2), "empty");
  const uint32_t refused = orvane_heap_info().refusedFrees;
  orvane_heap_free(data);
  EXPECT_EQ(orvane_heap_info().refusedFrees, refused + 1);
  TakeLog();
}

// --- Samples ---------------------------------------------------------------------

struct SampleCase {
  std::string message;
  int32_t code;
  std::vector<std::string> replies;
  const char* samples;  // of buffer 0 afterwards (100 samples: 50 frames x 2)
};

TEST_F(BufferCommandsTest, ImmediateSampleCommandTable) {
  const SampleCase cases[] = {
      {M("/b_set", 0, 5, 0.5f), 0, {}, "5=0.5"},
      {M("/b_set", 0, 5, 0.5f, -1, 0.25f), 8, {Fail("/b_set", "index out of range")}, "5=0.5"},
      {M("/b_set", 0, 100, 1.f), 8, {Fail("/b_set", "index out of range")}, ""},
      {M("/b_set", 0, 99, 2, 1, 3.5), 0, {}, "1=3.5 99=2"},
      {M("/b_set", 77, 6, 1.f), 1, {FailN("/b_set", "index out of range", 77)}, ""},
      {M("/b_set", 0, 7, 1.f, 8), 0, {}, "7=1"},
      {M("/b_fill", 0, -2, 5, 1.f), 0, {}, "0=1 1=1 2=1"},
      {M("/b_fill", 0, 98, 10, 1.f), 0, {}, "98=1 99=1"},
      {M("/b_fill", 0, 100, 1, 1.f, -2147483647 - 1, 2147483647, 1.f), 0, {}, ""},
      {M("/b_fill", 0, 0, 2147483647, 0.5f), 0, {}, nullptr},  // the whole buffer
      {M("/b_setn", 0, 98, 4, 1.f, 2.f, 3.f, 4.f), 0, {}, "98=1 99=2"},
      {M("/b_setn", 0, -2, 5, 1.f, 2.f, 3.f, 4.f), 0, {}, "0=3 1=4"},
      {M("/b_setn", 0, 100, 2, 3, 1, 9.f), 0, {}, ""},  // a missed group's values are its own
      {M("/b_setn", 0, 10, 3, 1.f), 0, {}, "10=1"},
      {M("/b_get", 0), 0, {M("/b_set", 0)}, ""},
      {M("/b_get", -1, 5, 99), 1, {FailN("/b_get", "index out of range", -1)}, ""},
      {M("/b_get", 0, 5, 100), 8, {Fail("/b_get", "index out of range")}, ""},
      {M("/b_get", 0, 2147483647), 8, {Fail("/b_get", "index out of range")}, ""},
      {M("/b_getn", 0, 98, 2), 0, {M("/b_setn", 0, 98, 2, 0.f, 0.f)}, ""},
      {M("/b_getn", 0, 10, 0), 8, {Fail("/b_getn", "index out of range")}, ""},
      {M("/b_getn", 0, 99, 2), 8, {Fail("/b_getn", "index out of range")}, ""},
      {M("/b_getn", 0, 2147483647, 2), 8, {Fail("/b_getn", "index out of range")}, ""},
      {M("/b_getn", 0, -1, 2), 8, {Fail("/b_getn", "index out of range")}, ""},
      {M("/b_query", 0, 7), 0, {M("/b_info", 0, 50, 2, 48000.f, 7, 0, 0, 0.f)}, ""},
      {M("/b_query", -5, 16), 0, {M("/b_info", -5, 0, 0, 0.f, 16, 0, 0, 0.f)}, ""},
      {M("/b_query"), 0, {M("/b_info")}, ""},
      // Buffer 7 has no samples: nothing is written, nothing can be read.
      {M("/b_fill", 7, 0, 5, 1.f), 0, {}, ""},
      {M("/b_setn", 7, 0, 2, 1.f, 2.f), 0, {}, ""},
      {M("/b_set", 7, 0, 1.f), 8, {Fail("/b_set", "index out of range")}, ""},
      {M("/b_getn", 7, 0, 1), 8, {Fail("/b_getn", "index out of range")}, ""},
  };
  ASSERT_EQ(Send(M("/b_alloc", 0, 50, 2)), 0);
  Replies();
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(Describe(c.message));
    std::memset(world->mBuffers[0].mData, 0, 100 * sizeof(float));
    EXPECT_EQ(Send(c.message), c.code);
    ExpectReplies(c.replies);
    if (c.samples) {
      EXPECT_EQ(Samples(0), c.samples);
    }
  }
  EXPECT_EQ(Samples(7), "");
}

TEST_F(BufferCommandsTest, SampleRepliesCarryValuesAndRespectTheirLimits) {
  ASSERT_EQ(Send(M("/b_alloc", 1, 20000, 1)), 0);
  ASSERT_EQ(Send(M("/b_gen", 1, "ramp", 0.5f)), 0);
  Replies();
  EXPECT_EQ(Send(M("/b_getn", 1, 10, 3, 100, 1)), 0);
  ExpectReplies({M("/b_setn", 1, 10, 3, 5.f, 5.5f, 6.f, 100, 1, 50.f)});
  EXPECT_EQ(Send(M("/b_getn", 1, 0, 13098)), 0);
  EXPECT_EQ(Replies().size(), 1u);
  EXPECT_EQ(Send(M("/b_getn", 1, 0, 13100)), 1);
  ExpectReplies({Fail("/b_getn", "buffer overflow")});
  // "/b_info" keeps to 8,192 bytes: 16 + 20 bytes per buffer.
  std::string many = M("/b_query", 1);
  {
    static char raw[70000];
    osc::OutboundPacketStream p(raw, sizeof raw);
    p << osc::BeginMessage("/b_query");
    for (int i = 0; i < 420; ++i) p << 1;
    p << osc::EndMessage;
    many = std::string(p.Data(), p.Size());
  }
  EXPECT_EQ(Send(many), 1);
  ExpectReplies({Fail("/b_query", "buffer overflow")});
}

// --- Groups that run past the end --------------------------------------------------

// A set or fill command whose first group runs past the end of what it
// writes (a buffer's samples, the control buses, a synth's controls),
// followed by a second group. A group's values past the end are dropped and
// the next group is read after the group's count, so no value of the client's
// is ever taken for an index. "/b_set" and "/c_setn" refuse what runs past
// the end instead, keeping what came before it.
struct PastTheEndCase {
  const char* what;
  std::string message;
  int32_t code;
  std::vector<std::string> replies;
  std::string written;  // what is not 0 in buffer 7 and the buses, then synth 1000's controls
};

class GroupsPastTheEndTest : public TreeCommandsTest {
 protected:
  // Buffer 7's samples and the control buses that are not 0, as
  // "b:index=value c:index=value"; then the controls of synth 1000.
  std::string Written() {
    std::string s;
    const auto add = [&](const char* kind, int64_t k, float v) {
      if (v == 0.f) return;
      char buf[48];
      std::snprintf(buf, sizeof buf, "%s%s%lld=%g", s.empty() ? "" : " ", kind, static_cast<long long>(k),
                    static_cast<double>(v));
      s += buf;
    };
    const SoundBuffer& b = world->mBuffers[7];
    for (int32_t k = 0; k < b.mSamples; ++k) add("b", k, b.mData[k]);
    for (uint32_t k = 0; k < world->mNumControlBuses; ++k) add("c", k, world->mControlBuses[k]);
    return s + " | " + ControlsText(world, 1000);
  }
};

TEST_F(GroupsPastTheEndTest, SetAndFillCommandsTable) {
  const int32_t lastBus = static_cast<int32_t>(world->mNumControlBuses) - 1;
  const std::string twoLast = "c" + std::to_string(lastBus - 1) + "=1 c" + std::to_string(lastBus) + "=1";
  const PastTheEndCase cases[] = {
      {"b_setn: 3 and 4 are dropped; 5 6 is a group of 6 with no values",
       M("/b_setn", 7, 98, 4, 1.f, 2.f, 3.f, 4.f, 5, 6),
       0,
       {},
       "b98=1 b99=2 | 440 0.5 1 2 7"},
      {"b_setn: the second group after the first's count",
       M("/b_setn", 7, 98, 4, 1.f, 2.f, 3.f, 4.f, 10, 2, 5.f, 6.f),
       0,
       {},
       "b10=5 b11=6 b98=1 b99=2 | 440 0.5 1 2 7"},
      {"b_setn: before the start, each value at its own index",
       M("/b_setn", 7, -2, 4, 1.f, 2.f, 3.f, 4.f, 10, 1, 5.f),
       0,
       {},
       "b0=3 b1=4 b10=5 | 440 0.5 1 2 7"},
      {"b_setn: a group wholly past the end keeps its values",
       M("/b_setn", 7, 100, 2, 1.f, 2.f, 10, 1, 5.f),
       0,
       {},
       "b10=5 | 440 0.5 1 2 7"},
      {"b_setn: a count of 0 takes no values", M("/b_setn", 7, 98, 0, 10, 1, 5.f), 0, {}, "b10=5 | 440 0.5 1 2 7"},
      {"b_fill", M("/b_fill", 7, 98, 4, 1.f, 10, 2, 5.f), 0, {}, "b10=5 b11=5 b98=1 b99=1 | 440 0.5 1 2 7"},
      {"b_set refuses the pair past the end",
       M("/b_set", 7, 99, 1.f, 100, 2.f, 10, 5.f),
       8,
       {Fail("/b_set", "index out of range")},
       "b99=1 | 440 0.5 1 2 7"},
      {"c_setn refuses the group past the end",
       M("/c_setn", 10, 1, 5.f, lastBus - 1, 4, 1.f, 2.f, 3.f, 4.f, 20, 1, 6.f),
       8,
       {Fail("/c_setn", "index out of range")},
       "c10=5 | 440 0.5 1 2 7"},
      {"c_setn: a count of 0 at a bus takes no values", M("/c_setn", 3, 0, 7, 1, 9.f), 0, {}, "c7=9 | 440 0.5 1 2 7"},
      {"c_fill", M("/c_fill", lastBus - 1, 4, 1.f, 10, 2, 5.f), 0, {}, "c10=5 c11=5 " + twoLast + " | 440 0.5 1 2 7"},
      {"n_setn by index", M("/n_setn", 1000, 3, 4, 11.f, 12.f, 13.f, 14.f, 0, 1, 100.f), 0, {}, " | 100 0.5 1 11 12"},
      {"n_setn by name stays within the name",
       M("/n_setn", 1000, "pair", 3, 11.f, 12.f, 13.f, "amp", 1, 0.25f),
       0,
       {},
       " | 440 0.25 11 12 7"},
      {"n_setn before the first control", M("/n_setn", 1000, -1, 2, 5.f, 6.f, 1, 1, 0.25f), 0, {}, " | 6 0.25 1 2 7"},
      {"n_fill", M("/n_fill", 1000, 3, 4, 9.f, 0, 1, 100.f), 0, {}, " | 100 0.5 1 9 9"},
  };
  for (const PastTheEndCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + Describe(c.message));
    BuildTree({M("/s_new", "ctl", 1000, 0, 0)}, "0[1000]");
    ASSERT_EQ(Send(M("/b_alloc", 7, 100)), 0);
    Replies();
    std::fill(world->mControlBuses, world->mControlBuses + world->mNumControlBuses, 0.f);
    EXPECT_EQ(Send(c.message), c.code);
    ExpectReplies(c.replies);
    EXPECT_EQ(Written(), c.written);
  }
}

// --- Memory by address -------------------------------------------------------------

class AllocPtrTest : public BufferCommandsTest {
 protected:
  void TearDown() override {
    buffer_block_forget_all();
    BufferCommandsTest::TearDown();
  }
  static int64_t Address(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }
};

TEST_F(AllocPtrTest, InstallsOnlyWhatTheEngineIssued) {
  float* block = buffer_block_issue(1000, 2);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(Send(M("/b_alloc", 4, 10, 1)), 0);
  Replies();
  float* oldData = world->mBuffers[4].mData;

  ASSERT_EQ(Send(M("/b_allocPtr", 4, Address(block), 1000, 2, 48000.f, "x")), 0);
  ExpectReplies({Done("/b_allocPtr", 4), M("/orvane/buffer/allocated", "x", 4)});
  EXPECT_EQ(Shape(4), "1000x2@48000");
  EXPECT_EQ(world->mBuffers[4].mData, block + 6);  // three guard frames
  EXPECT_EQ(world->mBuffers[4].mMask, 1023);
  // The data it replaced went back to the heap.
  const uint32_t refused = orvane_heap_info().refusedFrees;
  orvane_heap_free(oldData);
  EXPECT_EQ(orvane_heap_info().refusedFrees, refused + 1);
  TakeLog();

  // The same block a second time, anywhere: refused, and the buffer keeps what it had.
  ASSERT_EQ(Send(M("/b_alloc", 5, 10, 1)), 0);
  Replies();
  const SoundBuffer before5 = world->mBufferMirror[5];
  const std::string again = M("/b_allocPtr", 5, Address(block), 1000, 2, 48000.f, "y");
  EXPECT_EQ(Send(again), 0);
  ExpectReplies({FailN("/b_allocPtr", "Buffer allocation failed", 5)});
  EXPECT_EQ(std::memcmp(&world->mBufferMirror[5], &before5, sizeof before5), 0);

  // Freeing it names the block the heap issued, not the data pointer.
  ASSERT_EQ(Send(M("/b_free", 4)), 0);
  ExpectReplies({M("/orvane/buffer/freed", 4, Address(block)), Done("/b_free", 4)});
  EXPECT_FALSE(buffer_block_take_handed_over(block + 6));  // the data pointer is not what was handed over
  ASSERT_TRUE(buffer_block_take_handed_over(block));
  EXPECT_EQ(buffer_block_count(), 0);
  orvane_heap_release(block);
}

TEST_F(AllocPtrTest, HostileAddressesAndShapesAreRefused) {
  float* block = buffer_block_issue(100, 1);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(Send(M("/b_alloc", 6, 10, 1)), 0);
  Replies();
  const SoundBuffer before = world->mBufferMirror[6];
  float local[400] = {};
  std::vector<std::string> cases = {
      M("/b_allocPtr", 6, Address(block + 1), 100, 1, 48000.f, "inside"),
      M("/b_allocPtr", 6, Address(local), 100, 1, 48000.f, "stack"),
      M("/b_allocPtr", 6, Address(before.mData), 10, 1, 48000.f, "another buffer's data"),
      M("/b_allocPtr", 6, 0x12345678, 100, 1, 48000.f, "32-bit"),
      M("/b_allocPtr", 6, Address(block), 101, 1, 48000.f, "more than issued"),
      M("/b_allocPtr", 6, Address(block), 50, 3, 48000.f, "wider than issued"),
      M("/b_allocPtr", 6, Address(block), 100, 0, 48000.f, "no channels"),
      M("/b_allocPtr", 6, Address(block), 0, 1, 48000.f, "no frames"),
      M("/b_allocPtr", 6, 0, 100, 1, 48000.f, "null"),
      M("/b_allocPtr", 6, "text", 100, 1, 48000.f, "string address"),
  };
  // The block's low 32 bits name another address only where the block lies
  // above them; a block the heap placed low is rightly installed by them.
  if (Address(block) > INT32_MAX)
    cases.push_back(M("/b_allocPtr", 6, static_cast<int32_t>(Address(block)), 100, 1, 48000.f, "low half"));
  for (const std::string& c : cases) {
    SCOPED_TRACE(Describe(c));
    EXPECT_EQ(Send(c), 0);
    ExpectReplies({FailN("/b_allocPtr", "Buffer allocation failed", 6)});
    EXPECT_EQ(std::memcmp(&world->mBufferMirror[6], &before, sizeof before), 0);
    EXPECT_EQ(Shape(6), "10x1@48000");
  }
  // A buffer number out of range is not buffer 0 here: it is refused as
  // every buffer command refuses it, and the block stays unclaimed.
  EXPECT_EQ(Send(M("/b_allocPtr", 16, Address(block), 100, 1, 48000.f, "x")), kErr_Failed);
  ExpectReplies({FailN("/b_allocPtr", "index out of range", 16)});
  TakeLog();

  // Still issued and unused: it installs, without an identifier no notice.
  EXPECT_EQ(Send(M("/b_allocPtr", 6, Address(block), 100, 1, 22050.f)), 0);
  ExpectReplies({Done("/b_allocPtr", 6)});
  EXPECT_EQ(Shape(6), "100x1@22050");
  // Replaced by b_alloc: the block goes back whole.
  ASSERT_EQ(Send(M("/b_alloc", 6, 4, 1)), 0);
  Replies();
  EXPECT_EQ(buffer_block_count(), 0);
  const uint32_t refused = orvane_heap_info().refusedFrees;
  orvane_heap_free(block);
  EXPECT_EQ(orvane_heap_info().refusedFrees, refused + 1);
  TakeLog();
}

// ---------------------------------------------------------------------------
// Which buffers a packet touches, read without performing it: each row names
// the form whose buffers a later command must not overtake.

// The buffers in the order found, "every", and the flags.
std::string Listed(const BufferScope& s) {
  std::string text;
  if (s.everyBuffer) text = "every";
  for (int32_t i = 0; i < s.count && !s.everyBuffer; ++i)
    text += (text.empty() ? "" : " ") + std::to_string(s.buffers[i]);
  if (s.afterEarlierPackets) text += " (after earlier)";
  if (s.loadsInPlace) text += " (loads in place)";
  return text;
}

class BufferCommandScope : public BufferCommandsTest {};

TEST_F(BufferCommandScope, EachFormTouchesTheBuffersItsCommandsName) {
  const std::string file = "/no/such/file.wav";
  const std::string fillSeven = M("/b_fill", 7, 0, 10, 0.5f);
  // Completions inside completions, as deep as they are performed and one
  // deeper.
  std::string performed = M("/b_zero", 6);
  for (int i = 0; i < kMaxCompletionDepth; ++i) performed = M("/b_zero", 1, BlobOf(performed));
  const std::string deep = M("/b_zero", 1, BlobOf(performed));
  struct Row {
    const char* what;
    std::string packet;
    std::string touched;
  };
  const Row rows[] = {
      {"a command on no buffer", M("/n_set", 1000, 0, 1.f), ""},
      {"a buffer command by name", M("/b_free", 3), "3"},
      {"a buffer command by number", Numbered(32, 3), "3"},
      {"the bare name", M("b_zero", 5), "5"},
      {"a number out of range addresses buffer 0", M("/b_set", 99, 0, 1.f), "0"},
      {"every buffer of a query", M("/b_query", 1, 2, 3), "1 2 3"},
      {"more buffers than a scope lists", M("/b_query", 0, 1, 2, 3, 4, 5, 6, 7, 8), "every"},
      {"the buffer a generator reads", M("/b_gen", 4, "rampReading", 1.f, 5), "4 5"},
      {"another generator names one", M("/b_gen", 4, "sine1", 0, 5), "4"},
      {"a completion message", M("/b_alloc", 2, 10, 1, BlobOf(M("/b_zero", 6))), "2 6"},
      {"a completion of a command on no buffer", M("/d_recv", BlobOf(std::string("HXgf")), BlobOf(M("/b_free", 5))),
       "5"},
      {"a load", M("/b_allocRead", 2, file.c_str()), "2"},
      {"a load and what its completion message fills", M("/b_allocRead", 2, file.c_str(), 0, 0, BlobOf(fillSeven)),
       "2 7"},
      {"a sync", M("/sync", 1), " (after earlier)"},
      {"a bundle", Bundle({M("/b_free", 2), M("/n_set", 1, 0, 1.f), M("/b_zero", 9)}), "2 9"},
      {"a bundle that loads and goes on with the buffer", Bundle({M("/b_allocRead", 2, file.c_str()), M("/b_free", 2)}),
       "2 (loads in place)"},
      {"a bundle that uses the buffer, then loads it", Bundle({M("/b_free", 2), M("/b_allocRead", 2, file.c_str())}),
       "2"},
      {"a bundle that goes on with what a load's completion fills",
       Bundle({M("/b_allocRead", 2, file.c_str(), 0, 0, BlobOf(fillSeven)), M("/b_get", 7, 0)}),
       "2 7 (loads in place)"},
      {"a bundle that loads two buffers",
       Bundle({M("/b_allocRead", 2, file.c_str()), M("/b_allocRead", 3, file.c_str())}), "2 3"},
      {"completion messages as deep as they are performed", performed, "1 6"},
      {"nested too deep to look into: after everything", deep, "every (after earlier)"},
      {"not a message", std::string("\xff\xff\xff", 3), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Listed(BufferScope_OfPacket(world, row.packet.data(), static_cast<int32_t>(row.packet.size()))),
              row.touched);
  }

  // What a load touches: its buffer and what its completion message does.
  EXPECT_EQ(Listed(BufferScope_OfLoad(world, 2, fillSeven.data(), static_cast<int32_t>(fillSeven.size()))), "2 7");
  EXPECT_EQ(Listed(BufferScope_OfLoad(world, 40, nullptr, 0)), "0");
}

TEST_F(BufferCommandScope, ScopesMeetWhenTheyShareABuffer) {
  BufferScope a, b, every, none;
  a.add(1);
  a.add(2);
  b.add(3);
  every.everyBuffer = true;
  EXPECT_FALSE(a.meets(b));
  b.add(2);
  EXPECT_TRUE(a.meets(b));
  EXPECT_TRUE(every.meets(a));
  EXPECT_TRUE(a.meets(every));
  EXPECT_FALSE(every.meets(none)) << "a packet that touches no buffer meets nothing";
  EXPECT_FALSE(none.meets(every));
}

}  // namespace
}  // namespace orvane::test
