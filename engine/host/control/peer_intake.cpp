#include "engine/host/control/peer_intake.h"

#include "engine/host/control/peer_command_drain.h"
#include "engine/runtime/answer_room.h"
#include "engine/runtime/osc_egress.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring.h"
#include "engine/services/shared_segment_layout.h"

namespace orvane {

namespace {

// The "/fail"s the intake owes the peer of its own (a refusal, what a flush
// cancelled in its hand), handed on as the gateway hands on its answers.
struct ToPeer final : DiscardReplySink {
  OscEgress& egress;
  explicit ToPeer(OscEgress& e) : egress(e) {}
  void fail(uint32_t client, const uint8_t* reply, uint32_t size) override { (void)egress.reply(client, reply, size); }
};

// What such answers take, written nowhere.
struct Measure final : DiscardReplySink {
  uint64_t bytes = 0;
  void fail(uint32_t, const uint8_t*, uint32_t size) override {
    bytes += kEgressRingHeaderBytes + ((uint64_t{size} + 3) & ~uint64_t{3});
  }
};

}  // namespace

PeerIntake::PeerIntake(uint8_t* plane, OscEgress& egress, IntakeView& intake, std::function<void()> wakeGateway)
    : mPlane(plane), mEgress(egress), mWakeGateway(std::move(wakeGateway)), mIntake(intake), mHeld(kShmClientId) {
  (void)engine_out_ring_room().countRepliesLostOf(kShmClientId);
  mLostSeen = engine_out_ring_room().repliesLostOf(kShmClientId);
}

bool PeerIntake::admits(uint64_t answerBytes) {
  while (!mOutstanding.empty() && mIntake.taken(mOutstanding.front().first)) {
    mOutstandingBytes -= mOutstanding.front().second;
    mOutstanding.pop_front();
  }
  // Only the gateway moves replies from the OUT ring to the peer's, so what
  // is in the OUT ring now is at most what may still come of commands
  // already performed; one byte of each ring always stays free. The OUT
  // ring is looked at first: a reply the gateway moves meanwhile (this may
  // run on the peer plane's look) is counted twice, never missed.
  const uint32_t outUsed = OutRingRoom::used();
  const PeerPlaneHeader* header = peer_plane_header(mPlane);
  const uint32_t replyUsed = ring_bytes_in_use(header->replyWrite.load(std::memory_order_acquire),
                                               header->replyRead.load(std::memory_order_acquire), kPeerReplyRingSize);
  if (mOutstanding.empty() && replyUsed == 0 && outUsed == 0) return true;
  const uint64_t taken = uint64_t{replyUsed} + 1 + outUsed + mOutstandingBytes;
  return taken < kPeerReplyRingSize && answerBytes <= kPeerReplyRingSize - taken;
}

bool PeerIntake::movePart(std::span<const uint8_t> part, uint32_t sourceId, const std::atomic<bool>* stop,
                          uint32_t& sequence) {
  const uint32_t bytes = static_cast<uint32_t>(part.size());
  const uint64_t answer = OutRingRoom::boundOfOffered(part.data(), bytes);
  if (!admits(answer)) return false;
  if (!write_in_ring(part.data(), bytes, sourceId, &sequence, stop, mFacts.came)) return false;
  mOutstanding.emplace_back(sequence, answer);
  mOutstandingBytes += answer;
  return true;
}

bool PeerIntake::moveParts(Moving& moving, uint32_t sourceId, const std::atomic<bool>* stop) {
  if (!moving.going) {
    const std::span<const uint8_t> part = moving.parts->parts().front();
    uint32_t sequence = 0;
    if (!movePart(part, sourceId, stop, sequence)) return false;
    if (moving.ahead) mHeld.wentAhead(sequence, part.data(), static_cast<uint32_t>(part.size()));
    return true;
  }
  // The gateway does not wait: what may not go now goes on a later pass.
  struct NextPass final : PartWriter {
    PeerIntake& intake;
    uint32_t source;
    const std::atomic<bool>* stop;
    NextPass(PeerIntake& i, uint32_t s, const std::atomic<bool>* st) : intake(i), source(s), stop(st) {}
    Result admit(std::span<const uint8_t>, uint64_t answerBytes) override {
      return intake.admits(answerBytes) ? Result::Done : Result::NotNow;
    }
    Result write(std::span<const uint8_t> part, const PacketFacts& facts, uint64_t answerBytes, InRingClaim& claim,
                 uint32_t* sequence) override {
      if (!write_in_ring(part.data(), static_cast<uint32_t>(part.size()), source, sequence, stop, facts.came, &claim))
        return Result::NotNow;
      intake.mOutstanding.emplace_back(*sequence, answerBytes);
      intake.mOutstandingBytes += answerBytes;
      return Result::Done;
    }
    Result pause() override { return Result::NotNow; }
  } nextPass(*this, sourceId, stop);
  return GoingParts::move(mHeld, mIntake, nextPass, moving.ahead) == GoingParts::Moved::AllGone;
}

void PeerIntake::doneWithRecord() {
  if (mCutOf != nullptr)
    mArrivals.taken(static_cast<uint32_t>(mCutOf - kRingHeaderBytes - (mPlane + kPeerCommandRingOffset)));
  mCutOf = nullptr;
  mCutLength = 0;
}

bool PeerIntake::offer(const uint8_t* payload, uint32_t length, uint32_t sourceId, const std::atomic<bool>* stop) {
  // The drain offers the same record again until it is taken whole.
  if (payload != mCutOf || length != mCutLength) {
    if (mMoving && !mMoving->held) {
      if (mMoving->going) mHeld.pop();
      mMoving.reset();
    }
    // Read once, with when the plane first saw it written (a look noted it
    // before the drain offered it): what waited before it, and this one
    // while it waits here for room, or is held, are sent no later.
    const PacketCame came =
        mArrivals.cameAt(static_cast<uint32_t>(payload - kRingHeaderBytes - (mPlane + kPeerCommandRingOffset)));
    mFacts = PacketFacts::read(payload, length, came.known() ? came : PacketCame::now());
    mFacts.readAt = mIntake.place();
    mParts.cut(payload, length, mFacts);
    mCutOf = payload;
    mCutLength = length;
  }
  if (!mMoving || mMoving->held) {
    // What is held and may go goes first.
    moveHeld(stop);
    if (mMoving) return false;
    if (!ownAnswersOut()) return false;
    switch (mHeld.arrive(mParts, mFacts, payload, length, mIntake)) {
      case HeldBundles::Arrival::Wait: return false;
      case HeldBundles::Arrival::Held:
        mHolding.store(true, std::memory_order_release);
        doneWithRecord();
        return true;
      case HeldBundles::Arrival::Refused: {
        // The gateway hands on the notify ring after the command ring in
        // this pass: the answers reach the peer before anything it sends
        // later answers. They go once the notify ring and the peer's reply
        // ring have room for all of them (or hold nothing), so that none is
        // lost for want of it.
        Measure measure;
        (void)mHeld.refuse(payload, length, measure);
        if (!roomForOwnAnswers(measure.bytes)) return false;
        ToPeer toPeer(mEgress);
        (void)mHeld.refuse(payload, length, toPeer);
        wroteOwnAnswers();
        mRefused.report();
        doneWithRecord();
        return true;
      }
      case HeldBundles::Arrival::Discarded: {
        // Read for a World a cold switch has since replaced: answered as
        // the switch answered the rest of it, after it (once the new World
        // has run a block) and as a refusal is, once there is room.
        if (!mIntake.blockEndedIn(mIntake.place().bringUp)) return false;
        Measure measure;
        (void)mHeld.discard(payload, length, measure);
        if (!roomForOwnAnswers(measure.bytes)) return false;
        ToPeer toPeer(mEgress);
        (void)mHeld.discard(payload, length, toPeer);
        wroteOwnAnswers();
        doneWithRecord();
        return true;
      }
      case HeldBundles::Arrival::Go: {
        const bool ahead = !mHeld.empty();
        const bool cut = mParts.parts().size() > 1;
        if (cut) (void)mHeld.goes(mFacts, payload, length, mIntake);
        mMoving = Moving{.parts = &mParts, .held = false, .going = cut, .ahead = ahead};
        break;
      }
    }
  }
  if (!moveParts(*mMoving, sourceId, stop)) return false;
  if (mMoving->going) mHeld.pop();
  mMoving.reset();
  doneWithRecord();
  return true;
}

void PeerIntake::moveHeld(const std::atomic<bool>* stop) {
  mRefused.flush();
  // A command of the ring on its way goes whole first.
  if (mMoving && !mMoving->held) return;
  while (true) {
    if (!mMoving) {
      HeldBundle* due = mHeld.due(mIntake);
      if (!ownAnswersOut()) break;
      if (due == nullptr) break;
      mMoving = Moving{.parts = &due->parts, .held = true, .going = true, .ahead = false};
    }
    if (!moveParts(*mMoving, kShmClientId, stop)) break;
    mMoving.reset();
    mHeld.pop();
  }
  mHolding.store(!mHeld.empty(), std::memory_order_release);
}

bool PeerIntake::roomForOwnAnswers(uint64_t bytes) {
  // The peer's reply ring takes them as it takes a command's answers,
  // beside what waits in the notify ring to go there.
  const RingControlBlock* c = engine_ring_control();
  const uint32_t used = c ? ring_bytes_in_use(c->notifyWrite.load(std::memory_order_acquire),
                                              c->notifyRead.load(std::memory_order_acquire), kNotifyRingSize)
                          : 0;
  // What a wrap of the ring may leave unused: one answer at most.
  constexpr uint64_t kWrap = kEgressRingHeaderBytes + 256;
  return admits(bytes + used) && !(used > 0 && bytes + kWrap + used >= kNotifyRingSize);
}

bool PeerIntake::answerFlushed() {
  // One packet's answers a pass, once there is room for all of them, as a
  // refusal's (the room is weighed once the gateway has handed on the ones
  // before); the rest on later passes, before anything sent after.
  ToPeer toPeer(mEgress);
  bool answered = false;
  const bool all = mHeld.answerFlushed(toPeer, [&](TimedKind kind, std::span<const uint8_t> packet) {
    Measure measure;
    (void)answer_flushed(kind, packet, kShmClientId, measure);
    if (answered || !roomForOwnAnswers(measure.bytes)) return false;
    answered = true;
    return true;
  });
  if (answered) wroteOwnAnswers();
  return all;
}

bool PeerIntake::ownAnswersOut() {
  // The answers written last go on first: the room for the next ones is
  // weighed on the peer's reply ring, which holds them only once handed on.
  if (mOwnAnswersBefore && notify_drains_ended() <= *mOwnAnswersBefore) return false;
  mOwnAnswersBefore.reset();
  if (!answerFlushed()) return false;
  // Flushed ones answered just now wait for their pass as well.
  return !mOwnAnswersBefore;
}

void PeerIntake::wroteOwnAnswers() {
  mOwnAnswersBefore = notify_drains_begun();
  if (mWakeGateway) mWakeGateway();
}

void PeerIntake::look() { mArrivals.look(mPlane, PacketCame::now()); }

void PeerIntake::tellWhatWaits() {
  const PeerPlaneHeader* header = peer_plane_header(mPlane);
  const bool waiting =
      header->commandWrite.load(std::memory_order_acquire) != header->commandRead.load(std::memory_order_acquire);
  // The parts of a going cut command, and commands held, wait for what
  // falls due before them to be performed: a hold behind them would hold
  // them too.
  const bool heldBehind = (mMoving && mMoving->going) || !mHeld.empty();
  mIntake.waitsSince(waiting && !heldBehind ? mArrivals.first() : PacketCame{});
}

void PeerIntake::countLostReplies() {
  const uint64_t lost = engine_out_ring_room().repliesLostOf(kShmClientId);
  if (lost == mLostSeen) return;
  peer_plane_header(mPlane)->replyRefused.fetch_add(static_cast<uint32_t>(lost - mLostSeen), std::memory_order_relaxed);
  mLostSeen = lost;
}

}  // namespace orvane
