// The plug-in interface table and what stands behind it: registration of a
// family's units, commands and buffer generators, the "cmd" handler, the sine
// tables, seeds, sound-file format names and scope slots.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <osc/OscOutboundPacketStream.h>

#include "engine/services/engine_runtime_state.h"
#include "engine/services/shared_segment_layout.h"
#include "fixtures/world_fixture.h"
#include "server/command_library.h"
#include "server/hash_table.h"
#include "server/perform_osc.h"
#include "server/plugin_interface.h"
#include "server/random_seed.h"
#include "server/scope_slots.h"
#include "server/sound_file_format.h"
#include "server/unit_registry.h"
#include "server/world.h"

namespace orvane {
namespace {

using test::WorldTest;

// The argument bytes of an OSC message (what follows its address).
template <typename F>
std::string Args(F&& build) {
  // The static buffer is overwritten by later calls, which is harmless because the result is
  // copied into a std::string before returning.
  static char buffer[4096];
  osc::OutboundPacketStream p(buffer, sizeof buffer);
  p << osc::BeginMessage("/cmd");
  build(p);
  p << osc::EndMessage;
  // The address takes 4 characters plus a terminator, padded to 8, so the copy starts at the type
  // tags. The length is passed explicitly because OSC data contains zero bytes.
  return std::string(p.Data() + 8, p.Size() - 8);  // "/cmd" padded to 8 bytes
}

// --- A test-only family, registered exactly as a family registers -------------

namespace test_family {

// Null until Load stores the pointer it was given, so nothing in the family may use it before
// then.
PluginInterface* ft = nullptr;  // the family's own copy of the table
// Handed to the registry as user data of "testPing". It only accumulates, so the 42 expected below
// is the sum of one ping starting from 0.
int gPings = 0;

// These four stay empty because the test only compares addresses or flags: it checks that the
// registry stored the right pointer and never calls them itself.
void TestGain_Ctor(Unit*) {}
void TestGain_Dtor(Unit*) {}
void TestGain_Reset(Unit*, OscArgReader*) {}
void TestGain_Query(Unit*, OscArgReader*, const ReplyRoute*) {}

// Fills the buffer with value x index (first argument, default 1).
void TestRamp_BufGen(World*, SoundBuffer* buf, OscArgReader* args) {
  // With 0.5 as the argument, index 7 receives 3.5. Both are exact in binary, so the test can
  // compare without a tolerance.
  const float value = args->nextFloat(1.f);
  for (int32_t i = 0; i < buf->mSamples; ++i) buf->mData[i] = value * static_cast<float>(i);
}

// Adds its integer argument to the user data and answers "/pong" with it.
void TestPing_Cmd(World*, void* userData, OscArgReader* args, const ReplyRoute* route) {
  // A missing argument reads as 0, which leaves the sum unchanged but still sends a reply.
  const int32_t v = args->nextInt(0);
  *static_cast<int*>(userData) += v;
  // The reply needs 16 bytes: 8 for the padded address, 4 for the type tags and 4 for the integer.
  char buffer[64];
  osc::OutboundPacketStream p(buffer, sizeof buffer);
  p << osc::BeginMessage("/pong") << v << osc::EndMessage;
  // The route is dereferenced without a check, so this command must be run with a non-null one.
  ReplyRoute_Send(*route, p.Data(), static_cast<int32_t>(p.Size()));
}

// Only its size matters. The float sits at offset 72 without padding, giving 76 bytes, which is
// not a multiple of 8 and so makes the rounding of the allocation size visible.
struct TestGainState {
  char header[72];  // stands for the Unit header
  float gain;
};

// The order matters: ft is set first because the other lines go through it, and the unit is
// registered before its commands and its minimum inputs and outputs, which refer to it by name and
// are refused for an unknown type.
void Load(PluginInterface* table) {
  ft = table;
  ft->registerUnit("TestGain", sizeof(TestGainState), TestGain_Ctor, TestGain_Dtor, 0);
  ft->registerUnitCmd("TestGain", "reset", TestGain_Reset);
  ft->registerUnitCmdWithReply("TestGain", "query", TestGain_Query);
  ft->setUnitMinIO("TestGain", 1, 1);
  ft->registerBufGen("testRamp", TestRamp_BufGen);
  ft->registerPlugInCmd("testPing", TestPing_Cmd, &gPings);
}

}  // namespace test_family

class PluginFamily : public WorldTest {};

TEST_F(PluginFamily, RegistersThroughTheTableAndIsServedWhileTheWorldRuns) {
  test_family::Load(world->mInterface);

  UnitType* gain = UnitType_Find("TestGain");
  ASSERT_NE(gain, nullptr);
  EXPECT_EQ(gain->mAllocSize, 80u);  // 76 rounded up to a multiple of 8
  EXPECT_EQ(gain->mCtor, test_family::TestGain_Ctor);
  EXPECT_EQ(gain->mDtor, test_family::TestGain_Dtor);
  EXPECT_EQ(gain->mMinInputs, 1);
  EXPECT_EQ(gain->mMinOutputs, 1);
  UnitCmd* reset = UnitCmd_Find(gain, "reset");
  UnitCmd* query = UnitCmd_Find(gain, "query");
  ASSERT_NE(reset, nullptr);
  ASSERT_NE(query, nullptr);
  // Both kinds of unit command are found through the same lookup by name. The flag tells them
  // apart, and for "query" the handler is in mReplyFunc.
  EXPECT_FALSE(reset->mWithReply);
  EXPECT_TRUE(query->mWithReply);
  EXPECT_EQ(query->mReplyFunc, test_family::TestGain_Query);
  EXPECT_EQ(UnitCmd_Find(gain, "other"), nullptr);

  // Blocks run the tree; between them the family uses the table as its units would.
  TakeLog();
  PluginInterface* ft = test_family::ft;
  for (int block = 0; block < 3; ++block) {
    RunBlock(2);
    void* mem = ft->rtAlloc(world, 256);
    ASSERT_NE(mem, nullptr);
    ft->rtFree(world, mem);
  }
  EXPECT_EQ(world->mBlockCount, 3);
  EXPECT_TRUE(TakeLog().empty());
  // The index is the first one past the output buses, and its stamp matches the count of the block
  // just run.
  EXPECT_EQ(world->mAudioBusStamps[world->mNumOutputs], 3);

  // A buffer generator fills a buffer whose data came through the table.
  SoundBuffer* buf = &world->mBufferMirror[1];
  // One channel of 8 frames gives indexes 0 to 7. The generator writes without checking the data
  // pointer, so a failed allocation must stop the test here.
  ASSERT_EQ(ft->allocBufferData(buf, 1, 8, world->mSampleRate), 0);
  BufGen* ramp = BufGen_Find("testRamp");
  ASSERT_NE(ramp, nullptr);
  std::string args = Args([](osc::OutboundPacketStream& p) { p << 0.5f; });
  OscArgReader reader(args.data(), static_cast<int32_t>(args.size()));
  ramp->mFunc(world, buf, &reader);
  EXPECT_EQ(buf->mData[7], 3.5f);

  // "cmd" reaches the plug-in command with the route it came with.
  ReplyRoute route = Route(9);
  // The name is consumed before the handler runs, so the handler's first nextInt yields 42 rather
  // than meeting the string.
  args = Args([](osc::OutboundPacketStream& p) { p << "testPing" << 42; });
  EXPECT_EQ(PlugIn_RunCommand(world, static_cast<int32_t>(args.size()), args.data(), &route), 0);
  EXPECT_EQ(test_family::gPings, 42);
  std::vector<test::CapturedReply> replies = TakeReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].client, 9u);
  // The expected packet is built with the same library, so the comparison covers address padding,
  // type tags and byte order as well as the value.
  char expected[64];
  osc::OutboundPacketStream p(expected, sizeof expected);
  p << osc::BeginMessage("/pong") << 42 << osc::EndMessage;
  EXPECT_EQ(replies[0].bytes, std::string(p.Data(), p.Size()));
}

