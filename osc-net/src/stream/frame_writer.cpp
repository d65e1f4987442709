#include "osc-net/src/stream/frame_writer.h"

#include <cerrno>
#include <thread>

namespace orvane::osc_net {

std::optional<platform::IoError> write_frame(ConnWriter& writer, std::span<const uint8_t> frame,
                                             std::chrono::microseconds budget) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + budget;
  int retries = 0;
  size_t offset = 0;
  while (offset < frame.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return platform::ioErrorFromCode(ETIMEDOUT);
    writer.setWriteTimeout(left);
    const auto written = writer.write(frame.subspan(offset));
    if (!written.error) {
      if (written.count == 0) return platform::writeZeroError();
      offset += written.count;
      continue;
    }
    const auto kind = written.error->kind;
    if (kind != platform::IoErrorKind::Interrupted && kind != platform::IoErrorKind::Other) return written.error;
    if (++retries > kMaxWriteRetries) return written.error;
    if (kind == platform::IoErrorKind::Other) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

}  // namespace orvane::osc_net
