// Control arguments under hostile shapes: every command that takes controls
// or arrays reads truncated, unterminated, nested, mistyped and oversized
// arguments, returns, and leaves the server answering "/status" with its
// tree, its synths and its real-time memory as they were. The commands that
// share a grammar ("s_new" and "n_set"; "s_newargs" and "n_setn") read the
// same shape to the same controls.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_support.h"
#include "server/command_library.h"

namespace orvane::test {
namespace {

// The string as OSC pads it: its terminator, then zeros to a multiple of 4.
std::string Padded(const std::string& text) {
  std::string s = text;
  s.push_back('\0');
  while (s.size() % 4) s.push_back('\0');
  return s;
}

std::string FloatBits(float v) {
  int32_t bits;
  std::memcpy(&bits, &v, 4);
  return BigEndian32(bits);
}

// Argument bytes built by hand: tags and data are added separately, so that
// a message can claim what its data do not hold.
struct RawArgs {
  std::string tags;  // after the ','
  std::string data;

  RawArgs& i(int32_t v) { return add("i", BigEndian32(v)); }
  RawArgs& f(float v) { return add("f", FloatBits(v)); }
  RawArgs& s(const std::string& text) { return add("s", Padded(text)); }
  RawArgs& b(const std::string& bytes) {
    std::string d = BigEndian32(static_cast<int32_t>(bytes.size())) + bytes;
    while (d.size() % 4) d.push_back('\0');
    return add("b", d);
  }
  RawArgs& h(int64_t v) {
    return add("h", BigEndian32(static_cast<int32_t>(v >> 32)) + BigEndian32(static_cast<int32_t>(v)));
  }
  // Tags with no data of their own ("[", "]", "T") or whose data are missing.
  RawArgs& tag(const std::string& t) { return add(t, ""); }
  // Data no tag claims.
  RawArgs& raw(const std::string& bytes) { return add("", bytes); }

