/*
 * Words the giving up of a receiver: the reason functions turn a limit into text, and
 * readerDropLine wraps a reason into the finished line.
 */
#include "platform/reader_limits.h"

namespace orvane::platform {
namespace {

// "4 MiB", "64 KiB", "1000 bytes".
std::string amountText(size_t bytes) {
  // Only exact multiples take the larger unit, so nothing is rounded: 4194304 gives "4 MiB", 1536
  // stays "1536 bytes", and 0 skips both tests to give "0 bytes".
  if (bytes > 0 && bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes > 0 && bytes % (size_t{1} << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// "2 s", "300 ms".
std::string durationText(std::chrono::milliseconds limit) {
  // The same rule as for amounts: 2000 gives "2 s", 1500 stays "1500 ms".
  if (limit.count() > 0 && limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

std::string ReaderLimits::stallReason(StallWording wording) const {
  switch (wording) {
    // Leaves for the return after the switch, which also gives a value outside the enum a text.
    case StallWording::TookNothing: break;
    case StallWording::QueueNotEmptied: return "its queue did not empty for " + durationText(stallLimit);
    case StallWording::SendBufferFull:
      return "could be sent nothing for " + durationText(stallLimit) + ", the server's send buffer full";
  }
  return "took nothing for " + durationText(stallLimit);
}

std::string ReaderLimits::queueReason(QueueLimitWording wording) const {
  const std::string limit = wording == QueueLimitWording::Amount
                                ? amountText(queueLimit)
                                : "more than " + std::to_string(queueLimit >> 10) + " KiB";
  return limit + " of replies not read";
}

std::string readerDropLine(std::string_view subject, std::string_view reason) {
  std::string line = "[osc] ";
  line.append(subject).append(" dropped \u2014 ").append(reason).append("\n");
  return line;
}

}  // namespace orvane::platform
