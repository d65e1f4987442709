// The newcomer's road to a reply: tools/osc-client against the real program,
// and the table of control commands (engine/host/control/COMMANDS.md) held
// against the code that dispatches them and against the server's answers.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/running_server_test.h"
#include "test-tools/server_process.h"

namespace orvane::test::command_reference {
namespace {

const std::string kSource = ORVANE_SOURCE_DIR;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ClientRun {
  int status = -1;
  std::string out;
};

// tools/osc-client with these arguments, to the end, its output collected.
ClientRun runClient(uint16_t port, const std::string& arguments) {
  const std::string command =
      kSource + "/tools/osc-client -p " + std::to_string(port) + " -w 10 -n 1 " + arguments + " 2>&1";
  ClientRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> chunk{};
  size_t n = 0;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) run.out.append(chunk.data(), n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// One row of the table.
struct Row {
  std::string address;
  std::string replies;
  std::string example;
  bool sentOnly = false;  // a message the server sends, never asked for
};

std::vector<Row> tableRows() {
  std::vector<Row> rows;
  std::istringstream lines(readFile(kSource + "/engine/host/control/COMMANDS.md"));
  // "| address | arguments | replies | example |": no cell holds a bar.
  const std::regex row(R"(^\| *(/[^ |]+) *\|([^|]*)\|([^|]*)\|([^|]*)\|$)");
  const auto trimmed = [](std::string text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
  };
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    rows.push_back({m[1], trimmed(m[3]), trimmed(m[4]), m[2].str().find("(sent, not asked)") != std::string::npos});
  }
  return rows;
}

// The addresses the dispatchers compare a message's address with: table
// rows ({"/orvane/notify", notify}), comparisons (address == "/osc/send")
// and the clock's verbs (verb == "tempo/get"), and the subscription pair
// every control bridge answers under its prefix.
std::set<std::string> dispatchedAddresses() {
  const char* files[] = {
      "engine/host/control/engine_control.cpp",
      "engine/host/control/engine_clock_commands.cpp",
      "clock/clock_commands.cpp",
      "midi/src/midi_commands.cpp",
      "midi/midi_control.cpp",
      "gamepad/src/schema/command_schema.cpp",
      "gamepad/gamepad_control.cpp",
      "transport/osc_control.cpp",
  };
  const std::regex named(R"re((?:\{|[!=]= )"(/(?:orvane|clock|midi|gamepad|osc)/[^"]+)")re");
  const std::regex verb(R"re(verb == "([a-z_/]+)")re");
  const std::regex bridge(R"re(ControlBridge\(\{"(/[a-z]+/)")re");
  std::set<std::string> found;
  for (const char* file : files) {
    const std::string text = readFile(kSource + "/" + file);
    EXPECT_FALSE(text.empty()) << file << " moved: name its new place here";
    for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it) found.insert((*it)[1]);
    for (std::sregex_iterator it(text.begin(), text.end(), verb), end; it != end; ++it)
      found.insert("/clock/" + (*it)[1].str());
    for (std::sregex_iterator it(text.begin(), text.end(), bridge), end; it != end; ++it) {
      found.insert((*it)[1].str() + "notify/subscribe");
      found.insert((*it)[1].str() + "notify/unsubscribe");
    }
  }
  // A message the gamepad bridge sends and compares for its own log line.
  found.erase("/gamepad/devices");
  found.erase("/midi/ports");
  return found;
}

TEST(ControlCommandTable, EveryCommandTheDispatchersKnowHasARowAndEveryRowIsKnown) {
  const std::vector<Row> rows = tableRows();
  ASSERT_GT(rows.size(), 50u) << "the table did not parse";
  std::set<std::string> documented;
  for (const Row& row : rows)
    if (!row.sentOnly) documented.insert(row.address);

  const std::set<std::string> dispatched = dispatchedAddresses();
  ASSERT_GT(dispatched.size(), 50u);
  for (const std::string& address : dispatched)
    EXPECT_TRUE(documented.count(address)) << address << " is served but has no row in COMMANDS.md";
  for (const std::string& address : documented)
    EXPECT_TRUE(dispatched.count(address)) << address << " has a row in COMMANDS.md but nothing serves it";
}

class CommandReferenceProgram : public RunningServerTest {
 protected:
  void SetUp() override { startServer({}, {"ORVANE_MIDI_API=none"}); }
};

TEST_F(CommandReferenceProgram, TheClientPrintsTheServersReplies) {
  struct Case {
    std::string arguments;
    std::string printed;
  };
  const Case cases[] = {
      {"/status", "/status.reply 1 "},
      {"/b_alloc iii 3 1024 1", "/done '/b_alloc' 3"},
      {"/b_query i 3", "/b_info 3 1024 1 "},
      {"/clock/tempo/get i 77", "/clock/tempo.reply 120.0 77"},
  };
  for (const Case& c : cases) {
    const ClientRun run = runClient(server->port(), c.arguments);
    EXPECT_EQ(run.status, 0) << c.arguments << ": " << run.out;
    EXPECT_EQ(run.out.rfind(c.printed, 0), 0u) << c.arguments << " printed: " << run.out;
  }
}

TEST_F(CommandReferenceProgram, EveryExampleInTheTableIsAnsweredWithTheReplyItNames) {
  int examples = 0;
  for (const Row& row : tableRows()) {
    if (row.example.empty()) continue;
    ++examples;
    const std::smatch reply = [&] {
      std::smatch m;
      EXPECT_TRUE(std::regex_search(row.replies, m, std::regex(R"re("(/[^"]+)")re"))) << row.address;
      return m;
    }();
    if (reply.empty()) continue;
    const ClientRun run = runClient(server->port(), row.example);
    EXPECT_EQ(run.status, 0) << row.example << ": " << run.out;
    EXPECT_EQ(run.out.rfind(reply[1].str() + " ", 0) == 0 || run.out == reply[1].str() + "\n", true)
        << row.example << " should answer " << reply[1] << "; printed: " << run.out;
  }
  EXPECT_GE(examples, 8);
}

}  // namespace
}  // namespace orvane::test::command_reference