  RawArgs& add(const std::string& t, const std::string& d) {
    tags += t;
    data += d;
    return *this;
  }
  RawArgs operator+(const RawArgs& rest) const {
    RawArgs r = *this;
    return r.add(rest.tags, rest.data);
  }
  std::string bytes() const { return Padded("," + tags) + data; }
};

RawArgs A() { return RawArgs(); }

std::string Message(const std::string& address, const std::string& argumentBytes) {
  return Padded(address) + argumentBytes;
}

// A shape of control arguments and what the two setting grammars make of it
// on a synth of "ctl" (freq amp pair0 pair1 last; defaults "440 0.5 1 2 7").
struct Shape {
  const char* what;
  RawArgs args;
  const char* pairs;   // after "s_new" and "n_set"
  const char* groups;  // after "s_newargs" and "n_setn"
};

const char* const kDefaults = "440 0.5 1 2 7";

std::vector<Shape> Shapes() {
  const std::string unterminated = "abcdefgh";
  return {
      {"an array opened at the end of the data", A().s("freq").tag("["), kDefaults, kDefaults},
      {"a value, then an array opened at the end", A().s("amp").f(0.25f).s("freq").tag("["), "440 0.25 1 2 7",
       kDefaults},
      {"an array never closed", A().s("pair").tag("[").f(3).f(4).f(5), "440 0.5 3 4 7", "440 0.5 1 5 7"},
      {"nested arrays: an inner array starts again at the control",
       A().i(2).tag("[").f(3).tag("[").f(4).f(5).tag("]").f(6).tag("]"), "440 0.5 4 5 6", "440 0.5 1 2 0"},
      {"arrays nested 200 deep", A().i(0).tag(std::string(200, '[')).f(9).tag(std::string(200, ']')), "9 0.5 1 2 7",
       kDefaults},
      {"an empty array", A().s("freq").tag("[]").s("amp").f(0.25f), "440 0.25 1 2 7", kDefaults},
      {"a close without an open", A().s("freq").tag("]").i(5), kDefaults, kDefaults},
      {"an array as the control", A().tag("[").i(1).tag("]").f(0.25f), "1 0.5 1 2 7", "0 0.5 1 2 7"},
      {"a negative index with an array", A().i(-1).tag("[").f(1).f(2).f(3).tag("]"), "2 3 1 2 7", "440 3 1 2 7"},
      {"a number tag without its data", A().s("freq").tag("f"), kDefaults, kDefaults},
      {"an int tag without its data after a value", A().s("amp").f(0.25f).s("freq").tag("i"), "440 0.25 1 2 7",
       kDefaults},
      {"a string tag without its data", A().s("freq").tag("ss"), kDefaults, kDefaults},
      {"type tags that outrun the data inside an array", A().i(2).tag("[").f(1.5f).tag("ff]"), "440 0.5 1.5 2 7",
       kDefaults},
      {"data beyond the type tags", A().s("amp").raw(FloatBits(0.25f) + FloatBits(0.75f)), kDefaults, kDefaults},
      {"a control name without terminator", A().s("amp").f(0.25f).tag("s").raw(unterminated), "440 0.25 1 2 7",
       kDefaults},
      {"a value string without terminator", A().i(1).tag("s").raw("c5c5c5c5"), kDefaults, kDefaults},
      // As groups, "last" has a count of 5 (an int64 is the number it is): its
      // first value, 1, is set.
      {"values of other types",
       A().s("freq").b("abcde").s("amp").tag("T").s("pair").tag("N").s("last").h(5).i(1).f(0.25f), "440 0.25 1 2 7",
       "440 0.5 1 2 1"},
      {"an unknown tag ends the arguments", A().s("amp").f(0.25f).tag("q").raw(BigEndian32(0)).s("freq").f(1),
       "440 0.25 1 2 7", kDefaults},
      {"a blob whose size runs past the end", A().s("amp").f(0.25f).tag("b").raw(BigEndian32(0x7FFFFFFF) + "abcd"),
       "440 0.25 1 2 7", kDefaults},
      {"mappings inside an array take only what they map", A().s("freq").tag("[").s("c5").s("zz").s("a3").tag("]"),
       "c5 0.5 1 2 7", kDefaults},
      {"huge counts and indices", A().i(0).i(2147483647).f(1.5f).f(2.5f), "2.14748e+09 2.5 1 2 7", "1.5 2.5 1 2 7"},
      {"the most negative counts and indices", A().i(INT32_MIN).i(INT32_MIN).f(1).f(1), "440 1 1 2 7", kDefaults},
  };
}

// The commands that take controls, with what precedes their controls.
struct ControlCommand {
  const char* address;
  RawArgs prefix;
  enum { kPairs, kGroups, kReply, kOther } grammar;
};

std::vector<ControlCommand> Commands() {
  // "s_new" and "s_newargs" add synth 3001 at the tail of group 1.
  const RawArgs create = A().s("ctl").i(3001).i(1).i(1);
  const RawArgs synth = A().i(1000);
  return {
      {"/s_new", create, ControlCommand::kPairs},  {"/s_newargs", create, ControlCommand::kGroups},
      {"/n_set", synth, ControlCommand::kPairs},   {"/n_setn", synth, ControlCommand::kGroups},
      {"/s_get", synth, ControlCommand::kReply},   {"/s_getn", synth, ControlCommand::kReply},
      {"/n_fill", synth, ControlCommand::kOther},  {"/n_map", synth, ControlCommand::kOther},
      {"/n_mapa", synth, ControlCommand::kOther},  {"/n_mapn", synth, ControlCommand::kOther},
      {"/n_mapan", synth, ControlCommand::kOther},
  };
}

bool Creates(const std::string& address) { return address == "/s_new" || address == "/s_newargs"; }

class HostileControlArgsTest : public TreeCommandsTest {
 protected:
  // Group 1 holding the live synth 1000 of "ctl"; remembers the pool.
  void Start() {
    BuildTree({M("/g_new", 1, 1, 0), M("/s_new", "ctl", 1000, 1, 1)}, "0[1[1000]]");
    ASSERT_EQ(ControlsText(world, 1000), kDefaults);
    mFreeRt = World_FreeRtMemory(world);
  }

  // The server still answers "/status" with the counts of tree
  // (synths, their units, root and group 1, the one definition).
  void ExpectStatus(int32_t synths) {
    ASSERT_EQ(Send(M("/status")), 0);
    ExpectReplies({M("/status.reply", 1, synths, synths, 2, 1, 0.f, 0.f, 48000.0, 48000.0)}, "status");
  }

