// Performing packets: a table of messages and bundles, well-formed and not,
// against the exact replies (through the packet's own route only) and the
// exact log lines they produce.
//
// The commands performed are small test-only commands registered in the
// command library the way the server commands register. "n_free" (number 11)
// is stood in for by a handler that fails like the real one does for a node
// that does not exist, so these cases keep their meaning once the real
// command is registered first.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/world_fixture.h"
#include "server/command_library.h"
#include "server/perform_osc.h"
#include "server/world.h"
#include "test_osc_bytes.h"

namespace orvane {
namespace {

using test::Bundle;
using test::Bytes;
using test::ExactBytes;
using test::Osc;

// Replies with what it read: "/done" ",sifs" "/t_echo" i f s.
int32_t Cmd_t_echo(World*, int32_t size, const char* args, const ReplyRoute* route) {
  OscArgReader r(args, size);
  const int32_t i = r.nextInt(0);
  const float f = r.nextFloat(0.f);
  const char* s = r.nextString("");
  Reply_SendDoneArgs(route, "/t_echo", "ifs", i, static_cast<double>(f), s);
  return 0;
}

// Reads a node ID and fails as "n_free" does for a missing node.
int32_t Cmd_t_missing_node(World*, int32_t size, const char* args, const ReplyRoute*) {
  OscArgReader r(args, size);
  gLastReadNodeId = r.nextInt(0);
  return kErr_NodeNotFound;
}

// Returns the code it is given.
int32_t Cmd_t_code(World*, int32_t size, const char* args, const ReplyRoute*) {
  OscArgReader r(args, size);
  return r.nextInt(0);
}

// "i" n: throws the int n; "s" text: throws std::runtime_error(text).
int32_t Cmd_t_throw(World*, int32_t size, const char* args, const ReplyRoute*) {
  OscArgReader r(args, size);
  if (r.nextTag() == 's') throw std::runtime_error(r.nextString(""));
  throw r.nextInt(0);
}

// A reply that cannot fit 8,192 bytes.
int32_t Cmd_t_overflow(World*, int32_t, const char*, const ReplyRoute* route) {
  static const char big[9000] = {};
  return Reply_SendDoneArgs(route, "/t_overflow", "b", 9000, big) ? kErr_None : Command_FailOverflow();
}

// Performs its blob argument as a completion message, then answers "/done".
int32_t Cmd_t_completion(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  OscArgReader r(args, size);
  OscPacket packet{r.blobData(), static_cast<int32_t>(r.blobSize()), *route};
  PerformCompletionMsg(world, &packet);
  r.skipBlob();
  Reply_SendDoneInt(route, "/t_completion", r.nextInt(0));
  return 0;
}

void RegisterTestCommands() {
  static bool done = false;
  if (done) return;
  done = true;
  Command_Register("t_echo", -1, Cmd_t_echo);
  Command_Register("n_free", 11, Cmd_t_missing_node);
  Command_Register("t_code", -1, Cmd_t_code);
  Command_Register("t_throw", -1, Cmd_t_throw);
  Command_Register("t_overflow", -1, Cmd_t_overflow);
  Command_Register("t_completion", -1, Cmd_t_completion);
}

std::string Echo(int32_t i, float f = 0.5f, const char* s = "x", const char* address = "/t_echo") {
  return Osc([&](auto& p) { p << osc::BeginMessage(address) << i << f << s << osc::EndMessage; });
}

std::string EchoReply(int32_t i, float f = 0.5f, const char* s = "x") {
  return Osc([&](auto& p) { p << osc::BeginMessage("/done") << "/t_echo" << i << f << s << osc::EndMessage; });
}

std::string Fail(const char* name, const char* text) {
  return Osc([&](auto& p) { p << osc::BeginMessage("/fail") << name << text << osc::EndMessage; });
}

std::string IntMessage(const char* address, int32_t v) {
  return Osc([&](auto& p) { p << osc::BeginMessage(address) << v << osc::EndMessage; });
}

std::string StringMessage(const char* address, const char* s) {
  return Osc([&](auto& p) { p << osc::BeginMessage(address) << s << osc::EndMessage; });
}

std::string BlobMessage(const char* address, const std::string& blob, int32_t tail) {
  return Osc([&](auto& p) {
    p << osc::BeginMessage(address) << osc::Blob(blob.data(), static_cast<osc::osc_bundle_element_size_t>(blob.size()))
      << tail << osc::EndMessage;
  });
}

class PerformOscTest : public test::WorldTest {
 protected:
  void SetUp() override {
    test::WorldTest::SetUp();
    RegisterTestCommands();
    TakeLog();
  }

