// The engine state machine: every transition's line and notification, no
// repeat for an unchanged state, the setup announcement after a cold swap
// with its generation, and the snapshot for one client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "engine/host/engine_state.h"
#include "fixtures/captured_stderr.h"
#include "fixtures/test_values.h"

namespace orvane {
namespace {

// hostLogUnlessQuiet reads ORVANE_QUIET once per process; these tests read its lines.
using ::orvane::test::kLoud;

// One notifier call, flattened. State messages put the state in a and the reason in b and leave
// the numbers at 0; setup messages fill the numbers and leave both strings empty.
struct Sent {
  std::string what;  // "broadcast", "reply <id>", "setup"
  std::string a, b;
  int32_t rate = 0, buffer = 0, generation = 0;
};

// Appends all three kinds of call to one list under one lock, so a test can check the order
// between state and setup messages as well as their content.
class RecordingNotifier : public EngineStateNotifier {
 public:
  void broadcastStateChange(const char* state, const char* reason) override {
    std::lock_guard<std::mutex> lock(mMutex);
    // The text is copied into strings, so the pointers need not outlive the call. They must not be
    // null, though: a transition with a null reason has to arrive here as an empty string.
    sent.push_back({"broadcast", state, reason});
  }
  void sendStateChange(uint32_t clientId, const char* state, const char* reason) override {
    std::lock_guard<std::mutex> lock(mMutex);
    sent.push_back({"reply " + std::to_string(clientId), state, reason});
  }
  void broadcastSetup(int32_t rate, int32_t buffer, int32_t generation) override {
    std::lock_guard<std::mutex> lock(mMutex);
    Sent s{"setup", "", ""};
    s.rate = rate;
    s.buffer = buffer;
    s.generation = generation;
    sent.push_back(s);
  }
  // Hands over the records and leaves the list empty, so each call returns only what was sent
  // since the previous one.
  std::vector<Sent> take() {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::exchange(sent, {});
  }

 private:
  std::mutex mMutex;
  std::vector<Sent> sent;
};

class EngineStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the line comparisons are not
    // attempted when this does not hold.
    ASSERT_TRUE(kLoud);
    machine.setNotifier(&notifier);
    // The lambda reads the member each time it is called, so a test changes what the machine sees
    // by assigning to setup before the transition.
    machine.setSetupSource([this] { return setup; });
  }
  // Runs one transition and returns what it printed.
  std::string change(EngineState s, const char* reason, bool* changed = nullptr) {
    test::captureStderr();
    const bool c = machine.setState(s, reason);
    if (changed) *changed = c;
    return test::capturedStderr();
  }

  // Declared ahead of the machine that is given its address. Members are destroyed in reverse
  // order, so the notifier outlives the machine.
  RecordingNotifier notifier;
  EngineStateMachine machine;
  AudioSetup setup{48000.0, 256};
};

// The steps form one chain: each line names the state the previous step left, so rows cannot be
// reordered alone. The value 9 matches no named state and prints as "unknown". Empty and null
// reasons both print as "-" but are broadcast as an empty string.
TEST_F(EngineStateTest, LifecycleTransitionsPrintAndBroadcast) {
  EXPECT_EQ(machine.state(), EngineState::Stopped);
  const struct {
    EngineState to;
    const char* reason;
    const char* line;
  } steps[] = {
      {EngineState::Booting, "init", "[orvane] state: stopped -> booting (init)\n"},
      {EngineState::Running, "boot", "[orvane] state: booting -> running (boot)\n"},
      {EngineState::Restarting, "rate-change", "[orvane] state: running -> restarting (rate-change)\n"},
      {EngineState::Running, "swap-failed-rollback", "[orvane] state: restarting -> running (swap-failed-rollback)\n"},
      {EngineState::Restarting, "rate-change", "[orvane] state: running -> restarting (rate-change)\n"},
      {EngineState::Error, "rebuild-failed", "[orvane] state: restarting -> error (rebuild-failed)\n"},
      {EngineState::Stopped, "shutdown", "[orvane] state: error -> stopped (shutdown)\n"},
      {static_cast<EngineState>(9), "", "[orvane] state: stopped -> unknown (-)\n"},
      {EngineState::Booting, nullptr, "[orvane] state: unknown -> booting (-)\n"},
  };
  for (const auto& s : steps) {
    bool changed = false;
    EXPECT_EQ(change(s.to, s.reason, &changed), s.line);
    EXPECT_TRUE(changed);
    EXPECT_EQ(machine.state(), s.to);
    // Emptied at every step, so a size of 1 proves that this transition sent exactly one message.
    const auto sent = notifier.take();
    ASSERT_EQ(sent.size(), 1u) << s.line;
    EXPECT_EQ(sent[0].what, "broadcast");
    EXPECT_EQ(sent[0].a, engineStateName(s.to));
    EXPECT_EQ(sent[0].b, s.reason ? s.reason : "");
  }
}

