// Which of libjack's messages are said: each text once a minute at most,
// with the count of the times it was held back.
#include "platform/jack_messages.h"

#include <jack/jack.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace orvane::platform {
namespace {

TEST(RepeatedTexts, EachTextIsSaidOnceAMinuteWithTheTimesHeldBack) {
  struct Row {
    std::string text;
    int64_t atMs;
    std::optional<uint32_t> said;  // nothing: held back
  };
  const std::vector<Row> rows = {
      {"Cannot connect to server socket", 0, 0u},
      {"jack server is not running", 1, 0u},
      {"Cannot connect to server socket", 3'000, std::nullopt},
      {"Cannot connect to server socket", 59'999, std::nullopt},
      {"jack server is not running", 30'000, std::nullopt},
      {"Cannot connect to server socket", 60'000, 2u},  // a minute after it was said
      {"Cannot connect to server socket", 60'001, std::nullopt},
      {"jack server is not running", 61'000, 1u},
      {"Cannot connect to server socket", 125'000, 1u},
  };
  RepeatedTexts texts(60'000, 8);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text + " at " + std::to_string(row.atMs));
    EXPECT_EQ(texts.admit(row.text, row.atMs), row.said);
  }
}

// Only the last texts said are remembered: one pushed out is said again.
TEST(RepeatedTexts, ATextPushedOutOfTheTableIsSaidAgain) {
  RepeatedTexts texts(60'000, 2);
  EXPECT_EQ(texts.admit("a", 0), 0u);
  EXPECT_EQ(texts.admit("b", 1), 0u);
  EXPECT_EQ(texts.admit("a", 2), std::nullopt);
  EXPECT_EQ(texts.admit("c", 3), 0u);  // "a", the oldest, goes
  EXPECT_EQ(texts.admit("a", 4), 0u);
  EXPECT_EQ(texts.admit("c", 5), std::nullopt);
}

// A JACK call the program gave up on at its exit (a close the server does
// not answer, left to finish on its own) may still report a message while
// the exit destroys what static objects hold: routing it touches nothing
// the exit frees (the sanitized build catches a use of freed memory here).
void sayAJackMessageLate() {
  if (jack_error_callback != nullptr) jack_error_callback("said while the program exits");
}

TEST(JackMessagesDeathTest, AMessageSaidWhileTheProgramExitsTouchesNothingTheExitFreed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        routeJackMessages();
        // Registered before the routing's first message: it runs after
        // whatever that message made static is destroyed.
        std::atexit(sayAJackMessageLate);
        jack_error_callback("said while the program runs");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane::platform