// --- Registration rules ----------------------------------------------------------

void Ctor(Unit*) {}
void Cmd(Unit*, OscArgReader*) {}
void Gen(World*, SoundBuffer*, OscArgReader*) {}
void Plug(World*, void*, OscArgReader*, const ReplyRoute*) {}

// Registration and lookup take no World, so the names used here must not be taken elsewhere: the
// first registration of each has to succeed for the later checks to mean anything.
TEST_F(PluginFamily, RegistrationRules) {
  const std::string name31(31, 'u');
  const std::string name32(32, 'u');
  // A name taken keeps its first registration.
  EXPECT_TRUE(UnitType_Register("RegSinOsc", 100, Ctor, nullptr, 1));
  // Size and flags both differ from the first call, so an overwrite would show. The kept size is
  // 104, which is 100 rounded up to a multiple of 8.
  EXPECT_FALSE(UnitType_Register("RegSinOsc", 200, Ctor, nullptr, 0));
  EXPECT_EQ(UnitType_Find("RegSinOsc")->mAllocSize, 104u);
  EXPECT_EQ(UnitType_Find("RegSinOsc")->mFlags, 1);
  // Names: 31 characters fit, 32 do not; none is refused.
  EXPECT_TRUE(UnitType_Register(name31.c_str(), 8, Ctor, nullptr, 0));
  EXPECT_FALSE(UnitType_Register(name32.c_str(), 8, Ctor, nullptr, 0));
  // The 31-character name is a prefix of this one, so a lookup that compared only the first 31
  // characters would wrongly find it.
  EXPECT_EQ(UnitType_Find(name32.c_str()), nullptr);
  EXPECT_NE(UnitType_Find(name31.c_str()), nullptr);
  EXPECT_FALSE(UnitType_Register(nullptr, 8, Ctor, nullptr, 0));
  // A constructor is required, whereas the destructor may be null, as the successful registrations
  // above show.
  EXPECT_FALSE(UnitType_Register("RegNoCtor", 8, nullptr, nullptr, 0));

  // A unit command for a type not registered yet fails; after the type it works.
  EXPECT_FALSE(UnitCmd_Register("RegLater", "go", Cmd));
  EXPECT_TRUE(UnitType_Register("RegLater", 8, Ctor, nullptr, 0));
  EXPECT_TRUE(UnitCmd_Register("RegLater", "go", Cmd));
  EXPECT_TRUE(UnitCmd_Register("RegLater", "go", Cmd));  // taken: still true, first kept
  EXPECT_FALSE(UnitCmd_Register("RegLater", name32.c_str(), Cmd));
  EXPECT_FALSE(UnitCmd_Register("RegLater", "null", nullptr));
  // The command table of a type grows past its first room of 4.
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(UnitCmd_Register("RegLater", std::string("c").append(std::to_string(i)).c_str(), Cmd));
  // Looking up all ten after the last insertion shows that entries added before the table grew are
  // still found.
  for (int i = 0; i < 10; ++i)
    EXPECT_NE(UnitCmd_Find(UnitType_Find("RegLater"), std::string("c").append(std::to_string(i)).c_str()), nullptr);

  EXPECT_TRUE(BufGen_Register("regGen", Gen));
  // Unit types and buffer generators return false for a taken name, but unit commands and plug-in
  // commands return true, so true from those two does not prove that the caller's function was
  // installed.
  EXPECT_FALSE(BufGen_Register("regGen", Gen));
  EXPECT_FALSE(BufGen_Register(name32.c_str(), Gen));

  int first = 1, second = 2;
  EXPECT_TRUE(PlugInCmd_Register("regPlug", Plug, &first));
  EXPECT_TRUE(PlugInCmd_Register("regPlug", Plug, &second));  // taken: true, first kept
  // Both calls pass the same function, so only the user data address can tell which registration
  // was kept.
  EXPECT_EQ(PlugInCmd_Find("regPlug")->mUserData, &first);
  EXPECT_FALSE(PlugInCmd_Register(name32.c_str(), Plug, nullptr));

  EXPECT_FALSE(UnitType_SetMinIO("RegUnknown", 1, 1));
  // This type exists by now, so the refusal comes from the negative count and not from the name.
  EXPECT_FALSE(UnitType_SetMinIO("RegLater", -1, 0));
}

