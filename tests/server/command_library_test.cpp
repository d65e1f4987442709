// The command library's registration, error texts and reply builders, the
// reply route's comparisons, and the failures a client can cause on the
// audio thread, answered without a throw.
//
// A throw allocates (its exception object, and a std::runtime_error's text),
// and the audio thread allocates nothing: each such command gets the same
// "/fail" it always got, and the calling thread neither allocates nor throws
// while the command runs. The count hooks below replace the global operator
// new and interpose the C++ runtime's exception allocation for this test
// binary; they count only on a thread that asked them to. Under a sanitizer,
// which has hooks of its own, only the replies are checked.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fixtures/sanitizer_build.h"
#include "node_test_support.h"
#include "server/command_library.h"
#include "server/commands/sequenced_command.h"
#include "server/reply_route.h"
#include "server/unit_registry.h"
#include "test_osc_bytes.h"

#if ORVANE_ADDRESS_SANITIZER || ORVANE_THREAD_SANITIZER
#define ORVANE_COUNTS_ALLOCATIONS 0
#else
#define ORVANE_COUNTS_ALLOCATIONS 1
#endif

namespace {

thread_local bool tCountingAllocations = false;
thread_local uint64_t tAllocations = 0;
thread_local uint64_t tThrows = 0;

}  // namespace

#if ORVANE_COUNTS_ALLOCATIONS