  // Performs the packet as the engine does (bundle when it is at least 16
  // bytes and starts with "#bundle"), as client 7.
  int32_t Perform(const std::string& bytes) {
    ExactBytes b(bytes);
    const ReplyRoute route = Route(7);
    if (b.size() >= 16 && bytes.compare(0, 7, "#bundle") == 0) {
      const OscPacket packet{b.data(), b.size(), route};
      PerformOSCBundleTop(world, &packet);
      return -1;
    }
    return PerformOSCMessage(world, b.size(), b.data(), &route);
  }

  // The replies, which must all have gone to client 7.
  std::vector<std::string> Replies() {
    std::vector<std::string> out;
    for (const test::CapturedReply& r : TakeReplies()) {
      EXPECT_EQ(r.client, 7u);
      out.push_back(r.bytes);
    }
    return out;
  }
};

struct Case {
  const char* what;
  std::string packet;
  int32_t code;  // -1 for bundles
  std::vector<std::string> replies;
  std::vector<std::string> log;
};

TEST_F(PerformOscTest, MessagesAndBundles) {
  const std::string missing = Fail("/n_free", "Node 1000 not found");
  std::string numbered = Bytes({0, 0, 0, 11}) + test::ArgsOf(IntMessage("/n_free", 1000));
  std::string numberedHigh = Bytes({0, 0, 1, 11}) + test::ArgsOf(IntMessage("/n_free", 1000));

  const std::vector<Case> cases = {
      {"message", Echo(7, 2.5f, "hi"), 0, {EchoReply(7, 2.5f, "hi")}, {}},
      {"bare name", Echo(8, 0.5f, "x", "t_echo"), 0, {EchoReply(8)}, {}},
      {"handler failure",
       IntMessage("/n_free", 1000),
       2,
       {missing},
       {"/n_free: Node 1000 not found - nothing to free"}},
      {"failure under the bare name",
       IntMessage("n_free", 1000),
       2,
       {Fail("n_free", "Node 1000 not found")},
       {"WARNING: n_free failed - Node 1000 not found"}},
      {"numbered command", numbered, 2, {missing}, {"/n_free: Node 1000 not found - nothing to free"}},
      {"numbered: second and third bytes ignored",
       numberedHigh,
       2,
       {missing},
       {"/n_free: Node 1000 not found - nothing to free"}},
      {"number 68",
       Bytes({0, 0, 0, 68}) + test::ArgsOf(IntMessage("/x", 5)),
       6,
       {},
       {"Command not found: [ 68, 5 ]\n"}},
      {"number 13 is no command", Bytes({0, 0, 0, 13}), 6, {}, {"Command not found: [ 13 ]\n"}},
      {"unknown command",
       Osc([](auto& p) { p << osc::BeginMessage("/nope") << 1 << "two" << 3.5f << osc::EndMessage; }),
       6,
       {},
       {"Command not found: [ \"/nope\", 1, \"two\", 3.5 ]\n"}},
      {"unknown code",
       IntMessage("/t_code", 23),
       23,
       {Fail("/t_code", "unknown error")},
       {"WARNING: /t_code failed - unknown error"}},
      {"int exception 0 is success", IntMessage("/t_throw", 0), 0, {}, {"ERROR: /t_throw threw int exception: 0"}},
      {"int exception",
       IntMessage("/t_throw", 7),
       7,
       {Fail("/t_throw", "wrong argument type")},
       {"ERROR: /t_throw threw int exception: 7", "WARNING: /t_throw failed - wrong argument type"}},
      {"std::exception",
       StringMessage("/t_throw", "boom"),
       1,
       {Fail("/t_throw", "boom")},
       {"ERROR: /t_throw threw std::exception: boom", "FAILURE IN SERVER /t_throw boom"}},
      {"reply overflow",
       Osc([](auto& p) { p << osc::BeginMessage("/t_overflow") << osc::EndMessage; }),
       1,
       {Fail("/t_overflow", "buffer overflow")},
       {"ERROR: /t_overflow failed: buffer overflow", "FAILURE IN SERVER /t_overflow buffer overflow"}},
      // Malformed messages.
      {"numbered, too short", Bytes({0, 0, 11}), 1, {}, {"ERROR: Integer command too short: 3 bytes"}},
      {"unterminated address",
       std::string("/abcdefg"),
       1,
       {},
       {"ERROR: Invalid command name length: 12 (data size: 8)"}},
      {"address ending past a short packet",
       std::string("/abc") + Bytes({0}),
       1,
       {},
       {"ERROR: Invalid command name length: 8 (data size: 5)"}},
      {"truncated arguments", Echo(7, 2.5f, "hi").substr(0, 22), 0, {EchoReply(7, 0.f, "")}, {}},
      {"bad type tags", std::string("/t_echo\0,qqqqq\0\0\0\0\0\7", 20), 0, {EchoReply(0, 0.f, "")}, {}},
      {"arguments of unexpected types",
       Osc([](auto& p) { p << osc::BeginMessage("/t_echo") << "s" << 1.5 << 9 << osc::EndMessage; }),
       0,
       {EchoReply(0, 1.5f, "")},
       {}},
      // Bundles: every element through the same route, in order, nested ones too.
      {"bundle", Bundle({Echo(1), Echo(2)}), -1, {EchoReply(1), EchoReply(2)}, {}},
      {"nested bundle",
       Bundle({Echo(1), Bundle({Echo(2), Bundle({Echo(3)})}), IntMessage("/n_free", 1000), Echo(4)}),
       -1,
       {EchoReply(1), EchoReply(2), EchoReply(3), missing, EchoReply(4)},
       {"/n_free: Node 1000 not found - nothing to free"}},
      {"element claiming more than remains",
       Bundle({Echo(1), Echo(2)}).substr(0, 16 + 4 + Echo(1).size() + 8),
       -1,
       {EchoReply(1)},
       {"ERROR: Message 1 overflows bundle (size=" + std::to_string(Echo(2).size()) + ", avail=4)"}},
      {"element claiming its size word too",
       Bundle({Echo(1)}) + test::BigEndian32(32) + Echo(2),
       -1,
       {EchoReply(1)},
       {"ERROR: Message 1 overflows bundle (size=32, avail=28)"}},
      {"element size zero",
       Bundle({Echo(1)}) + test::BigEndian32(0) + Echo(2),
       -1,
       {EchoReply(1)},
       {"ERROR: Invalid message size 0 at message 1"}},
      {"negative element size",
       Bundle({}) + test::BigEndian32(-5) + Echo(2),
       -1,
       {},
       {"ERROR: Invalid message size -5 at message 0"}},
      {"truncated size word",
       Bundle({Echo(1)}) + Bytes({0, 0}),
       -1,
       {EchoReply(1)},
       {"ERROR: Bundle truncated at message 1 (need 4 bytes, have 2)"}},
      {"nested bundle too short",
       Bundle({Echo(1), std::string("#bundle\0\0\0\0\0", 12), Echo(2)}),
       -1,
       {EchoReply(1), EchoReply(2)},
       {"ERROR: Bundle too small: 12 bytes (min 16)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world->mDumpMode = 0;
    world->mFailReplies = 1;
    world->mBundleFailReplies = 0;
    const int32_t code = Perform(c.packet);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(Replies(), c.replies);
    EXPECT_EQ(TakeLog(), c.log);
  }
}

TEST_F(PerformOscTest, BundleLimits) {
  const ReplyRoute route = Route(7);
  auto performBundle = [&](const std::string& bytes) {
    ExactBytes b(bytes);
    const OscPacket packet{b.data(), b.size(), route};
    PerformOSCBundleTop(world, &packet);
  };

  // Ten bundles nested at depths 0 to 9, each with one message before the
  // next: the nine outer ones are performed, the innermost is skipped.
  std::string nested = Bundle({Echo(9)});
  for (int depth = 8; depth >= 0; --depth) nested = Bundle({Echo(depth), nested});
  performBundle(nested);
  std::vector<std::string> expected;
  for (int depth = 0; depth <= 8; ++depth) expected.push_back(EchoReply(depth));
  EXPECT_EQ(Replies(), expected);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"ERROR: Bundle nesting too deep (9 > 8), skipping"});

  // 300 elements: the first 256 are performed.
  std::vector<std::string> elements;
  for (int i = 0; i < 300; ++i) elements.push_back(Echo(i));
  performBundle(Bundle(elements));
  const std::vector<std::string> replies = Replies();
  ASSERT_EQ(replies.size(), 256u);
  EXPECT_EQ(replies.front(), EchoReply(0));
  EXPECT_EQ(replies.back(), EchoReply(255));
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"WARNING: Bundle hit message limit (256)"});

