// Writing one whole frame through a ConnWriter within a time budget.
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

// Writes every byte of frame, or gives the error that ended the attempt.
//
// The budget bounds the whole frame, not each write: before every write the
// writer's time-out is set to what is left of it, so a client that reads a
// trickle cannot hold the sender (and every client waiting behind it) longer
// than the budget. A write of 0 bytes fails with "write zero"; an interrupted
// write is repeated at once and an "Other" failure after 1 ms, at most
// kMaxWriteRetries times in all; every other failure, a time-out among them,
// is final at once.
std::optional<platform::IoError> write_frame(ConnWriter& writer, std::span<const uint8_t> frame,
                                             std::chrono::microseconds budget);

}  // namespace orvane::osc_net