namespace {

void* countedAllocation(std::size_t size) {
  if (tCountingAllocations) ++tAllocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

using ExceptionAllocator = void* (*)(std::size_t);
// Looked up before any test runs, so the lookup is never counted.
const ExceptionAllocator gRuntimeExceptionAllocator =
    reinterpret_cast<ExceptionAllocator>(dlsym(RTLD_NEXT, "__cxa_allocate_exception"));

}  // namespace

void* operator new(std::size_t size) { return countedAllocation(size); }
void* operator new[](std::size_t size) { return countedAllocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// Every throw expression allocates its exception here first.
extern "C" void* __cxa_allocate_exception(std::size_t size) noexcept {
  if (tCountingAllocations) ++tThrows;
  return gRuntimeExceptionAllocator(size);
}

#endif

namespace orvane {
namespace {

using test::Osc;

std::vector<std::pair<uint64_t, std::string>> gSent;

void Capture(const ReplyRoute* route, const char* msg, int32_t length) {
  gSent.emplace_back(route->mReplyData, std::string(msg, static_cast<size_t>(length)));
}

TEST(CommandLibrary, ErrorTexts) {
  const char* const texts[] = {"none",
                               "failed",
                               "Node 1000 not found",
                               "target Node 1000 not found",
                               "Group 1000 not found",
                               "SynthDef not found",
                               "no such command",
                               "wrong argument type",
                               "index out of range",
                               "access denied",
                               "no reply port",
                               "invalid control index",
                               "already logged in",
                               "not logged in",
                               "too many users",
                               "too many nodes",
                               "duplicate node ID",
                               "negative node IDs are reserved",
                               "can't replace group 0",
                               "out of real time memory",
                               "unsupported header format",
                               "unsupported sample format",
                               "buf gen routine not found"};
  gLastReadNodeId = 1000;
  char buf[kErrorTextBytes];
  for (int32_t code = 0; code <= 22; ++code) {
    HX_ErrorString(code, buf);
    EXPECT_STREQ(buf, texts[code]) << code;
  }
  for (int32_t code : {23, -1, INT32_MIN}) {
    HX_ErrorString(code, buf);
    EXPECT_STREQ(buf, "unknown error");
  }
  gLastReadNodeId = -2147483647 - 1;
  HX_ErrorString(3, buf);
  EXPECT_STREQ(buf, "target Node -2147483648 not found");
}

TEST(CommandLibrary, StrCopyPaddedEndsOnAWord) {
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(Str_CopyPadded(buf, "abc"), buf + 4);
  EXPECT_EQ(std::string(buf, 5), std::string("abc\0x", 5));
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(Str_CopyPadded(buf, "abcd"), buf + 8);
  EXPECT_EQ(std::string(buf, 9), std::string("abcd\0\0\0\0x", 9));
  EXPECT_EQ(Str_CopyPadded(buf, ""), buf + 4);
}

TEST(CommandLibrary, RepliesAreExactOscMessages) {
  gSent.clear();
  const ReplyRoute route = ReplyRoute_ForClient(Capture, 4);
  const char blob[5] = {9, 8, 7, 6, 5};
  Reply_SendDone(&route, "/b_alloc");
  Reply_SendDoneInt(&route, "/b_alloc", 3);
  Reply_SendDoneArgs(&route, "/x", "ii", 1, 2);
  Reply_SendDoneArgs(&route, "/x", "ihfdsbT", -1, int64_t{1} << 40, 0.5, 0.25, "str", 5, blob);
  Reply_SendFail(&route, "/n_free", "Node 5 not found");
  Reply_SendFailInt(&route, "/b_read", "failed", 12);

  const std::vector<std::string> expected = {
      Osc([](auto& p) { p << osc::BeginMessage("/done") << "/b_alloc" << osc::EndMessage; }),
      Osc([](auto& p) { p << osc::BeginMessage("/done") << "/b_alloc" << 3 << osc::EndMessage; }),
      Osc([](auto& p) { p << osc::BeginMessage("/done") << "/x" << 1 << 2 << osc::EndMessage; }),
      Osc([&](auto& p) {
        p << osc::BeginMessage("/done") << "/x" << -1 << osc::int64(int64_t{1} << 40) << 0.5f << 0.25 << "str"
          << osc::Blob(blob, 5) << true << osc::EndMessage;
      }),
      Osc([](auto& p) {
        p << osc::BeginMessage("/fail") << "/n_free"
          << "Node 5 not found" << osc::EndMessage;
      }),
      Osc([](auto& p) {
        p << osc::BeginMessage("/fail") << "/b_read"
          << "failed" << 12 << osc::EndMessage;
      }),
  };
  ASSERT_EQ(gSent.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(gSent[i].first, 4u);
    EXPECT_EQ(gSent[i].second, expected[i]) << i;
  }

  // A text is a sentence, not a line: the line end it was written with does
  // not go out.
  gSent.clear();
  EXPECT_TRUE(Reply_SendFail(&route, "/notify", "not registered\n"));
  ASSERT_EQ(gSent.size(), 1u);
  EXPECT_EQ(gSent[0].second, Osc([](auto& p) {
              p << osc::BeginMessage("/fail") << "/notify"
                << "not registered" << osc::EndMessage;
            }));

  // The largest text that fits 8,192 bytes goes out whole; a longer one (a
  // reason that echoes a client's path) is cut to it, never inside a
  // character, so that the command is still answered; only a message whose
  // command name leaves no room for a text is not sent, and the caller
  // hears so.
  const size_t most = kReplyBufferBytes - 8 - 4 - 4 - 1;  // "/fail", ",ss", "/x", the text's terminator
  const std::string fits(most, 'b');
  std::string accented(most - 1, 'c');
  accented += "\xc3\xa9";  // its second byte would be the one past the room
  struct Cut {
    std::string text;
    std::string sent;
  };
  for (const Cut& c : {Cut{fits, fits}, Cut{std::string(8200, 'a'), std::string(most, 'a')},
                       Cut{accented, accented.substr(0, most - 1)}}) {
    gSent.clear();
    EXPECT_TRUE(Reply_SendFail(&route, "/x", c.text.c_str()));
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_LE(gSent[0].second.size(), static_cast<size_t>(kReplyBufferBytes));
    EXPECT_EQ(gSent[0].second,
              Osc([&](auto& p) { p << osc::BeginMessage("/fail") << "/x" << c.sent.c_str() << osc::EndMessage; }))
        << c.text.size();
  }
  gSent.clear();
  EXPECT_FALSE(Reply_SendFail(&route, std::string(8200, 'n').c_str(), "why"));
  EXPECT_TRUE(gSent.empty());

  // A route without a reply function sends nothing.
  gSent.clear();
  const ReplyRoute silent{};
  Reply_SendDone(&silent, "/x");
  EXPECT_TRUE(gSent.empty());
}

int32_t FirstHandler(World*, int32_t, const char*, const ReplyRoute*) { return 101; }
int32_t SecondHandler(World*, int32_t, const char*, const ReplyRoute*) { return 102; }

HX_LibCmd* FindName(const std::string& name) {
  std::string padded = name;
  padded.resize((name.size() + 4) & ~size_t{3}, '\0');
  return CommandLibrary_FindByName(padded.data(), static_cast<int32_t>(padded.size()));
}

TEST(CommandLibrary, RegistrationUnderBothNamesAndTheNumber) {
  CommandLibrary_Init();
  ASSERT_TRUE(CommandLibrary_Exists());
  HX_LibCmd* const saved = gCommandsByNumber[67];
  Command_Register("test_lib_cmd", 67, FirstHandler);
  Command_Register("test_lib_cmd", -1, SecondHandler);  // the name keeps its first command

  HX_LibCmd* slash = FindName("/test_lib_cmd");
  HX_LibCmd* bare = FindName("test_lib_cmd");
  ASSERT_NE(slash, nullptr);
  ASSERT_NE(bare, nullptr);
  EXPECT_NE(slash, bare);
  EXPECT_STREQ(slash->name(), "/test_lib_cmd");
  EXPECT_STREQ(bare->name(), "test_lib_cmd");
  EXPECT_EQ(slash->mFunc, &FirstHandler);
  EXPECT_EQ(bare->mFunc, &FirstHandler);
  EXPECT_EQ(CommandLibrary_FindByNumber(67), slash);
  EXPECT_EQ(CommandLibrary_FindByNumber(68), nullptr);
  EXPECT_EQ(CommandLibrary_FindByNumber(-1), nullptr);
  EXPECT_EQ(FindName("/test_lib_cm"), nullptr);
  gCommandsByNumber[67] = saved;

  // A name that does not fit 31 characters is not entered; nor is "?".
  Command_Register("a_name_of_exactly_thirty_two_ch", -1, FirstHandler);  // 31 + "/" = 32: only the bare name
  EXPECT_EQ(FindName("/a_name_of_exactly_thirty_two_ch"), nullptr);
  EXPECT_NE(FindName("a_name_of_exactly_thirty_two_ch"), nullptr);
  EXPECT_EQ(FindName("?"), nullptr);
  // Addresses the lookup refuses without reading past them.
  EXPECT_EQ(CommandLibrary_FindByName("/test_lib_cmd", 13), nullptr);  // not a whole word
  EXPECT_EQ(CommandLibrary_FindByName("/tes", 4), nullptr);            // no terminating word
}

TEST(ReplyRoute, EqualsAndOrder) {
  ReplyRoute a = ReplyRoute_ForClient(Capture, 3);
  ReplyRoute b = ReplyRoute_ForClient(nullptr, 3);
  EXPECT_TRUE(ReplyRoute_Equals(a, b));  // the reply function is not compared
  EXPECT_FALSE(ReplyRoute_Compare(a, b));
  EXPECT_FALSE(ReplyRoute_Compare(b, a));

  b.mReplyData = 4;
  EXPECT_FALSE(ReplyRoute_Equals(a, b));
  EXPECT_TRUE(ReplyRoute_Compare(a, b));
  b.mReplyData = uint64_t{1} << 63;  // unsigned order
  EXPECT_TRUE(ReplyRoute_Compare(a, b));

  // Address bytes first, as unsigned bytes; then the further words, then the kind.
  ReplyRoute c = a, d = a;
  c.mAddress[0] = 0x01;
  d.mAddress[0] = 0x80;
  d.mReplyData = 0;
  EXPECT_TRUE(ReplyRoute_Compare(c, d));
  EXPECT_FALSE(ReplyRoute_Compare(d, c));
  ReplyRoute e = a, f = a;
  e.mExtra0 = -1;
  f.mKind = -5;
  EXPECT_TRUE(ReplyRoute_Compare(e, f));  // first further word decides before the kind
  f.mExtra0 = -1;
  EXPECT_TRUE(ReplyRoute_Compare(f, e));  // then the kind, signed
  e.mExtra1 = 1;
  EXPECT_TRUE(ReplyRoute_Compare(f, e));  // second further word before the kind
  EXPECT_FALSE(ReplyRoute_Compare(e, f));
}

}  // namespace
}  // namespace orvane

namespace orvane::test {
namespace {

// Replies land in a fixed buffer: capturing them must not allocate either.
struct FixedReplyBuffer {
  char bytes[70000];
  int32_t length = 0;
  int32_t count = 0;
};
FixedReplyBuffer gFixedReplies;

void CaptureWithoutAllocating(const ReplyRoute*, const char* msg, int32_t length) {
  ++gFixedReplies.count;
  gFixedReplies.length = length > 0 && static_cast<size_t>(length) <= sizeof gFixedReplies.bytes ? length : 0;
  if (gFixedReplies.length) std::memcpy(gFixedReplies.bytes, msg, static_cast<size_t>(gFixedReplies.length));
}

std::string FailReply(const char* name, const char* text) {
  return Osc([&](auto& p) { p << osc::BeginMessage("/fail") << name << text << osc::EndMessage; });
}

class AudioThreadFailures : public NodeWorldTest {
 protected:
  struct Outcome {
    std::vector<std::string> replies;
    uint64_t allocations = 0;
    uint64_t throws = 0;
  };

  // Runs the call, counting on this thread.
  template <typename Call>
  static Outcome Counted(Call call) {
    tAllocations = 0;
    tThrows = 0;
    tCountingAllocations = true;
    call();
    tCountingAllocations = false;
    Outcome outcome;
    outcome.allocations = tAllocations;
    outcome.throws = tThrows;
    return outcome;
  }

  // Performs the message as the engine does, counting on this thread.
  Outcome Perform(const std::string& message) {
    ExactBytes bytes(message);
    const ReplyRoute route = ReplyRoute_ForClient(&CaptureWithoutAllocating, 7);
    gFixedReplies.count = 0;
    Outcome outcome = Counted([&] { (void)PerformOSCMessage(world, bytes.size(), bytes.data(), &route); });
    EXPECT_LE(gFixedReplies.count, 1);
    if (gFixedReplies.count == 1)
      outcome.replies.emplace_back(gFixedReplies.bytes, static_cast<size_t>(gFixedReplies.length));
    return outcome;
  }
};

TEST_F(AudioThreadFailures, AreAnsweredWithTheirFailAndNeitherAllocateNorThrow) {
  SynthDefBuilder def("cmd");
  def.addUnit("NodesCmd", Rate::Control, {}, 0);
  GraphDef* commands = InstallDef(world, def.bytes(2), "cmd");
  ASSERT_NE(commands, nullptr);
  GraphDef* probe = InstallProbeDef(world);
  ASSERT_NE(probe, nullptr);
  ASSERT_NE(AddSynth(world, probe, 1000, kAddToTail, world->mTopGroup), nullptr);
  ASSERT_NE(AddSynth(world, commands, 1001, kAddToTail, world->mTopGroup), nullptr);

  // 64 control buses of 4 bytes each, asked for 300 times: past the 65,516
  // bytes a reply may take.
  std::string manyRanges = Osc([](auto& p) {
    p << osc::BeginMessage("/c_getn");
    for (int i = 0; i < 300; ++i) p << 0 << 64;
    p << osc::EndMessage;
  });
  struct Row {
    const char* fault;
    std::string message;
    std::string reply;
  };
  const std::vector<Row> rows = {
      {"a reply past its packet", manyRanges, FailReply("/c_getn", "buffer overflow")},
      {"a count no reply can hold",
       Osc([](auto& p) { p << osc::BeginMessage("/s_getn") << 1000 << 0 << 2000000000 << osc::EndMessage; }),
       FailReply("/s_getn", "buffer overflow")},
      {"a plug-in command nobody registered",
       Osc([](auto& p) { p << osc::BeginMessage("/cmd") << "nosuch" << 1 << osc::EndMessage; }),
       FailReply("/cmd", "nosuch not found")},
      {"a unit command nobody registered",
       Osc([](auto& p) { p << osc::BeginMessage("/u_cmd") << 1001 << 0 << "nosuch" << osc::EndMessage; }),
       FailReply("/u_cmd", "nosuch not found")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    Perform(row.message);  // once before counting: nothing of a first use is counted
    const Outcome outcome = Perform(row.message);
    EXPECT_EQ(outcome.replies, std::vector<std::string>{row.reply});
#if ORVANE_COUNTS_ALLOCATIONS
    EXPECT_EQ(outcome.throws, 0u);
    EXPECT_EQ(outcome.allocations, 0u);
#endif
  }
  const std::vector<std::string> log = TakeLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "FAILURE IN SERVER /u_cmd nosuch not found"), log.end());
}

// A group that replaces a synth whose ID cannot be hidden (the next hidden ID
// is still held) fails as it always did, "/fail /g_new failed", without the
// integer throw that once carried the failure.
TEST_F(AudioThreadFailures, AReplaceThatCannotHideTheOldIdFailsWithoutAThrow) {
  GraphDef* probe = InstallProbeDef(world);
  ASSERT_NE(probe, nullptr);
  world->mPrivate->mHiddenNodeId = INT32_MIN;
  ASSERT_NE(AddSynth(world, probe, -1, kAddToTail, world->mTopGroup), nullptr);  // takes hidden ID -8
  ASSERT_NE(AddSynth(world, probe, 1005, kAddToTail, world->mTopGroup), nullptr);
  world->mPrivate->mHiddenNodeId = 0;  // the next hidden ID is -8 again
  // Once before counting: nothing of a first use is counted.
  Perform(Osc([](auto& p) { p << osc::BeginMessage("/g_new") << 2000 << 4 << 4321 << osc::EndMessage; }));
  const Outcome outcome =
      Perform(Osc([](auto& p) { p << osc::BeginMessage("/g_new") << 2000 << 4 << 1005 << osc::EndMessage; }));
  EXPECT_EQ(outcome.replies, std::vector<std::string>{FailReply("/g_new", "failed")});
  EXPECT_EQ(World_FindNode(world, 2000), nullptr);
#if ORVANE_COUNTS_ALLOCATIONS
  EXPECT_EQ(outcome.throws, 0u);
  EXPECT_EQ(outcome.allocations, 0u);
#endif
}

// A staged plug-in or unit command whose completion message the pool cannot
// hold: the plug-in command "sqBig" and the unit command "big" of "NodesCmd".
const std::vector<char>& BigCompletion() {
  static const std::vector<char> bytes(40000, 'x');
  return bytes;
}
int gCleanups = 0;
void CountCleanup(World*, void*) { ++gCleanups; }
void RunBigPlugIn(World* world, void*, OscArgReader*, const ReplyRoute* route) {
  (void)PlugIn_RunAsync(world, const_cast<ReplyRoute*>(route), "sqBig", nullptr, nullptr, nullptr, nullptr,
                        CountCleanup, static_cast<int32_t>(BigCompletion().size()),
                        const_cast<char*>(BigCompletion().data()));
}
void RunBigUnit(Unit* unit, OscArgReader*, const ReplyRoute* route) {
  (void)DoAsyncUnitCommand(unit, const_cast<ReplyRoute*>(route), "big", nullptr, nullptr, nullptr, nullptr,
                           CountCleanup, static_cast<int32_t>(BigCompletion().size()),
                           const_cast<char*>(BigCompletion().data()));
}

// A pool too full for a completion message or a path joined below the
// file-access root: the command is answered "/fail" with "alloc failed, ..."
// as it always was, the command's data goes to its cleanup once and the
// pool is whole again, but nothing is thrown or allocated on the way.
TEST_F(AudioThreadFailures, AnExhaustedPoolIsAnsweredWithoutAThrow) {
  PlugInCmd_Register("sqBig", RunBigPlugIn, nullptr);
  UnitCmd_RegisterWithReply("NodesCmd", "big", RunBigUnit);
  SynthDefBuilder def("cmd");
  def.addUnit("NodesCmd", Rate::Control, {}, 0);
  GraphDef* commands = InstallDef(world, def.bytes(2), "cmd");
  ASSERT_NE(commands, nullptr);
  ASSERT_NE(AddSynth(world, commands, 1001, kAddToTail, world->mTopGroup), nullptr);

  // The pool held in pieces smaller than the completion.
  std::vector<void*> held;
  for (size_t size = size_t{1} << 22; size >= 16384; size /= 2)
    while (void* p = World_Alloc(world, size)) held.push_back(p);
  const size_t freeBefore = World_FreeRtMemory(world);

  struct Row {
    const char* what;
    std::string message;
    std::string reply;
  };
  const std::vector<Row> rows = {
      {"a plug-in command", Osc([](auto& p) { p << osc::BeginMessage("/cmd") << "sqBig" << osc::EndMessage; }),
       FailReply("/cmd", kAllocFailedText)},
      {"a unit command",
       Osc([](auto& p) { p << osc::BeginMessage("/u_cmd") << 1001 << 0 << "big" << osc::EndMessage; }),
       FailReply("/u_cmd", kAllocFailedText)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Perform(row.message);  // once before counting: nothing of a first use is counted
    gCleanups = 0;
    const Outcome outcome = Perform(row.message);
    EXPECT_EQ(outcome.replies, std::vector<std::string>{row.reply});
    EXPECT_EQ(gCleanups, 1);
    EXPECT_EQ(World_FreeRtMemory(world), freeBefore);
#if ORVANE_COUNTS_ALLOCATIONS
    EXPECT_EQ(outcome.throws, 0u);
    EXPECT_EQ(outcome.allocations, 0u);
#endif
  }

  // Nothing left at all: the joined path is none, and readPath answers it.
  for (size_t size = 8192; size >= 16; size /= 2)
    while (void* p = World_Alloc(world, size)) held.push_back(p);
  char* joined = reinterpret_cast<char*>(1);
  const Outcome outcome = Counted([&] { joined = Path_JoinBase(world, "file.wav", "/data/root"); });
  EXPECT_EQ(joined, nullptr);
#if ORVANE_COUNTS_ALLOCATIONS
  EXPECT_EQ(outcome.throws, 0u);
  EXPECT_EQ(outcome.allocations, 0u);
#endif
  for (void* p : held) World_Free(world, p);
}

}  // namespace
}  // namespace orvane::test
