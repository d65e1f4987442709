// The messages that wait for an output's enable: which wait, where they go
// when an output opens, and which are refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "midi/src/awaited_outputs.h"
#include "platform/midi_ports.h"

namespace orvane::midi {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// One case played on an AwaitedOutputs: the messages each output was given
// when it opened, in order, and the refusals counted.
struct Played {
  AwaitedOutputs awaited;
  // Every time in a case is an offset from this one instant, so the expiry cases pass chosen times
  // and never have to sleep.
  AwaitedOutputs::Clock::time_point t0 = AwaitedOutputs::Clock::now();
  std::map<std::string, std::vector<Bytes>> sent;
  // Summed from two sides: hold() adds to it by reference, while opened(), done(), cancel(),
  // expire() and clear() return a count the case must add itself.
  uint64_t refused = 0;

  // True means the list has dealt with the message, by keeping it or by counting it as refused;
  // false means no awaited enable covers it and nothing is counted.
  bool hold(const std::string& port, Bytes bytes, std::vector<std::string> openNow = {},
            std::chrono::milliseconds at = 0ms) {
    return awaited.hold(port, bytes, openNow, t0 + at, refused);
  }
  void open(const std::string& id, std::chrono::milliseconds at = 0ms) {
    // The map gains a key only when a message is delivered, so an output that opens with nothing
    // waiting leaves `sent` empty, as the first case expects.
    refused += awaited.opened(id, t0 + at, [&](const Bytes& b) { sent[id].push_back(b); });
  }
};

// Each case checks deliveries and refusals together, so a held message that vanished without being
// sent or counted would show.
TEST(AwaitedOutputs, MessagesWaitForTheirOutputsEnableAndAreRefusedWhenItCannotOpenThem) {
  const Bytes m1{0x90, 60, 1};
  const Bytes m2{0x90, 61, 1};
  struct Case {
    const char* what;
    std::function<void(Played&)> play;
    std::map<std::string, std::vector<Bytes>> sent;
    uint64_t refused;
  };
  const Case cases[] = {
      {"no enable waits: nothing is held",
       [&](Played& p) {
         EXPECT_FALSE(p.hold("a", m1));
         p.open("a");
       },
       {},
       0},
      {"held in order, sent at the open",
       [&](Played& p) {
         const uint64_t t = p.awaited.expect("a");
         EXPECT_TRUE(p.hold("a", m1));
         EXPECT_TRUE(p.hold("a", m2));
         EXPECT_FALSE(p.hold("b", m1)) << "another output's enable does not hold it";
         p.open("a");
         // The open already delivered both messages, so finishing the enable finds none left to
         // refuse.
         p.refused += p.awaited.done("a", t);
       },
       {{"a", {m1, m2}}},
       0},
      {"a disable asked after the enable refuses what waited",
       [&](Played& p) {
         (void)p.awaited.expect("a");
         EXPECT_TRUE(p.hold("a", m1));
         p.refused += p.awaited.cancel("a");
         EXPECT_FALSE(p.hold("a", m2));
         p.open("a");
       },
       {},
       1},
      {"an enable made without opening the output refuses what waited",
       [&](Played& p) {
         const uint64_t t = p.awaited.expect("a");
         EXPECT_TRUE(p.hold("a", m1));
         p.refused += p.awaited.done("a", t);
       },
       {},
       1},
      {"an earlier enable made leaves a later one waiting",
       [&](Played& p) {
         const uint64_t first = p.awaited.expect("a");
         EXPECT_TRUE(p.hold("a", m1));
         const uint64_t last = p.awaited.expect("a");
         // The older ticket does not end the wait: m1 stays held under the later enable and this
         // adds 0.
         p.refused += p.awaited.done("a", first);
         EXPECT_TRUE(p.hold("a", m2));
         p.open("a");
         p.refused += p.awaited.done("a", last);
       },
       {{"a", {m1, m2}}},
       0},
      {"an enable of every output holds a message for any",
       [&](Played& p) {
         const uint64_t t = p.awaited.expect("*");
         EXPECT_TRUE(p.hold("a", m1));
         EXPECT_TRUE(p.hold("b", m2));
         p.open("a");
         // Only "a" opened, so m2, still waiting for "b", becomes the one refusal when the enable
         // of all ends.
         p.refused += p.awaited.done("*", t);
       },
       {{"a", {m1}}},
       1},
      {"a message for every output goes once to each output that opens, not to those open when it was sent",
       [&](Played& p) {
         const uint64_t t = p.awaited.expect("b");
         // "a" is listed as open at the time of sending, so its later open must not deliver m1.
         EXPECT_TRUE(p.hold("*", m1, {"a"}));
         p.open("a");
         p.open("b");
         // A second open of the same output must not repeat the message.
         p.open("b");
         p.refused += p.awaited.done("b", t);
         EXPECT_FALSE(p.hold("*", m2, {"a", "b"}));
       },
       {{"b", {m1}}},
       0},
      {"what waited the sends' bound is refused",
       [&](Played& p) {
         (void)p.awaited.expect("a");
         EXPECT_TRUE(p.hold("a", m1));
         EXPECT_TRUE(p.hold("a", m2, {}, 500ms));
         p.refused += p.awaited.expire(p.t0 + platform::kMidiSendBound - 1ms);
         EXPECT_EQ(p.refused, 0u);
         // At exactly the bound m1 has waited the full time and is refused by the open itself; m2,
         // held 500 ms later, is still in time and is sent.
         p.open("a", platform::kMidiSendBound);
       },
       {{"a", {m2}}},
       1},
      {"past the room for waiting messages each is refused",
       [&](Played& p) {
         (void)p.awaited.expect("a");
         // Two of these leave 2048 bytes minus the cost of keeping them: too little for a third,
         // enough for the three bytes of m1.
         const Bytes big(AwaitedOutputs::kHeldBytes / 2 - 1024, 0xF0);
         EXPECT_TRUE(p.hold("a", big));
         EXPECT_TRUE(p.hold("a", big));
         EXPECT_TRUE(p.hold("a", big));
         EXPECT_EQ(p.refused, 1u);
         EXPECT_TRUE(p.hold("a", m1));
         EXPECT_EQ(p.refused, 1u) << "a short one still finds room";
         // Three messages are still held, which with the earlier refusal makes the expected 4.
         p.refused += p.awaited.clear();
       },
       {},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Played played;
    c.play(played);
    EXPECT_EQ(played.sent, c.sent);
    EXPECT_EQ(played.refused, c.refused);
  }
}

// Short messages are bounded by what keeping each takes, not by their
// bytes alone: a flood of three-byte notes does not hold hundreds of
// thousands.
TEST(AwaitedOutputs, AFloodOfShortMessagesIsBoundedByWhatKeepingThemTakes) {
  AwaitedOutputs awaited;
  (void)awaited.expect("a");
  uint64_t refused = 0;
  constexpr int kSent = 200000;
  for (int i = 0; i < kSent; ++i)
    ASSERT_TRUE(awaited.hold("a", {0x90, 60, 1}, {}, AwaitedOutputs::Clock::now(), refused));
  // hold() returned true for every message, so each one not counted as refused must still be held.
  const uint64_t held = kSent - refused;
  EXPECT_GT(refused, 0u);
  EXPECT_LT(held * 16, AwaitedOutputs::kHeldBytes) << "each kept message counted as more than 16 bytes";
  // The count returned by clear() confirms the number derived from the refusals.
  EXPECT_EQ(awaited.clear(), held);
}

}  // namespace
}  // namespace orvane::midi