TEST_F(PluginFamily, CmdRefusesMalformedArgumentsAndUnknownNames) {
  ReplyRoute route = Route(1);
  auto run = [&](const std::string& args) {
    return PlugIn_RunCommand(world, static_cast<int32_t>(args.size()), args.data(), &route);
  };
  EXPECT_EQ(run(Args([](osc::OutboundPacketStream&) {})), 1);                        // no arguments
  EXPECT_EQ(run(Args([](osc::OutboundPacketStream& p) { p << 5 << "testX"; })), 1);  // int first
  EXPECT_EQ(PlugIn_RunCommand(world, 0, nullptr, &route), 1);
  // An unknown name fails with its text, nothing thrown.
  EXPECT_EQ(run(Args([](osc::OutboundPacketStream& p) { p << "nope" << 1; })), kErr_FailedWithText);
  // The return code only says that a text exists. The text is fetched separately, so it is read
  // straight after the failing call.
  EXPECT_STREQ(Command_FailureText(), "nope not found");
  // Without type tags the first argument is taken as the name.
  int calls = 0;
  // The lambda captures nothing so that it converts to a plain function pointer. The counter
  // therefore has to travel as user data.
  ASSERT_TRUE(PlugInCmd_Register(
      "untagged", [](World*, void* d, OscArgReader*, const ReplyRoute*) { ++*static_cast<int*>(d); }, &calls));
  // Eight characters and four zeros form one padded OSC string. Without the explicit 12 the
  // std::string would end at the first zero.
  const std::string bare("untagged\0\0\0\0", 12);
  EXPECT_EQ(run(bare), 0);
  EXPECT_EQ(calls, 1);
  // The refusals above are reported through the return value alone, with nothing sent to the
  // route.
  EXPECT_TRUE(TakeReplies().empty());
}

