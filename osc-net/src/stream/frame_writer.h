// Writing one whole frame through a ConnWriter to a client that may read
// slowly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "osc-net/src/stream/conn_writer.h"
#include "platform/io_error.h"

namespace orvane::osc_net {

// At most this many retries of interrupted or passing ("Other") failures for
// one frame; the next such failure is final.
inline constexpr int kMaxWriteRetries = 3;

// The longest a writer with no room waits before it looks again whether its
// client took bytes. The system wakes a waiting writer only once a good part
// of its buffer has drained, which with a large buffer and a slow reader can
// take longer than the stall limit; looking is what sees a steady trickle.
inline constexpr std::chrono::milliseconds kTakenLookInterval{50};

// Why a frame was not written whole.
struct FrameWriteFailure {
  enum class Cause : uint8_t {
    Stalled,  // the client took no byte for the stall limit
    Failed,   // a write failed; error says how
  };
  Cause cause = Cause::Failed;
  platform::IoError error;  // Failed only
};

// Writes every byte of frame, or says why it could not.
//
// The client is given time as long as it takes bytes: the attempt is stalled
// only once the client has taken no byte for stallLimit, so a reader that is
// slow but steady is never given up, however long the frame waits in all.
// Bytes are taken when a write takes some or when the count of bytes written
// and not yet taken falls, which the system counts in its own steps: over TCP
// when the client's window opens again (on loopback once it has read about
// 90 KiB of the system's default receive buffer, hundreds of KiB of one the
// system grew, a good part of a small one), over a Unix socket per whole
// write it has read. A write of 0 bytes fails with "write
// zero"; an interrupted write is repeated at once and an "Other" failure
// after 1 ms, at most kMaxWriteRetries times in all; every other failure is
// final at once.
std::optional<FrameWriteFailure> write_frame(ConnWriter& writer, std::span<const uint8_t> frame,
                                             std::chrono::milliseconds stallLimit);

}  // namespace orvane::osc_net
