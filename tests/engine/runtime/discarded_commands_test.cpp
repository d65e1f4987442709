// The one walk over a discarded packet: which of its messages are answered
// "/fail" under each rule, what the walk counts, and what a packet holding
// bundles deeper than the World performs is told.
#include "engine/runtime/discarded_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/command_library.h"
#include "server/commands/command_table.h"
#include "test-tools/runtime_harness.h"

namespace orvane {
namespace {

using test::OscBundle;
using test::OscInts;
using test::OscText;

// "<source> <the /fail as text>" of every answer, in order.
struct Answers final : DiscardReplySink {
  std::vector<std::string> lines;
  void fail(uint32_t sourceId, const uint8_t* reply, uint32_t length) override {
    lines.push_back(std::to_string(sourceId) + " " +
                    OscText(std::string(reinterpret_cast<const char*>(reply), length)));
  }
};

std::string InBundles(std::string packet, int levels) {
  for (int i = 0; i < levels; ++i) packet = OscBundle(NtpTime::fromBits(1), {packet});
  return packet;
}

TEST(DiscardedCommands, TheWalkAnswersWhatItsRulesSay) {
  CommandLibrary_Init();
  Commands_RegisterAll();
  // "/n_free" answers nothing, "/sync" and "/status" always answer, "/status"
  // echoes no int; "/nowhere" is no command.
  const std::string three =
      OscBundle(NtpTime::fromBits(1), {OscInts("/n_free", {-1}), OscInts("/sync", {2}), OscInts("/status", {})});
  const std::string unknown = OscInts("/nowhere", {4});
  // A bare address no command takes, a command's bare name, and a bundle's
  // name with nothing after it: each named as the client sent it, a command
  // as its answers name it.
  const std::string bare = OscInts("xyz", {4});
  const std::string bareCommand = OscInts("sync", {6});
  const std::string cutBundle("#bundle\0", 8);
  // 8 bundles below the top one are performed; the 10th is not.
  const std::string deepest = InBundles(OscInts("/sync", {3}), 9);
  const std::string deeper = InBundles(OscInts("/sync", {3}), 10);
  struct Row {
    const char* what;
    const std::string& packet;
    uint32_t sourceId;
    DiscardAnswers which;
    DeeperBundles deeper;
    uint32_t walked;
    std::vector<std::string> answers;
  };
  const std::vector<Row> rows = {
      {"owed: only what its sender waits for",
       three,
       5,
       DiscardAnswers::Owed,
       DeeperBundles::Told,
       3,
       {"5 /fail /sync why 2", "5 /fail /status why"}},
      {"every: each message, by its address when no command takes it",
       three,
       5,
       DiscardAnswers::Every,
       DeeperBundles::Told,
       3,
       {"5 /fail /n_free why -1", "5 /fail /sync why 2", "5 /fail /status why"}},
      {"no command, owed", unknown, 5, DiscardAnswers::Owed, DeeperBundles::Told, 1, {}},
      {"no command, every", unknown, 5, DiscardAnswers::Every, DeeperBundles::Told, 1, {"5 /fail /nowhere why 4"}},
      {"no client waits", three, 0, DiscardAnswers::Every, DeeperBundles::Told, 3, {}},
      {"a bare address, as sent", bare, 5, DiscardAnswers::Every, DeeperBundles::Told, 1, {"5 /fail xyz why 4"}},
      {"a command's bare name, as the command",
       bareCommand,
       5,
       DiscardAnswers::Every,
       DeeperBundles::Told,
       1,
       {"5 /fail /sync why 6"}},
      {"a bundle's name with no bundle after it, as sent",
       cutBundle,
       5,
       DiscardAnswers::Every,
       DeeperBundles::Told,
       1,
       {"5 /fail #bundle why"}},
      {"as deep as the World performs",
       deepest,
       5,
       DiscardAnswers::Owed,
       DeeperBundles::Told,
       1,
       {"5 /fail /sync why 3"}},
      {"deeper, told", deeper, 5, DiscardAnswers::Owed, DeeperBundles::Told, 0, {"5 /fail #bundle why"}},
      {"deeper, untold", deeper, 5, DiscardAnswers::Every, DeeperBundles::Untold, 0, {}},
      {"deeper, no client waits", deeper, 0, DiscardAnswers::Owed, DeeperBundles::Told, 0, {}},
  };
  for (const Row& row : rows) {
    Answers answers;
    const uint32_t walked =
        answer_discarded(reinterpret_cast<const uint8_t*>(row.packet.data()), static_cast<uint32_t>(row.packet.size()),
                         row.sourceId, {"why", row.which, row.deeper}, answers);
    EXPECT_EQ(walked, row.walked) << row.what;
    EXPECT_EQ(answers.lines, row.answers) << row.what;
  }
}

}  // namespace
}  // namespace orvane
