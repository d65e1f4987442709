// The rule every queue for a receiver that may stop reading keeps, and the
// words of its drop lines, which the README quotes.
#include "platform/reader_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace orvane::platform {
namespace {

using std::chrono::milliseconds;

TEST(ReaderLimits, AMessageWaitsWithinTheQueueLimitOrWhenNothingWaitsBeforeIt) {
  const ReaderLimits limits{.queueLimit = 1000};
  // Once something waits, the sum decides: 600 + 400 = 1000 still passes, 600 + 401 = 1001 does
  // not, and an empty message passes even behind a full 1000. With nothing waiting the limit does
  // not apply, so 5000 bytes pass a limit of 1000.
  const struct {
    const char* what;
    size_t waitingBytes;
    bool nothingWaits;
    size_t size;
    bool admitted;
  } rows[] = {
      {"the first, larger than the limit", 0, true, 5000, true},
      {"one that fills the queue exactly", 600, false, 400, true},
      {"one a byte past the limit", 600, false, 401, false},
      {"an empty one behind a full queue", 1000, false, 0, true},
  };
  for (const auto& row : rows)
    EXPECT_EQ(limits.admits(row.waitingBytes, row.nothingWaits, row.size), row.admitted) << row.what;
}

TEST(ReaderLimits, AReceiverHasStalledOnceItTookNothingForTheWholeLimit) {
  const ReaderLimits limits{.stallLimit = milliseconds(300)};
  // Both times are handed in, so the test needs no sleep and the edge is exact: 299 ms is not yet
  // a stall, 300 ms is.
  const auto since = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const struct {
    milliseconds quiet;
    bool stalled;
  } rows[] = {
      {milliseconds(0), false}, {milliseconds(299), false}, {milliseconds(300), true}, {milliseconds(5000), true}};
  for (const auto& row : rows) EXPECT_EQ(limits.stalled(since, since + row.quiet), row.stalled) << row.quiet.count();
}

TEST(ReaderLimits, TheDropLinesGiveTheLimitsAsEachTransportWordsThem) {
  const struct {
    // Filled by position, the stall limit first and the queue limit second. An empty {} keeps the
    // defaults, so those rows also pin them at 2 s and 4 MiB.
    ReaderLimits limits;
    QueueLimitWording wording;
    // Whole seconds are written in s, other values in ms: 60000 ms becomes 60 s, 1500 ms stays as
    // it is.
    std::string stall;
    // Amount suits its unit to the value: 64 * 1024 reads 64 KiB, but 1000, no whole KiB, stays in
    // bytes. MoreThanKiB keeps to KiB, so the default reads 4096.
    std::string queue;
  } rows[] = {
      {{}, QueueLimitWording::Amount, "took nothing for 2 s", "4 MiB of replies not read"},
      {{}, QueueLimitWording::MoreThanKiB, "took nothing for 2 s", "more than 4096 KiB of replies not read"},
      {{milliseconds(300), 64 * 1024},
       QueueLimitWording::Amount,
       "took nothing for 300 ms",
       "64 KiB of replies not read"},
      {{milliseconds(1500), 1000},
       QueueLimitWording::Amount,
       "took nothing for 1500 ms",
       "1000 bytes of replies not read"},
      {{milliseconds(60000), 512 * 1024},
       QueueLimitWording::MoreThanKiB,
       "took nothing for 60 s",
       "more than 512 KiB of replies not read"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.limits.stallReason(), row.stall);
    EXPECT_EQ(row.limits.queueReason(row.wording), row.queue);
  }
  EXPECT_EQ(ReaderLimits{}.stallReason(StallWording::QueueNotEmptied), "its queue did not empty for 2 s");
  EXPECT_EQ(ReaderLimits{milliseconds(300)}.stallReason(StallWording::QueueNotEmptied),
            "its queue did not empty for 300 ms");
  EXPECT_EQ(ReaderLimits{}.stallReason(StallWording::SendBufferFull),
            "could be sent nothing for 2 s, the server's send buffer full");
  // The reason goes in as finished text; the tag, the dash and the closing newline are added
  // around it.
  EXPECT_EQ(readerDropLine("stream conn 3", "took nothing for 2 s"),
            "[osc] stream conn 3 dropped \u2014 took nothing for 2 s\n");
}

}  // namespace
}  // namespace orvane::platform
