// Which of libjack's messages are said: each text once a minute at most,
// with the count of the times it was held back.
#include "platform/jack_messages.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvane::platform