// --- Sine tables ------------------------------------------------------------------

TEST(SineTables, ValuesAtTheirEdges) {
  SineTables_Init();
  PluginInterface t{};
  PluginInterface_Fill(&t);
  // The fixed indexes below are only meaningful for this size, so a different one ends the test
  // before any table is read.
  ASSERT_EQ(t.sineTableSize, 8192);
  const float* sine = t.sineTable;
  const float* csc = t.cosecantTable;
  const float* wt = t.sineWavetable;
  // One cycle spans 8192 steps, so index 2048 is a quarter cycle, where the sine is 1. Values are
  // computed in double and rounded once to float, which permits exact comparison.
  const double step = 2.0 * std::acos(-1.0) / 8192;
  EXPECT_EQ(sine[2048], 1.0f);
  EXPECT_EQ(sine[1000], static_cast<float>(std::sin(1000 * step)));
  // The cosecant has no finite value where the sine is zero, at 0, 4096 and 8192. Entries up to 8
  // steps from those points hold 1e20 instead, and 9 and 4087 are the first to hold true
  // reciprocals. Reading index 8192 requires one entry more than the table size.
  for (int i : {0, 8, 4088, 4096, 4104, 8184, 8192}) EXPECT_EQ(csc[i], 1e20f) << i;
  EXPECT_EQ(csc[9], static_cast<float>(1.0 / double(sine[9])));
  EXPECT_EQ(csc[4087], static_cast<float>(1.0 / double(sine[4087])));
  // Neighbouring points a and b are stored as the pair 2a - b and b - a, at indexes 2i and 2i + 1.
  // First plus second gives a, and first plus twice the second gives b. The last pair, for i =
  // 8191, starts at 16382 and takes sine[0] as its b, closing the cycle.
  EXPECT_EQ(wt[0], static_cast<float>(2.0 * sine[0] - double(sine[1])));
  EXPECT_EQ(wt[16382], static_cast<float>(2.0 * sine[8191] - double(sine[0])));
  EXPECT_EQ(wt[16383], static_cast<float>(double(sine[0]) - sine[8191]));
}

// --- Seeds ---------------------------------------------------------------------------

uint32_t InverseOdd(uint32_t a) {
  // Newton's iteration for the inverse modulo 2^32. An odd a is its own inverse in the low 3 bits,
  // and each step doubles the correct bits: 3, 6, 12, 24, then all 32. An even a has no inverse.
  // For 9 the result is 0x38E38E39, since 9 times that wraps to 1.
  uint32_t inv = a;
  for (int i = 0; i < 5; ++i) inv *= 2 - a * inv;
  return inv;
}

