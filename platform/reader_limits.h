// ReaderLimits: how long a receiver that stops reading may hold what waits
// for it, and how much may wait, before its sender gives it up; and the
// words a sender's drop line gives for either.
//
// Every queue that holds what a receiver has not taken yet keeps to one rule,
// so that a receiver that stops reading costs only its own messages: it is
// given up once it has taken nothing for the stall limit while something
// waited for it, or once one more would take what waits for it past the
// queue limit. A single message waits whatever its size when nothing waits
// before it, so a limit never refuses a receiver that keeps up. The holders:
// a stream connection's reply queue (osc-net/src/stream/connection_table.h),
// the "--uds-dgram" writer (transport/datagram_reply_queues.h), both with
// the defaults, and the JACK MIDI output pump (platform/midi_ports_jack.cpp)
// with the sends' bound and 1 MiB. Each keeps its own thread and its own
// answer to a stall (a line and a drop, or the server taken as stalled).
//
//   const ReaderLimits limits;                        // 2 s, 4 MiB
//   if (!limits.admits(waitingBytes, nothingWaits, size)) ... // give it up
//   if (limits.stalled(lastTaken, now)) ...           // give it up
//   hostLogText(readerDropLine("stream conn 3", limits.stallReason()));
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::platform {

// How a drop line words the queue limit: "4 MiB of replies not read" (the
// limit as "4 MiB", "64 KiB", "1000 bytes"), or "more than 4096 KiB of
// replies not read".
enum class QueueLimitWording { Amount, MoreThanKiB };

// How a drop line words the stall: "took nothing for 2 s"; "its queue did
// not empty for 2 s" for a receiver whose sender sees only whether its queue
// is empty and not each message it takes (it may have taken some); or
// "could be sent nothing for 2 s, the server's send buffer full" for one
// that was refused for what others hold, not for what it did not take.
enum class StallWording { TookNothing, QueueNotEmptied, SendBufferFull };

struct ReaderLimits {
  // The defaults: those of the command transports' clients.
  static constexpr std::chrono::milliseconds kStallLimit{2000};
  static constexpr size_t kQueueLimit = size_t{4} << 20;

  // The longest a receiver may take nothing while something waits for it.
  std::chrono::milliseconds stallLimit = kStallLimit;
  // The most bytes that may wait for one receiver.
  size_t queueLimit = kQueueLimit;

  // Whether a message of size bytes may wait behind waitingBytes: always
  // when nothing waits before it, else while the total stays within the
  // queue limit.
  [[nodiscard]] constexpr bool admits(size_t waitingBytes, bool nothingWaits, size_t size) const {
    return nothingWaits || waitingBytes + size <= queueLimit;
  }
  // Whether a receiver that last took something (or began to be waited for)
  // at since has stalled by now.
  [[nodiscard]] constexpr bool stalled(std::chrono::steady_clock::time_point since,
                                       std::chrono::steady_clock::time_point now) const {
    return now - since >= stallLimit;
  }

  // "took nothing for 2 s" ("300 ms"), worded as asked.
  [[nodiscard]] std::string stallReason(StallWording wording = StallWording::TookNothing) const;
  // "4 MiB of replies not read", worded as asked.
  [[nodiscard]] std::string queueReason(QueueLimitWording wording) const;
};

// "[osc] <subject> dropped — <reason>\n": the line of a client a command
// transport gives up on ("stream conn 3", "UDS dgram client /tmp/c").
[[nodiscard]] std::string readerDropLine(std::string_view subject, std::string_view reason);

}  // namespace orvane::platform