TEST_F(EngineStateTest, UnchangedStateIsSilent) {
  change(EngineState::Booting, "init");
  change(EngineState::Running, "boot");
  notifier.take();
  // Starts as true, so the false expected below must have been written by the call.
  bool changed = true;
  EXPECT_EQ(change(EngineState::Running, "boot", &changed), "");
  EXPECT_FALSE(changed);
  EXPECT_TRUE(notifier.take().empty());
}

// Each swap goes to restarting, replaces the setup, marks it changed and returns to running. The
// first announcement carries generation 2 and each later one adds 1.
TEST_F(EngineStateTest, ColdSwapsAnnounceTheSetupWithRisingGenerations) {
  change(EngineState::Booting, "init");
  change(EngineState::Running, "boot");
  notifier.take();

  const struct {
    double rate;
    int32_t buffer;
    const char* endReason;
    int32_t wantRate, wantGeneration;
  } swaps[] = {
      {44100.9, 512, "rate-change", 44100, 2},  // rate truncated
      {96000.0, 64, "swap-recovered", 96000, 3},
  };
  for (const auto& s : swaps) {
    change(EngineState::Restarting, "rate-change");
    setup = {s.rate, s.buffer};
    machine.markSetupChanged();
    change(EngineState::Running, s.endReason);
    const auto sent = notifier.take();
    // The order matters: restarting, then running, then the setup, so clients hear that the engine
    // runs before they get its new figures.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].a, "restarting");
    EXPECT_EQ(sent[1].a, "running");
    EXPECT_EQ(sent[1].b, s.endReason);
    EXPECT_EQ(sent[2].what, "setup");
    EXPECT_EQ(sent[2].rate, s.wantRate);
    EXPECT_EQ(sent[2].buffer, s.buffer);
    EXPECT_EQ(sent[2].generation, s.wantGeneration);
  }
  // A swap that changed nothing announces no setup.
  change(EngineState::Restarting, "rate-change");
  // No mark was set for this swap, so a third message here would mean the previous announcement
  // had left the flag standing. The generation stays at 3.
  change(EngineState::Running, "swap-failed-rollback");
  const auto sent = notifier.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].what, "broadcast");
  EXPECT_EQ(machine.setupGeneration(), 3);

  // The flag waits for "running": entering "error" keeps it.
  change(EngineState::Restarting, "rate-change");
  machine.markSetupChanged();
  change(EngineState::Error, "rebuild-failed");
  // Just the restarting and error broadcasts; the setup is still held back.
  EXPECT_EQ(notifier.take().size(), 2u);
  change(EngineState::Running, "rate-change");
  const auto late = notifier.take();
  // The running broadcast, then the setup held since before the error, now with generation 4.
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[1].generation, 4);
}

// The snapshot carries the current state with the fixed reason "snapshot" and goes out as a reply
// to client 7, with no broadcast beside it.
TEST_F(EngineStateTest, SnapshotGoesToOneClient) {
  change(EngineState::Booting, "init");
  change(EngineState::Running, "boot");
  notifier.take();
  machine.sendStateSnapshot(7);
  const auto sent = notifier.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].what, "reply 7");
  EXPECT_EQ(sent[0].a, "running");
  EXPECT_EQ(sent[0].b, "snapshot");
}

// Pins the numbering 0 to 4 to these names, and checks the values just outside both ends.
TEST(EngineStateNames, EveryValueHasAName) {
  const char* names[] = {"booting", "running", "restarting", "stopped", "error"};
  for (int32_t i = 0; i < 5; ++i) EXPECT_STREQ(engineStateName(i), names[i]);
  EXPECT_STREQ(engineStateName(-1), "unknown");
  EXPECT_STREQ(engineStateName(5), "unknown");
}

// Without a notifier the machine still tracks and prints.
TEST(EngineStateMachineAlone, WorksWithoutNotifier) {
  // It has no setup source either, so marking a change and then entering running must cope with
  // both being absent. The snapshot request adds no output: just the two transition lines are
  // expected.
  EngineStateMachine m;
  test::captureStderr();
  EXPECT_TRUE(m.setState(EngineState::Booting, "init"));
  m.markSetupChanged();
  EXPECT_TRUE(m.setState(EngineState::Running, "boot"));
  m.sendStateSnapshot(1);
  EXPECT_EQ(test::capturedStderr(),
            "[orvane] state: stopped -> booting (init)\n[orvane] state: booting -> running (boot)\n");
}

}  // namespace
}  // namespace orvane