  // After a hostile command: the reply it owes, then "/status", the tree and
  // its mirror, a block that runs, and, once a synth it made is gone again,
  // all the real-time memory.
  void ExpectIntact(const std::string& address, int32_t code, bool created) {
    const std::vector<std::string> replies = Replies();
    if (address == "/s_get" || address == "/s_getn") {
      ASSERT_EQ(replies.size(), 1u);
      const std::string text = MessageText(replies[0]);
      const std::string answer = address == "/s_get" ? "/n_set 1000" : "/n_setn 1000";
      if (code == kErr_None) {
        EXPECT_EQ(text.substr(0, answer.size()), answer);
      } else {
        EXPECT_EQ(code, kErr_Failed);
        EXPECT_EQ(replies[0], Fail(address.c_str(), "buffer overflow"));
      }
    } else {
      EXPECT_EQ(code, kErr_None);
      EXPECT_EQ(Describe(replies), std::vector<std::string>{});
    }
    ExpectStatus(created ? 2 : 1);
    EXPECT_EQ(TreeText(world->mTopGroup), created ? "0[1[1000 3001]]" : "0[1[1000]]");
    ExpectMirrorMatchesTree(world);
    const std::vector<std::string> notes = Notes();
    EXPECT_EQ(notes, created ? std::vector<std::string>{"/n_go 3001 1 1000 -1 0"} : std::vector<std::string>{});
    if (created) {
      ASSERT_EQ(Send(M("/n_free", 3001)), 0);
      Notes();
    }
    EXPECT_EQ(World_FreeRtMemory(world), mFreeRt);
    TakeLog();
  }

  size_t mFreeRt = 0;
};

TEST_F(HostileControlArgsTest, EveryControlCommandReadsEveryShapeAndTheServerAnswersAfter) {
  for (const Shape& shape : Shapes()) {
    for (const ControlCommand& command : Commands()) {
      SCOPED_TRACE(std::string(command.address) + ": " + shape.what);
      Start();
      const std::string message = Message(command.address, (command.prefix + shape.args).bytes());
      const int32_t code = Send(message);
      const bool created = Creates(command.address);
      const int32_t changed = created ? 3001 : 1000;
      if (command.grammar == ControlCommand::kPairs) {
        EXPECT_EQ(ControlsText(world, changed), shape.pairs);
      } else if (command.grammar == ControlCommand::kGroups) {
        EXPECT_EQ(ControlsText(world, changed), shape.groups);
      }
      if (command.grammar == ControlCommand::kReply || created) {
        EXPECT_EQ(ControlsText(world, 1000), kDefaults);
      }
      ExpectIntact(command.address, code, created);
    }
  }
}

TEST_F(HostileControlArgsTest, WholeArgumentsThatAreHostileFromTheFirstByte) {
  struct Whole {
    const char* what;
    std::string bytes;
  };
  const Whole wholes[] = {
      {"no arguments", ""},
      {"an empty tag string", Padded(",")},
      {"an array opened with no data", Padded(",[")},
      {"a string tag with no data", Padded(",s")},
      {"type tags without terminator", ",[[[[[[["},
      {"an int of two bytes", Padded(",i") + Bytes({0, 0})},
      {"a string without terminator", Padded(",s") + "abcdefgh"},
      {"a blob longer than the message", Padded(",b") + BigEndian32(0x7FFFFFFF) + "abcd"},
      {"an unknown tag", Padded(",q") + BigEndian32(1000)},
      {"untyped bytes shorter than a word", "abc"},
      {"untyped words", BigEndian32(1000) + BigEndian32(0) + BigEndian32(0x7FFFFFFF)},
      {"the node, then stray array tags", A().i(1000).tag("]][").bytes()},
      {"the node, then huge counts", A().i(1000).i(0).i(2147483647).i(2147483647).bytes()},
      {"the node, then nested arrays of nothing", A().i(1000).i(0).tag(std::string(300, '[')).bytes()},
  };
  for (const Whole& whole : wholes) {
    for (const ControlCommand& command : Commands()) {
      SCOPED_TRACE(std::string(command.address) + ": " + whole.what);
      Start();
      // Refusals and replies differ per command; what matters is what follows.
      Send(Message(command.address, whole.bytes));
      Replies();
      ExpectStatus(1);
      EXPECT_EQ(TreeText(world->mTopGroup), "0[1[1000]]");
      ExpectMirrorMatchesTree(world);
      EXPECT_TRUE(Notes().empty());
      EXPECT_EQ(World_FreeRtMemory(world), mFreeRt);
      TakeLog();
    }
  }
}

}  // namespace
}  // namespace orvane::test
