/*
 * Swaps the pending count for zero before logging it, so racing callers never report a drop twice.
 */
#include "platform/drop_count_log.h"

#include "platform/host_log.h"

namespace orvane::platform {

void DropCountLog::flush() {
  if (mPending.load(std::memory_order_relaxed) == 0) return;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  int64_t last = mLastLineMs.load(std::memory_order_relaxed);
  // One caller wins the second; the others leave their drops to its line.
  if (now - last < kIntervalMs || !mLastLineMs.compare_exchange_strong(last, now)) return;
  // A racing flushNow may have emptied the count since the check above; log then writes nothing.
  log(mPending.exchange(0, std::memory_order_relaxed));
}

void DropCountLog::flushNow() { log(mPending.exchange(0, std::memory_order_relaxed)); }

void DropCountLog::log(uint64_t dropped) const {
  // The caller has already zeroed the count, so drops silenced here are not told later.
  if (dropped == 0 || (mText.quietable && hostLogQuiet())) return;
  hostLog("%s%s%llu %s%s\n", mText.prefix, mText.before, static_cast<unsigned long long>(dropped),
          dropped == 1 ? mText.one : mText.many, mText.after);
}

}  // namespace orvane::platform
