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
// still waiting for room. Its parts are all for the World its first went
// to: a cold switch that comes while some are still to go takes them and
// answers them (held_bundles.h), and the peer's later commands go on to the
// new World.
//
// Such a bundle timed further ahead than kHeldBundleLead is taken out of the
// command ring and held here until it comes within that lead of its time,
// as the stream transports hold theirs (held_bundles.h): the peer may hold
// several, and what it sends that must wait for one is held with them, so
// the command ring goes on draining; what would be performed before them
// anyway goes ahead, a "/sched/flush" and a "/sync" included, and a
// "/sched/flush" performed after a held command came drops it by the
// command's own tag and answers it, as the scheduler would (one dropped
// command's answers a pass, each once the peer's ring has room for them). Past the bound of what the
// peer, or all clients together, may have held, a command is refused: the
// peer is answered a "/fail" for each of its messages and a line counts
// it.
//
// A command counts as sent when the plane first saw it written, however
// long it then waits in the peer's ring (peer_arrivals.h): each look notes
// what the peer wrote (look), and after each the intake tells the engine
// when the first command still waiting came (tellWhatWaits), so that what
// falls due after it came waits for it, and a "/sched/flush" behind
// commands that wait for their answers' room still cancels what was to
// come when it was written. While the parts of a cut command go, or
// commands are held, what waits behind them holds nothing back: the parts
// of those wait for what falls due before them to be performed.
//
// Also brings the plane's count of refused replies up to date with the
// peer's replies a full OUT ring refused, so that the peer learns of every
// reply it lost wherever it was lost.
//
// Threads: the gateway thread, or the peer plane's look in its stead
// (peer_look.h), never both at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "engine/host/control/peer_arrivals.h"
#include "engine/runtime/answer_parts.h"
#include "engine/runtime/held_bundles.h"
#include "engine/runtime/intake_view.h"
#include "engine/runtime/packet_facts.h"
#include "platform/drop_count_log.h"

namespace orvane {

class OscEgress;

class PeerIntake {
 public:
  // plane: the start of the peer plane (its header); egress answers a
  // command refused; intake tells what the engine has done with what was
  // moved (neither owned, both used from the first offer on);
  // wakeGateway, called when the intake has written answers of its own, asks
  // the gateway for a pass without a block, so that they are handed on while
  // the device is held too (none: only blocks do).
  PeerIntake(uint8_t* plane, OscEgress& egress, IntakeView& intake, std::function<void()> wakeGateway = {});

  // drainPeerCommands' sink: moves the command, or what is left of it, into
  // the IN ring; false leaves the rest for a later pass.
  // stop (may be null) ends a wait for the IN ring's writer lock.
  bool offer(const uint8_t* payload, uint32_t length, uint32_t sourceId, const std::atomic<bool>* stop = nullptr);

  // Adds the peer's replies a full OUT ring refused since the last look to
  // the plane's count.
  void countLostReplies();

  // Each look at the peer's ring, before the drain: notes when what the
  // peer wrote since the last look came (now).
  void look();
  // Each look, after the drain: tells the engine when the first command
  // still waiting in the peer's ring came (none: nothing waits, or what
  // waits holds nothing back).
  void tellWhatWaits();

  // Every pass of the gateway: moves what is held on once it may go.
  void moveHeld(const std::atomic<bool>* stop = nullptr);
  // Whether a command is held (any thread).
  [[nodiscard]] bool holding() const { return mHolding.load(std::memory_order_acquire); }

 private:
  // A command on its way into the IN ring, a part at a time: a command of
  // the ring's or one held.
  struct Moving {
    const AnswerParts* parts;
    bool held;   // one of mHeld's due ones
    bool going;  // cut: mHeld's one going moves its parts (popped once they have gone)
    bool ahead;  // goes ahead of what is held
  };

  // Whether a packet that may answer answerBytes may go now.
  bool admits(uint64_t answerBytes);
  // Whether the peer's reply ring has room now for answers of the intake's
  // own that take that many bytes.
  bool roomForOwnAnswers(uint64_t bytes);
  // Answers what a flush cancelled in the held packets' hand, each packet's
  // once there is room for them; false while some wait.
  bool answerFlushed();
  // Whether the answers the intake wrote itself (a refusal, a discard, what
  // a flush cancelled) have all reached the peer; once those written last
  // have, answers the next flushed ones (the room for them is weighed on
  // the peer's reply ring). Until then nothing more of the peer's goes into
  // the IN ring: those answers go through the notify ring, which the gateway
  // hands on after the OUT ring, so a later command's answer, performed
  // before the gateway's next pass (the plane's look moved it between
  // passes), would reach the peer first.
  bool ownAnswersOut();
  // The intake wrote answers of its own into the notify ring: notes when,
  // and wakes the gateway to hand them on. What the peer writes after them
  // waits for that pass, not for the next block: a held device would keep a
  // "/sched/flush" written in the hold out of the engine until what it
  // should cancel had played.
  void wroteOwnAnswers();
  // Writes a command of one part into the IN ring, its number in
  // `sequence`, with when the gateway first found it, once its answer has
  // room, and counts that answer as outstanding; false when it may not go
  // now.
  bool movePart(std::span<const uint8_t> part, uint32_t sourceId, const std::atomic<bool>* stop, uint32_t& sequence);
  // Moves the parts on, a cut command's by the held bundles' one sequence
  // (GoingParts) at the gateway's pace; true once all have gone (and a cut
  // command's have been performed), or a cold switch took the rest.
  bool moveParts(Moving& moving, uint32_t sourceId, const std::atomic<bool>* stop);
  // The command of the ring in hand is done with.
  void doneWithRecord();

  uint8_t* mPlane;
  OscEgress& mEgress;
  std::function<void()> mWakeGateway;
  IntakeView& mIntake;
  // The command of the ring in hand (offered again until taken), its facts
  // (with when the plane first saw it), cut.
  PacketFacts mFacts;
  AnswerParts mParts;
  const uint8_t* mCutOf = nullptr;
  uint32_t mCutLength = 0;
  // When each record of the peer's ring came.
  PeerArrivals mArrivals;
  // What is on its way; held commands go while no command of the ring is,
  // and no command of the ring while a held one is.
  std::optional<Moving> mMoving;
  // Moved and not yet taken by the engine: sequence number, answer bound.
  std::deque<std::pair<uint32_t, uint64_t>> mOutstanding;
  uint64_t mOutstandingBytes = 0;
  uint64_t mLostSeen = 0;
  HeldBundles mHeld;
  std::atomic<bool> mHolding{false};
  // notify_drains_begun() after the intake last wrote answers of its own,
  // until a drain begun after them has ended.
  std::optional<uint64_t> mOwnAnswersBefore;
  platform::DropCountLog mRefused{kHeldRefusedText};
};

}  // namespace orvane
