// Staged commands: the stage runner, completion messages, paths below the
// file-access root, channel lists, and unit and plug-in commands in stages.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_support.h"
#include "server/command_library.h"
#include "server/commands/sequenced_command.h"
#include "server/unit_registry.h"

namespace orvane::test {
namespace {

// What the probe command did, in order.
std::vector<std::string>& Trace() {
  static std::vector<std::string> trace;
  return trace;
}

// Its first argument chooses what happens: 1 parse fails with 7, 2 stage 2
// says stop, 3 stage 2 raises, 4 stage 3 raises; then a completion message.
class ProbeCmd : public HX_SequencedCommand {
 public:
  using HX_SequencedCommand::HX_SequencedCommand;
  ~ProbeCmd() override { Trace().push_back("destroyed"); }

  int32_t parse(const char* bytes, int32_t size) override {
    OscArgReader args(bytes, size);
    mMode = args.nextInt(0);
    if (mMode == 1) return kErr_WrongArgType;
    const int32_t err = readCompletion(args);
    Trace().push_back("parsed " + std::to_string(mCompletionSize));
    return err;
  }
  bool runStage2() override {
    Trace().push_back("stage 2");
    if (mMode == 3) throw std::runtime_error("stage two broke");
    return mMode != 2;
  }
  bool runStage3() override {
    Trace().push_back("stage 3");
    if (mMode == 4) throw 23;
    performCompletion();
    return true;
  }
  void runStage4() override {
    Trace().push_back("stage 4");
    Reply_SendDone(&mReplyRoute, "/sq_probe");
  }

 private:
  int32_t mMode = 0;
};

int32_t Cmd_sq_probe(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  return Cmd_RunSequenced<ProbeCmd>(world, size, args, route);
}

// Reads a channel list after one integer and reports what it kept.
class ChannelsCmd : public HX_BufReadCommand {
 public:
  using HX_BufReadCommand::HX_BufReadCommand;
  int32_t parse(const char* bytes, int32_t size) override {
    OscArgReader args(bytes, size);
    args.nextInt(0);
    readChannels(args);
    Trace().push_back("channels " + std::to_string(mNumChannels) + " last " +
                      std::to_string(mNumChannels ? mChannels[mNumChannels - 1] : -1) + " rest " +
                      (args.atEnd() ? "none" : args.nextString("?")));
    return kErr_None;
  }
};

int32_t Cmd_sq_channels(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  return Cmd_RunSequenced<ChannelsCmd>(world, size, args, route);
}

class SequencedCommandTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    Command_Register("sq_probe", -1, Cmd_sq_probe);
    Command_Register("sq_channels", -1, Cmd_sq_channels);
    InstallProbeDef(world);
    Trace().clear();
  }
};