// Solves y = x ^ (x >> s) for x. The top s bits of y are already right, and each pass corrects s
// more. For s = 6, six passes cover 42 bits, enough for 32. The shift must be from 1 to 31.
uint32_t UnXorShift(uint32_t y, int s) {
  uint32_t x = y;
  for (int i = 0; i < 32 / s + 1; ++i) x = y ^ (x >> s);
  return x;
}

// The seed whose hash is h (the hash's steps undone in reverse order).
uint32_t SeedFor(uint32_t h) {
  uint32_t x = UnXorShift(h, 16);
  // Undoes y = x * (1 - 2048) - 1, which in 32-bit arithmetic equals x + ~(x << 11). The
  // multiplier wraps but stays odd, so it has an inverse.
  x = (x + 1) * InverseOdd(1u - 2048u);
  x = UnXorShift(x, 6);
  x = x * InverseOdd(9u);
  x = UnXorShift(x, 10);
  x = (x + 1) * InverseOdd(1u - 32768u);
  return x;
}

TEST(Seeds, GeneratorWordsNeverFallBelowTheirMinimums) {
  struct Case {
    uint32_t base;
    uint32_t below;
    int word;
  };
  // Each row holds the constant XORed with the hash to form a word, the smallest value that word
  // may have, and which word it is.
  const Case cases[] = {{0x4A1FCF79u, 2, 1}, {0xB86271CCu, 8, 2}, {0x6C986D11u, 16, 3}};
  for (const Case& c : cases) {
    for (uint32_t k = 0; k < c.below; ++k) {
      const uint32_t h = c.base ^ k;  // the word would become k
      const uint32_t seed = SeedFor(h);
      // Checks the inversion itself. If the hash changes, SeedFor must change with it, and this
      // stops the test before the word checks lose their meaning.
      ASSERT_EQ(Hash_Int32(seed), h);
      RGen g{};
      RGen_Seed(&g, seed);
      const uint32_t word = c.word == 1 ? g.s1 : c.word == 2 ? g.s2 : g.s3;
      // A word that would be too small is replaced by the constant itself. For word 2 and k = 3,
      // the XOR gives 3, which is below 8, so 0xB86271CC is expected.
      EXPECT_EQ(word, c.base) << "word " << c.word << " k " << k;
    }
  }
  RGen g{};
  RGen_Seed(&g, 0);
  const uint32_t h = Hash_Int32(0);
  // With seed 0 no word falls below its minimum, so all three are the plain XOR.
  EXPECT_EQ(g.s1, h ^ 0x4A1FCF79u);
  EXPECT_EQ(g.s2, h ^ 0xB86271CCu);
  EXPECT_EQ(g.s3, h ^ 0x6C986D11u);
}

TEST(Seeds, TimeSeedsOfOneInstantStillDiffer) {
  const uint64_t t = 1234567890123456789ull;
  std::vector<uint32_t> seeds;
  for (int i = 0; i < 64; ++i) seeds.push_back(makeTimeSeedAt(t));
  // Sorting puts equal seeds side by side, so finding no adjacent pair proves that all 64 differ.
  std::sort(seeds.begin(), seeds.end());
  EXPECT_EQ(std::adjacent_find(seeds.begin(), seeds.end()), seeds.end());
}

// --- Sound-file formats --------------------------------------------------------------

TEST(SoundFileFormat, NamesToLibsndfileCodes) {
  struct Case {
    const char* header;
    const char* sample;
    int32_t result;
    int32_t format;
  };
  // The codes combine a container in the high bits with a sample encoding in the low 16: 0x10002
  // is WAV with 16-bit PCM. A null header selects AIFF (0x20000), and a null sample name selects
  // 16-bit PCM (2).
  const Case cases[] = {
      {"wav", nullptr, 0, 0x10002},    {"WAVE", "float", 0, 0x10006},
      {nullptr, nullptr, 0, 0x20002},  {"aiff", "", 1, 0},
      {"mp3", "int16", 1, 0},          {"flac", "INT24", 0, 0x170003},
      {"RIFF", "ulaw", 0, 0x10010},    {"caf", "alaw", 0, 0x180011},
      {"WaveX", "uint8", 0, 0x130005}, {"rf64", "double", 0, 0x220007},
      {"Sun", "int32", 0, 0x30004},    {"wav", "int12", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.header ? c.header : "(none)") << " / " << (c.sample ? c.sample : "(none)"));
    // Starts zeroed, so the refused rows can expect a format of 0.
    SF_INFO info{};
    EXPECT_EQ(SoundFile_FormatFromNames(&info, c.header, c.sample), c.result);
    EXPECT_EQ(info.format, c.format);
  }
  EXPECT_TRUE(Str_EqualsNoCase("NeXT", "next"));
  // A matching prefix is not enough; both strings must end together.
  EXPECT_FALSE(Str_EqualsNoCase("NeXT", "nex"));
}