  // Sizes refused before the walk, which then leaves the bundle's error
  // setting alone; a walked bundle resets it.
  world->mBundleFailReplies = 1;
  performBundle(Bundle({}).substr(0, 15));
  std::string large = Bundle({std::string(65537 - 20, '\0')});
  performBundle(large);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"ERROR: Bundle too small: 15 bytes (min 16)",
                                                 "ERROR: Bundle too large: 65537 bytes"}));
  EXPECT_EQ(world->mBundleFailReplies, 1);
  performBundle(Bundle({IntMessage("/n_free", 1000)}));
  EXPECT_TRUE(Replies().empty());  // failures unanswered while the bundle's setting is above 0
  EXPECT_TRUE(TakeLog().empty());
  EXPECT_EQ(world->mBundleFailReplies, 0);
  EXPECT_TRUE(Replies().empty());

  // With error notification off a failure is neither answered nor logged.
  world->mFailReplies = 0;
  EXPECT_EQ(Perform(IntMessage("/n_free", 1000)), 2);
  EXPECT_TRUE(Replies().empty());
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(PerformOscTest, RefusedCalls) {
  const std::string msg = Echo(1);
  const ReplyRoute route = Route(7);
  EXPECT_EQ(PerformOSCMessage(nullptr, static_cast<int32_t>(msg.size()), msg.data(), &route), 1);
  EXPECT_EQ(PerformOSCMessage(world, 8, nullptr, &route), 1);
  EXPECT_EQ(PerformOSCMessage(world, 0, msg.data(), &route), 1);
  EXPECT_EQ(PerformOSCMessage(world, 65537, msg.data(), &route), 1);
  PerformOSCBundleTop(nullptr, nullptr);
  PerformOSCBundleTop(world, nullptr);
  EXPECT_TRUE(Replies().empty());
  EXPECT_EQ(
      TakeLog(),
      (std::vector<std::string>{
          "ERROR: PerformOSCMessage called with null World", "ERROR: PerformOSCMessage called with null data",
          "ERROR: PerformOSCMessage invalid size: 0", "ERROR: PerformOSCMessage invalid size: 65537",
          "ERROR: PerformOSCBundle called with null World", "ERROR: PerformOSCBundle called with null packet/data"}));
  // Without a route the command runs and its replies go nowhere.
  ExactBytes b(msg);
  EXPECT_EQ(PerformOSCMessage(world, b.size(), b.data(), nullptr), 0);
  EXPECT_TRUE(Replies().empty());
}