TEST_F(SequencedCommandTest, StagesRunInOrderAndEveryEndReturnsTheMemory) {
  const size_t freeBefore = World_FreeRtMemory(world);
  struct Row {
    std::string message;
    int32_t code;
    std::vector<std::string> trace;
    std::vector<std::string> replies;
  };
  const std::string completion = M("/s_new", "probe", 1000);
  const std::vector<Row> rows = {
      {M("/sq_probe", 0, BlobOf(completion)),
       0,
       {"parsed " + std::to_string(completion.size()), "stage 2", "stage 3", "stage 4", "destroyed"},
       {M("/done", "/sq_probe")}},
      {M("/sq_probe", 1, BlobOf(completion)),
       kErr_WrongArgType,
       {"destroyed"},
       {M("/fail", "/sq_probe", "wrong argument type")}},
      // Stage 2 stops: no completion, no "/done".
      {M("/sq_probe", 2, BlobOf(completion)),
       0,
       {"parsed " + std::to_string(completion.size()), "stage 2", "destroyed"},
       {}},
      // A stage that raises still ends the command; the library answers.
      {M("/sq_probe", 3),
       kErr_Failed,
       {"parsed 0", "stage 2", "destroyed"},
       {M("/fail", "/sq_probe", "stage two broke")}},
      {M("/sq_probe", 4, BlobOf(completion)),
       23,
       {"parsed " + std::to_string(completion.size()), "stage 2", "stage 3", "destroyed"},
       {M("/fail", "/sq_probe", "unknown error")}},
      // "m" is a 4-byte completion; any other type is no completion.
      {M("/sq_probe", 0, osc::MidiMessage(0x01020304)),
       0,
       {"parsed 4", "stage 2", "stage 3", "stage 4", "destroyed"},
       {M("/done", "/sq_probe")}},
      {M("/sq_probe", 0, "text"),
       0,
       {"parsed 0", "stage 2", "stage 3", "stage 4", "destroyed"},
       {M("/done", "/sq_probe")}},
      // Without type tags there is no completion message.
      {std::string("/sq_probe\0\0\0", 12) + BigEndian32(0) + BigEndian32(7),
       0,
       {"parsed 0", "stage 2", "stage 3", "stage 4", "destroyed"},
       {M("/done", "/sq_probe")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Describe(row.message));
    Trace().clear();
    EXPECT_EQ(Send(row.message), row.code);
    EXPECT_EQ(Trace(), row.trace);
    ExpectReplies(row.replies);
    // Only a command that reached its stage 3 performed the completion.
    Node* made = World_FindNode(world, 1000);
    EXPECT_EQ(made != nullptr, &row == &rows.front());
    if (made) Node_Delete(made);
    EXPECT_EQ(World_FreeRtMemory(world), freeBefore);
  }
  TakeLog();
}

TEST_F(SequencedCommandTest, ChannelListKeepsThirtyThree) {
  auto channels = [](int32_t count) {
    return Osc([count](osc::OutboundPacketStream& p) {
      p << osc::BeginMessage("/sq_channels") << 0;
      for (int32_t i = 0; i < count; ++i) p << i + 100;
      p << "end" << osc::EndMessage;
    });
  };
  EXPECT_EQ(Send(channels(40)), 0);
  EXPECT_EQ(Send(channels(33)), 0);
  EXPECT_EQ(Send(channels(0)), 0);
  EXPECT_EQ(Trace(), (std::vector<std::string>{"channels 33 last 132 rest end", "channels 33 last 132 rest end",
                                               "channels 0 last -1 rest end"}));

  // Destination channel i takes source channel mChannels[i], or zeros.
  ChannelsCmd cmd(world, nullptr);
  cmd.mNumChannels = 3;
  cmd.mChannels[0] = 2;
  cmd.mChannels[1] = -1;
  cmd.mChannels[2] = 0;
  const float src[] = {1, 2, 3, 4, 5, 6};  // two frames of three channels
  float dst[6] = {9, 9, 9, 9, 9, 9};
  Channels_Copy(&cmd, dst, src, 3, 2);
  EXPECT_EQ(std::vector<float>(dst, dst + 6), (std::vector<float>{3, 0, 1, 6, 0, 4}));
  cmd.mChannels[0] = 3;  // not below the source's channel count
  Channels_Copy(&cmd, dst, src, 3, 2);
  EXPECT_EQ(std::vector<float>(dst, dst + 6), (std::vector<float>{0, 0, 1, 0, 0, 4}));
}

TEST_F(SequencedCommandTest, PathsStayBelowTheBase) {
  struct Row {
    const char* base;
    std::string path;
    std::string joined;
  };
  const std::string longPiece(200, 'x');
  const std::vector<Row> rows = {
      {"/data/root", "file.wav", "/data/root/file.wav"},
      {"/data/root", "../file.wav", "/data/root/file.wav"},
      {"/data/root", "a/../../b/./c", "/data/root/a/b/./c"},
      {"/data/root", "/etc/passwd", "/data/root/etc/passwd"},
      {"/data/root", "/data/root/a/../b.wav", "/data/root/a/b.wav"},
      {"/data/root", "/data/root", "/data/root"},
      // Sharing the base's first characters does not make a path lie below it.
      {"/data/root", "/data/rootX/f", "/data/root/data/rootX/f"},
      {"/data/root", "/data/root../f", "/data/root/data/root../f"},
      {"/data/root/", "x", "/data/root/x"},
      {"/data/root/", "/data/root/x", "/data/root/x"},
      {"/data/root", "a//b", "/data/root/a//b"},
      // Pieces that would pass 260 characters are left out.
      {"/data/root", longPiece + "/" + longPiece + "/f", "/data/root/" + longPiece + "/f"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.base) + " + " + row.path);
    char* joined = Path_JoinBase(world, row.path.c_str(), row.base);
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(std::string(joined), row.joined);
    EXPECT_LE(std::string(joined).size(), 260u);
    World_Free(world, joined);
  }
}

