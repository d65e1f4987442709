// What a cold switch leaves unperformed, and the answers its clients get.
//
// While a cold switch holds the engine down, the runtime hands over every
// packet a client sent that the old World will never perform: timed packets
// for the World still waiting in the scheduler, what is left in the IN
// ring up to the moment the new World's rings are laid out (so also what
// arrived while no World was there), and what a writer of the IN ring held
// in its hand for the old World (a cut bundle not yet due and what waited
// behind it, and the parts not yet gone of a cut bundle whose parts were
// going, held_bundles.h), each in its place among the others as the
// client sent it. A timed message for the engine's own
// commands stays in the scheduler and is performed at its time by the next
// World's blocks. Once the new World is up, or none came up, the switch
// settles them:
//
// - a message for the engine's own commands ("/orvane/", "/clock/", "/midi/",
//   "/gamepad/", "/osc/") needs no World: it goes to the control queue as the
//   audio thread would have sent it, and is answered from there as usual.
//   When no World came up, so do the timed ones the scheduler kept (no block
//   will come to time them);
// - a "/schedule" of such a message goes into the scheduler with its time,
//   for the new World's blocks to perform (or at once, with the rest, when
//   none came up; a full scheduler refuses it as it refuses a client's,
//   engine_scheduler.h); a "/schedule" of anything else is settled as its
//   inner packet would be;
// - a "/sched/flush" is performed on the scheduler in its place among them:
//   it cancels what was timed before it (kept from the old World or come
//   since) and nothing that came after it, before any block can run it;
//   it carries when it was sent, so that the MIDI clock's ticks that fell
//   due before then still play, late, as after a pause;
// - every other message is discarded, and one whose sender waits for an
//   answer (its command's row in the command table says it always answers:
//   "/sync", the buffer and definition commands, the queries) is answered
//   "/fail" <command> "discarded by a cold switch", followed by the
//   command's first argument when that is an int (the buffer, the sync id).
//   Bundles are opened as deep as the World performs them; a packet that
//   holds deeper ones is answered one "/fail" "#bundle" besides.
//
// However many there are (the IN ring that held them takes 768 KiB, the
// notify and control rings they go to 64 KiB each), none is dropped for want
// of room: a "/fail" or a control message that finds no room waits for the
// gateway to hand on what the rings hold, and goes then. The gateway must
// run while the switch settles, and no block yet. Where a "/fail" follows a
// control message, or a control message "/fail"s, the gateway hands on
// what came before first (and so leaves the notify ring empty for a
// control message's answer), and settle returns once it has handed on all
// that went out: each client hears its answers in the order it sent the
// commands, and all of them before any answer of the new World. A gateway
// that does not pass within its bound leaves what finds no room after it
// unanswered, counted in the line.
//
// One log line counts what was discarded and what was kept.
//
// Threads: the device thread only (begin, settle, the destructor); the
// runtime calls the sink on it too, while no block runs. settle touches the
// scheduler: it is called before the audio source starts again (and none
// runs without a World).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "engine/runtime/discarded_commands.h"
#include "engine/runtime/engine_runtime.h"
#include "engine/runtime/engine_scheduler.h"
#include "engine/runtime/prefix_route_table.h"

namespace orvane {

class OscEgress;

class ColdSwitchDiscards final : private DiscardReplySink {
 public:
  // Waits until the gateway has handed on what the rings hold now (the
  // notify ring's answers, the control ring's messages performed); false
  // when it did not (RingReader::awaitPass).
  using AwaitHandOn = std::function<bool()>;

  // Answers go out through egress; control messages are routed by routes.
  ColdSwitchDiscards(OscEgress& egress, const PrefixRouteTable& routes, AwaitHandOn awaitHandOn)
      : mEgress(egress), mRoutes(routes), mAwaitHandOn(std::move(awaitHandOn)) {}
  // Settles what is still held.
  ~ColdSwitchDiscards() { settle(); }
  ColdSwitchDiscards(const ColdSwitchDiscards&) = delete;
  ColdSwitchDiscards& operator=(const ColdSwitchDiscards&) = delete;

  // From now on the runtime hands discarded packets here. Called before the
  // World is torn down.
  void begin();
  // Stops collecting and settles everything collected (see above). Called
  // once the World is back, or none came up; a second call does nothing.
  void settle();

  // What one settle did.
  struct Counts {
    uint32_t discarded = 0;  // messages not performed
    uint32_t answered = 0;   // of them, answered "/fail"
    uint32_t handedOn = 0;   // control messages given to the control queue
    uint32_t timed = 0;      // clients' timed messages the scheduler holds for their time
    uint32_t lost = 0;       // answers and control messages the rings never took
  };
  [[nodiscard]] const Counts& counts() const { return mCounts; }

 private:
  struct Packet {
    uint32_t sourceId;
    bool timed;
    std::vector<uint8_t> bytes;
    InPlace place;  // bring-up 0: not known
    bool held;      // never reached the IN ring
    // When it came, on the clock clients' time tags are on, where an IN
    // record's note says so; for one the scheduler kept, when it fell due.
    std::optional<NtpTime> came;
  };
  // When an event the scheduler keeps for its time falls due in the
  // clients' order: its time, or when its record came where that was later.
  struct KeptDue {
    InPlace place;
    NtpTime due;
  };

  static void take(void* context, const DiscardedPacket& packet);
  // The packets a writer held go among the others in the order they came:
  // each before the first other one that came after it.
  void placeHeld();
  void settlePacket(const Packet& p);
  // When the scheduler's event falls due in the clients' order.
  [[nodiscard]] NtpTime keptDue(const Scheduler::Event& e) const;
  // Settles, in the order they fell due, the events the scheduler keeps for
  // their time that fell due before `came`: a client's control messages,
  // handed on late.
  void settleKeptDueBefore(NtpTime came);
  // The engine's own route of a message that needs no World; none for a
  // bundle, a message for the World and one without a route.
  [[nodiscard]] std::optional<RouteTarget> handOnTarget(const uint8_t* data, uint32_t length) const;
  // One packet: a message or a bundle. Its messages are not performed;
  // those that owe it (discarded_commands.h) are answered with the reason,
  // named whole with the time of the "/schedule" they came in, if any.
  // Returns the messages walked.
  uint32_t discard(uint32_t sourceId, const uint8_t* data, uint32_t length,
                   const char* reason = kColdSwitchDiscardReason, DiscardAnswers which = DiscardAnswers::Owed,
                   std::optional<NtpTime> scheduledFor = std::nullopt);
  // A discarded message's "/fail" to its source, with room waited for.
  void fail(uint32_t sourceId, const uint8_t* reply, uint32_t length) override;
  // Lets the gateway hand on what the rings hold; false, now and from then
  // on, when it did not.
  bool handOnNow();
  // write() until it takes the record, with the gateway's passes between,
  // up to kPassesPerWrite of them; false (counted lost) when it never did.
  bool writeWithRoom(const std::function<bool()>& write);
  static constexpr uint32_t kPassesPerWrite = 4;

  OscEgress& mEgress;
  const PrefixRouteTable& mRoutes;
  AwaitHandOn mAwaitHandOn;
  std::vector<Packet> mPackets;
  std::vector<KeptDue> mKeptDue;
  Counts mCounts;
  bool mCollecting = false;
  // What went out since the gateway's last pass: "/fail"s to the notify
  // ring, control messages to their route.
  bool mFailsSent = false;
  bool mControlSent = false;
  bool mGatewayGone = false;  // a wait for the gateway came to nothing
};

}  // namespace orvane
