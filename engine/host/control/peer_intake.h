// The peer plane's commands into the IN ring, no faster than the peer's
// reply ring takes their answers.
//
// The peer reads its replies from a ring of 128 KiB in the segment, with
// nothing in between: what does not fit there is refused (and counted in
// the plane's header). A stream client's replies wait in the program for it
// and its next packet waits for them (stream_pacing.h); the peer's command
// waits likewise in its own command ring until the reply ring has room for
// the most it may answer (answer_room.h), besides what the commands moved
// before it and not yet performed may answer and the replies still in the
// OUT ring. A command moved while nothing is outstanding and both rings are
// empty always goes. A bundle whose answers may pass the OUT ring goes in
// parts that fit it (answer_parts.h), each paced so, and each only once the
// part before it has been performed (a timed part is taken into the
// scheduler long before it answers), so a bundle of table reads, timed or
// not, reaches the peer whole while it reads; the peer's later commands
// wait until all of it has been performed, so that none passes a due part
// still waiting for room.
//
// Such a bundle timed further ahead than kHeldBundleLead is taken out of the
// command ring and held here until it comes within that lead of its time,
// as the stream transports hold theirs (stream_pacing.h): meanwhile what
// the peer sends that would be performed before it anyway (a command that
// runs at once, or one timed earlier, not itself cut) goes ahead, a
// "/sched/flush" and a "/sync" included, and anything else waits for it. A
// "/sched/flush" of the bundles' tag performed after it came drops it.
//
// Also brings the plane's count of refused replies up to date with the
// peer's replies a full OUT ring refused, so that the peer learns of every
// reply it lost wherever it was lost.
//
// Threads: the gateway thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "engine/runtime/answer_parts.h"
#include "engine/runtime/command_intake.h"
#include "engine/runtime/ntp_time.h"

namespace orvane {

class PeerIntake {
 public:
  // plane: the start of the peer plane (its header).
  explicit PeerIntake(uint8_t* plane);

  // drainPeerCommands' sink: moves the command, or what is left of it, into
  // the IN ring; false leaves the rest for a later pass.
  // stop (may be null) ends a wait for the IN ring's writer lock.
  bool offer(const uint8_t* payload, uint32_t length, uint32_t sourceId, const std::atomic<bool>* stop = nullptr);

  // Adds the peer's replies a full OUT ring refused since the last look to
  // the plane's count.
  void countLostReplies();

  // Every pass of the gateway: moves a held bundle on once it may go.
  void moveHeld(const std::atomic<bool>* stop = nullptr);
  // Whether a bundle is held (any thread).
  [[nodiscard]] bool holding() const { return mHolding.load(std::memory_order_acquire); }

 private:
  // A cut bundle held for its time.
  struct Held {
    AnswerParts parts;
    NtpTime due;
    uint64_t place = 0;  // in_sequence_next as it came
    size_t next = 0;     // its next part; above 0 once it moves
    std::optional<InRecordWatch> before;
    // What went ahead of it: the last command, and the one timed latest; a
    // flush among them must have been performed before one is looked for.
    std::optional<InRecordWatch> lastAhead;
    std::optional<InRecordWatch> latestAhead;
    NtpTime latestAheadDue;
  };

  // Whether a packet that may answer answerBytes may go now.
  bool admits(uint64_t answerBytes);
  // Writes one part into the IN ring, its number in `sequence`, once its
  // answer has room, and counts that answer as outstanding; false when it
  // may not go now.
  bool movePart(std::span<const uint8_t> part, uint32_t sourceId, const std::atomic<bool>* stop, uint32_t& sequence);
  // Moves the held bundle as far as it may go now; true once it has been
  // performed whole, or a flush cancelled it.
  bool advanceHeld(uint32_t sourceId, const std::atomic<bool>* stop);
  bool aheadPerformed(Held& held);

  uint8_t* mPlane;
  AnswerParts mParts;
  // The command being moved in parts, and the next of its parts.
  const uint8_t* mCutOf = nullptr;
  uint32_t mCutLength = 0;
  size_t mNextPart = 0;
  // The part moved last, while more of its command are to come.
  std::optional<InRecordWatch> mPartBefore;
  // Moved and not yet taken by the engine: sequence number, answer bound.
  std::deque<std::pair<uint32_t, uint64_t>> mOutstanding;
  uint64_t mOutstandingBytes = 0;
  uint64_t mLostSeen = 0;
  std::unique_ptr<Held> mHeld;
  std::atomic<bool> mHolding{false};
};

}  // namespace orvane
