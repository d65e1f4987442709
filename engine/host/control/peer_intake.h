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
// not, reaches the peer whole while it reads.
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
#include <optional>
#include <utility>

#include "engine/runtime/answer_parts.h"
#include "engine/runtime/command_intake.h"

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

 private:
  // Whether a packet that may answer answerBytes may go now.
  bool admits(uint64_t answerBytes);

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
};

}  // namespace orvane