// ---------------------------------------------------------------------------
// Unit and plug-in commands in stages

struct AsyncLog {
  std::vector<std::string> lines;
  int32_t result = -100;
};
AsyncLog& Async() {
  static AsyncLog log;
  return log;
}

bool UnitStage2(Unit* unit, void* data, ReplyRoute*) {
  Async().lines.push_back(std::string("unit stage 2 ") + (unit ? "unit " : "none ") + static_cast<const char*>(data));
  return true;
}
bool UnitStage3(Unit* unit, void*, ReplyRoute* route) {
  Async().lines.push_back(std::string("unit stage 3 ") + (unit ? "unit" : "none") + " client " +
                          std::to_string(route->mReplyData));
  return true;
}
void Cleanup(World*, void* data) { Async().lines.push_back(std::string("cleanup ") + static_cast<const char*>(data)); }

char gName[] = "job";
const std::string& CompletionBytes() {
  static const std::string bytes = M("/s_new", "probe", 2000);
  return bytes;
}
int32_t CompletionSize() { return static_cast<int32_t>(CompletionBytes().size()); }
void* CompletionData() { return const_cast<char*>(CompletionBytes().data()); }

// "SqAsync" unit: command "go" starts a staged unit command (named when its
// argument is 1); its destructor tries to start one.
void SqAsync_go(Unit* unit, OscArgReader* args, const ReplyRoute* route) {
  const bool named = args->nextInt(0) == 1;
  ReplyRoute copy = *route;
  Async().result = DoAsyncUnitCommand(unit, &copy, named ? "/sq_job" : nullptr, gName, UnitStage2, UnitStage3, nullptr,
                                      Cleanup, CompletionSize(), CompletionData());
}
void SqAsync_Dtor(Unit* unit) {
  Async().result =
      DoAsyncUnitCommand(unit, nullptr, "/sq_job", gName, UnitStage2, nullptr, nullptr, Cleanup, 0, nullptr);
}

bool PlugInStage(World*, void* data) {
  Async().lines.push_back(std::string("plug-in stage ") + static_cast<const char*>(data));
  return true;
}
bool PlugInStop(World*, void*) { return false; }
bool PlugInStage3(World*, void*, ReplyRoute* route) {
  Async().lines.push_back("plug-in stage client " + std::to_string(route->mReplyData));
  return true;
}