TEST_F(PerformOscTest, CompletionMessagesNestBoundedly) {
  // t_completion carrying t_completion ... ten deep around an echo: eight
  // completion levels are performed, the ninth is skipped.
  std::string msg = Echo(99);
  for (int level = 10; level >= 1; --level) msg = BlobMessage("/t_completion", msg, level);
  EXPECT_EQ(Perform(msg), 0);
  std::vector<std::string> expected;
  for (int level = 9; level >= 1; --level)
    expected.push_back(
        Osc([&](auto& p) { p << osc::BeginMessage("/done") << "/t_completion" << level << osc::EndMessage; }));
  EXPECT_EQ(Replies(), expected);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"ERROR: Completion message nesting too deep (9 > 8), skipping"});

  // A completion bundle, and an empty completion.
  EXPECT_EQ(Perform(BlobMessage("/t_completion", Bundle({Echo(1), Echo(2)}), 5)), 0);
  EXPECT_EQ(Replies(), (std::vector<std::string>{EchoReply(1), EchoReply(2), Osc([](auto& p) {
                                                   p << osc::BeginMessage("/done") << "/t_completion" << 5
                                                     << osc::EndMessage;
                                                 })}));
  EXPECT_EQ(Perform(BlobMessage("/t_completion", "", 6)), 0);
  EXPECT_EQ(Replies().size(), 1u);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"PerformCompletionMsg: empty completion message"});
}

