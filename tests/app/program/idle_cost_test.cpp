// An idle server sleeps: the real program, headless at 128-sample blocks with
// no synth, is counted from outside. Counts, not time: the voluntary context
// switches of all its threads (each one a wake-up from a wait) over 3 s of
// idling stay under 600 a second, the block clock's 375 among them. Then it
// still answers at once and ends on SIGTERM, so the quiet is not deafness.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

struct ThreadCount {
  std::string name;
  uint64_t switches = 0;
};

// voluntary_ctxt_switches of every thread of the process, by thread id.
std::map<std::string, ThreadCount> voluntarySwitches(pid_t pid) {
  std::map<std::string, ThreadCount> counts;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream status(task.path() / "status");
    ThreadCount count;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Name:", 0) == 0) count.name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) count.switches = std::stoull(line.substr(24));
    }
    counts[task.path().filename().string()] = count;
  }
  return counts;
}

TEST(IdleServer, WakesFewerThanSixHundredTimesASecondAndStillAnswers) {
  RunningServer server({"-z", "128"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  client.send(message("/status"));
  ASSERT_TRUE(client.waitFor("/status.reply")) << server.process().stderrText();
  std::this_thread::sleep_for(1s);  // past the start's one-off work

  constexpr auto kWindow = 3s;
  constexpr uint64_t kLimit = 1800;  // 600 a second
  const auto before = voluntarySwitches(server.process().pid());
  std::this_thread::sleep_for(kWindow);
  const auto after = voluntarySwitches(server.process().pid());
  ASSERT_FALSE(after.empty());
  uint64_t total = 0;
  std::ostringstream perThread;
  for (const auto& [id, count] : after) {
    const auto earlier = before.find(id);
    const uint64_t woke = count.switches - (earlier == before.end() ? 0 : earlier->second.switches);
    total += woke;
    perThread << "\n  " << count.name << " (" << id << "): " << woke;
  }
  EXPECT_LT(total, kLimit) << "wake-ups in 3 s, per thread:" << perThread.str();

  client.send(message("/status"));
  EXPECT_TRUE(client.waitFor("/status.reply")) << "a sleeping gateway still answers";
  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitForExit(kStartLimit), 0) << "a main thread without a timer still sees SIGTERM";
}

}  // namespace
}  // namespace orvane::test
