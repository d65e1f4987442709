/*
 * Pushes one frame through a ConnWriter by looping over partial writes until the offset reaches
 * the frame's end. A write that finds no room goes to waitForTaker, which shares the lastTaken
 * clock with the loop, so progress seen by either restarts the stall limit.
 */
#include "osc-net/src/stream/frame_writer.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace orvane::osc_net {
namespace {

using Clock = std::chrono::steady_clock;

FrameWriteFailure failed(platform::IoError error) { return {FrameWriteFailure::Cause::Failed, std::move(error)}; }

// One wait for room, at most one look interval; lastTaken moves on when the
// client took bytes meanwhile. False, without waiting, once the client has
// taken nothing for the limit.
bool waitForTaker(ConnWriter& writer, Clock::time_point& lastTaken, std::chrono::milliseconds stallLimit) {
  const auto quiet = Clock::now() - lastTaken;
  // Checked before the wait, so bytes taken during the last wait still count before the client is
  // judged stalled.
  if (quiet >= stallLimit) return false;
  // Rounded up: with 0.4 ms left, truncation would give a wait of 0 ms and a busy loop until the
  // limit passes.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(stallLimit - quiet);
  const auto before = writer.notTaken();
  writer.waitForRoom(std::min(kTakenLookInterval, left));
  const auto after = writer.notTaken();
  // Without both counts nothing can be compared, so the stall clock runs on.
  if (before && after && *after < *before) lastTaken = Clock::now();
  return true;
}

}  // namespace

std::optional<FrameWriteFailure> write_frame(ConnWriter& writer, std::span<const uint8_t> frame,
                                             std::chrono::milliseconds stallLimit) {
  auto lastTaken = Clock::now();
  int retries = 0;
  size_t offset = 0;
  while (offset < frame.size()) {
    const auto written = writer.write(frame.subspan(offset));
    if (!written.error) {
      // Offset would not move on a zero count, and the loop could repeat forever.
      if (written.count == 0) return failed(platform::writeZeroError());
      offset += written.count;
      lastTaken = Clock::now();
      continue;
    }
    const auto kind = written.error->kind;
    if (kind == platform::IoErrorKind::WouldBlock) {
      if (!waitForTaker(writer, lastTaken, stallLimit)) return FrameWriteFailure{FrameWriteFailure::Cause::Stalled, {}};
      continue;
    }
    if (kind != platform::IoErrorKind::Interrupted && kind != platform::IoErrorKind::Other)
      return failed(*written.error);
    // The count is per frame and is not reset by progress: the fourth such failure ends the write
    // even if bytes went out between them.
    if (++retries > kMaxWriteRetries) return failed(*written.error);
    if (kind == platform::IoErrorKind::Other) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

}  // namespace orvane::osc_net