TEST_F(PerformOscTest, DumpModes) {
  world->mDumpMode = 3;
  const char blob[3] = {1, 2, 3};
  const std::string msg = Osc([&](auto& p) {
    p << osc::BeginMessage("/t_echo") << 7 << 2.5f << "hi" << osc::Blob(blob, 3) << true << osc::BeginArray
      << osc::EndArray << 1.25 << osc::int64(1) << "longer tail" << osc::EndMessage;
  });
  Perform(msg);
  Replies();
  std::string hex = "OSC HEX (" + std::to_string(msg.size()) + " bytes): ";
  char byte[4];
  ASSERT_GT(msg.size(), 64u);
  for (size_t i = 0; i < 64; ++i) {
    std::snprintf(byte, sizeof byte, "%02x ", static_cast<unsigned char>(msg[i]));
    hex += byte;
  }
  hex += "...\n";
  EXPECT_EQ(TakeLog(),
            (std::vector<std::string>{
                "dumpOSC: [ \"/t_echo\", 7, 2.5, \"hi\", DATA[3], true, [ ], 1.25, 1, \"longer tail\" ]\n", hex}));

  // Without type tags every word is an int; a numbered address prints its number.
  world->mDumpMode = 1;
  Perform(std::string("/t_echo\0", 8) + test::BigEndian32(5) + test::BigEndian32(-1));
  Replies();
  Perform(Bytes({0, 0, 0, 68}));
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"dumpOSC: [ \"/t_echo\", 5, -1 ]\n", "dumpOSC: [ 68 ]\n",
                                                 "Command not found: [ 68 ]\n"}));
}

// The dump's form of a message into a buffer of the caller's, as a refusal
// names the message it refused: whole when it fits, else cut after the last
// argument that fits whole (a number cut short would read as another),
// ending "... ]", never past the buffer.
TEST(OscMessageDescribe, WholeWhenItFitsElseCutWithinTheBuffer) {
  const std::string msg = Osc([](auto& p) {
    p << osc::BeginMessage("/midi/out/note_off") << "*" << 1 << 60 << 0 << osc::int64(-5) << osc::EndMessage;
  });
  const auto described = [&](const std::string& m, int32_t capacity) {
    std::vector<char> out(static_cast<size_t>(capacity) + 8, '#');
    const int32_t n = OscMessage_Describe(static_cast<int32_t>(m.size()), m.data(), out.data(), capacity);
    EXPECT_EQ(out[static_cast<size_t>(capacity)], '#') << "past the buffer";
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(out.data()));
    return std::string(out.data());
  };
  const std::string whole = R"([ "/midi/out/note_off", "*", 1, 60, 0, -5 ])";
  EXPECT_EQ(described(msg, 112), whole);
  EXPECT_EQ(described(msg, static_cast<int32_t>(whole.size()) + 1), whole) << "the largest that fits";
  for (int32_t capacity = 9; capacity <= static_cast<int32_t>(whole.size()); ++capacity) {
    const std::string cut = described(msg, capacity);
    EXPECT_LT(cut.size(), static_cast<size_t>(capacity));
    EXPECT_EQ(cut.substr(cut.size() - 6), " ... ]") << cut;
    const std::string kept = cut.substr(0, cut.size() - 6);
    EXPECT_EQ(whole.rfind(kept, 0), 0u) << cut;
    EXPECT_TRUE(kept == "[" || whole[kept.size()] == ',') << cut;
  }
  EXPECT_EQ(described(msg, 8), "") << "no room for \"[ ... ]\"";
  // A client's text is made printable; a long one is left out whole.
  const std::string hostile = Osc(
      [](auto& p) { p << osc::BeginMessage("/x") << "a\x1b[2J" << std::string(500, 'z').c_str() << osc::EndMessage; });
  EXPECT_EQ(described(hostile, 64), R"([ "/x", "a\x1B[2J" ... ])");
}

}  // namespace
}  // namespace orvane