TEST_F(SequencedCommandTest, UnitCommandsInStages) {
  UnitType_Register(
      "SqAsync", sizeof(Unit), [](Unit* u) { u->mCalcFunc = [](Unit*, int32_t) {}; }, SqAsync_Dtor, 0);
  UnitCmd_RegisterWithReply("SqAsync", "go", SqAsync_go);
  SynthDefBuilder def("sqasync");
  def.addUnit("SqAsync", Rate::Control, {}, 0);
  ASSERT_NE(InstallDef(world, def.bytes(2), "sqasync"), nullptr);
  const size_t freeAtStart = World_FreeRtMemory(world);
  ASSERT_EQ(Send(M("/s_new", "sqasync", 1000)), 0);
  const size_t freeBefore = World_FreeRtMemory(world);
  Async() = {};

  // Named: the stages see the unit, the completion runs, "/done" follows.
  EXPECT_EQ(Send(M("/u_cmd", 1000, 0, "go", 1), 4), 0);
  EXPECT_EQ(Async().result, 0);
  EXPECT_EQ(Async().lines,
            (std::vector<std::string>{"unit stage 2 unit job", "unit stage 3 unit client 4", "cleanup job"}));
  ExpectReplies({M("/done", "/sq_job")});
  EXPECT_NE(World_FindNode(world, 2000), nullptr);
  Node_Delete(World_FindNode(world, 2000));
  EXPECT_EQ(World_FreeRtMemory(world), freeBefore);

  // Without a name: no "/done".
  Async() = {};
  EXPECT_EQ(Send(M("/u_cmd", 1000, 0, "go", 0), 4), 0);
  EXPECT_EQ(Async().result, 0);
  EXPECT_EQ(Async().lines.size(), 3u);
  ExpectReplies({});
  Node_Delete(World_FindNode(world, 2000));

  // From the unit's destructor, while its synth is being freed: refused.
  Async() = {};
  TakeLog();
  Node_Delete(World_FindNode(world, 1000));
  EXPECT_EQ(Async().result, 1);
  EXPECT_TRUE(Async().lines.empty());
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"ERROR: cannot call DoAsyncUnitCommand() in a Unit destructor!\n"});
  EXPECT_EQ(world->mNumGraphs, 0u);
  EXPECT_EQ(World_FreeRtMemory(world), freeAtStart);
}

TEST_F(SequencedCommandTest, PlugInCommandsInStages) {
  ReplyRoute route = Route(5);
  const size_t freeBefore = World_FreeRtMemory(world);
  Async() = {};
  EXPECT_EQ(PlugIn_RunAsync(world, nullptr, "/sq_plug", gName, PlugInStage, PlugInStage, nullptr, Cleanup,
                            CompletionSize(), CompletionData()),
            0);
  EXPECT_EQ(Async().lines, (std::vector<std::string>{"plug-in stage job", "plug-in stage job", "cleanup job"}));
  // No route: the completion ran, but no "/done".
  ExpectReplies({});
  ASSERT_NE(World_FindNode(world, 2000), nullptr);
  Node_Delete(World_FindNode(world, 2000));

  Async() = {};
  EXPECT_EQ(
      PlugIn_RunAsync3(world, &route, "/sq_plug3", gName, PlugInStage3, nullptr, PlugInStage3, nullptr, 0, nullptr), 0);
  EXPECT_EQ(Async().lines, (std::vector<std::string>{"plug-in stage client 5", "plug-in stage client 5"}));
  ExpectReplies({M("/done", "/sq_plug3")});

  // Stage 2 stops: no completion, no "/done", but the cleanup.
  Async() = {};
  EXPECT_EQ(PlugIn_RunAsync(world, &route, "/sq_plug", gName, PlugInStop, PlugInStage, PlugInStage, Cleanup,
                            CompletionSize(), CompletionData()),
            0);
  EXPECT_EQ(Async().lines, std::vector<std::string>{"cleanup job"});
  ExpectReplies({});
  EXPECT_EQ(World_FindNode(world, 2000), nullptr);

  // A completion the pool cannot hold: the call keeps nothing and returns
  // 0, the data has gone to the cleanup, so the caller frees it only on an
  // error code, and the failure is raised for the command being performed.
  Async() = {};
  std::vector<char> huge(4 << 20, 'x');
  (void)Command_TakeRaised();
  EXPECT_EQ(PlugIn_RunAsync(world, &route, "/sq_plug", gName, PlugInStage, nullptr, nullptr, Cleanup,
                            static_cast<int32_t>(huge.size()), huge.data()),
            0);
  EXPECT_EQ(Async().lines, std::vector<std::string>{"cleanup job"});
  EXPECT_TRUE(Command_TakeRaised());
  EXPECT_STREQ(Command_FailureText(), kAllocFailedText);
  ExpectReplies({});
  EXPECT_EQ(World_FreeRtMemory(world), freeBefore);
}

}  // namespace
}  // namespace orvane::test