// --- Scope slots ----------------------------------------------------------------------

class ScopeSlots : public WorldTest {};

TEST_F(ScopeSlots, AcquireAndRelease) {
  uint8_t* base = engine_shared_base();
  ASSERT_NE(base, nullptr);
  auto* area = reinterpret_cast<ScopeAreaHeader*>(base + kScopeAreaOffset);
  auto slot = [&](int i) {
    return reinterpret_cast<ScopeSlot*>(base + kScopeSlotsOffset + size_t(i) * kScopeSlotStride);
  };
  // Later checks are relative to these starting values, so they hold whatever the shared segment
  // already counted.
  const uint32_t inUse = area->slotsInUse.load();
  const uint32_t changes = area->changeCounter.load();

  // The handle starts with a non-null slot pointer that is never followed, so the null seen
  // afterwards proves that a refused acquire clears it.
  ScopeBufferHandle h{reinterpret_cast<void*>(1), 5, 6};
  EXPECT_FALSE(ScopeBuffer_Acquire(world, 32, 2, 0, &h));
  EXPECT_EQ(h.mSlot, nullptr);
  EXPECT_FALSE(ScopeBuffer_Acquire(world, -1, 2, 0, &h));

  for (int channels : {0, 3, 1}) {
    ScopeBufferHandle g{};
    // A stale position is planted so that the 0 read after acquiring shows a reset and not just an
    // unused slot.
    slot(4)->writePosition = 99;
    ASSERT_TRUE(ScopeBuffer_Acquire(world, 4, channels, 0, &g));
    EXPECT_EQ(g.mSlot, slot(4));
    // A request for 1 channel is kept, while 0 and 3 both become 2.
    EXPECT_EQ(slot(4)->channels, channels == 1 ? 1u : 2u);
    EXPECT_EQ(slot(4)->frames, kScopeSlotFrames);
    EXPECT_EQ(slot(4)->writePosition.load(), 0u);
    EXPECT_EQ(slot(4)->active.load(), 1u);
    EXPECT_EQ(area->slotsInUse.load(), inUse + 1);
    ScopeBuffer_Release(world, &g);
    EXPECT_EQ(g.mSlot, nullptr);
    EXPECT_EQ(slot(4)->active.load(), 0u);
    EXPECT_EQ(area->slotsInUse.load(), inUse);
  }
  // Three rounds of one acquire and one release make 6 changes; the two refused acquires add none.
  EXPECT_EQ(area->changeCounter.load(), changes + 6);

  // A handle whose slot another handle has claimed since leaves the slot alone.
  ScopeBufferHandle older{}, newer{};
  ASSERT_TRUE(ScopeBuffer_Acquire(world, 7, 1, 0, &older));
  // Claiming a slot that is already held succeeds and takes it over. The slot still counts once,
  // so the total stays one above the start.
  ASSERT_TRUE(ScopeBuffer_Acquire(world, 7, 2, 0, &newer));
  ScopeBuffer_Release(world, &older);
  EXPECT_EQ(slot(7)->active.load(), 1u);
  EXPECT_EQ(area->slotsInUse.load(), inUse + 1);
  ScopeBuffer_Release(world, &newer);
  EXPECT_EQ(slot(7)->active.load(), 0u);
  EXPECT_EQ(area->slotsInUse.load(), inUse);
  ScopeBuffer_Release(world, &newer);  // nothing held: nothing changes
  EXPECT_EQ(area->slotsInUse.load(), inUse);
}

}  // namespace
}  // namespace orvane
