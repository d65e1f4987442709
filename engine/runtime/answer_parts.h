// A bundle whose answers may pass the OUT ring, in parts that each fit it.
//
// The IN reader and the scheduler perform a packet only when the OUT ring
// has room for the most it may answer (answer_room.h); a bundle of sixty
// table reads (a client reading back its wavetables, or loading them with a
// read-back as each one's completion message) may answer twice the whole
// ring, and would lose what passes it. So such a bundle is cut, before it
// enters the IN ring, into consecutive bundles of the same time tag, each of
// whose answers fits the ring; they go in one after another (a datagram's
// at once; a stream client's and the peer's each at the pace its client
// takes answers, once the part before it has been performed, so another
// client's packet may come between them). Each then waits for room as any
// packet does:
// an immediate bundle runs over as many blocks as its answers need, a timed
// one keeps its sample for the parts that fit when it falls due, and the
// rest run late and are counted late as any late packet is. Nothing is
// lost and the order holds; only the messages of one bundle are no longer
// performed within the same block.
//
// A bundle is cut between the elements the performer performs, found by
// the one walk of a packet (server/packet_walk.h), so the parts perform what
// the bundle would: its first kMaxBundleElements elements (what lies past
// them goes last, behind as many "/none" as the limit performs, so that its
// performer answers it as it answers what lies past the limit of a bundle
// that is not cut), none from an element whose
// size is wrong (the last part keeps the rest, and its performer says so),
// nested bundles as deep as they were. A bundle one of whose elements (a
// message with its completion messages, or a nested bundle) may alone answer
// more than the whole ring is not cut, nor is a bundle that starts a
// background load (what uses the loaded buffer after it would answer out of
// order): the IN reader refuses such a packet whole, before anything of it
// runs, with one "/fail" that says why.
//
// Threads: AnswerParts and write_in_ring_in_parts on any thread but the
// audio thread (they allocate); refuse_beyond_answer_room on the audio
// thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/runtime/packet_facts.h"
#include "engine/services/packet_came.h"
#include "engine/services/ring.h"

namespace orvane {

class AnswerParts {
 public:
  // The packet's parts: the packet itself when it is no bundle or its
  // answers fit the ring; else bundles of its elements, each with the
  // packet's time tag, in order. The bytes stay valid until the next cut.
  void cut(const uint8_t* packet, uint32_t length);
  // The same with the packet's facts read already (PacketFacts::read).
  void cut(const uint8_t* packet, uint32_t length, const PacketFacts& facts);

  [[nodiscard]] const std::vector<std::span<const uint8_t>>& parts() const { return mParts; }
  // The memory the parts take beside the packet (a cut bundle's copies of
  // its elements, the list): what keeping them costs.
  [[nodiscard]] size_t heldBytes() const {
    return mBytes.capacity() + mParts.capacity() * sizeof(std::span<const uint8_t>);
  }

 private:
  std::vector<uint8_t> mBytes;
  std::vector<std::span<const uint8_t>> mParts;
};

// write_in_ring_all of the packet's parts: all of them or none, with the
// last part's sequence number, each noted as having come when the packet
// came; claim (may be null): for its World only (InRingClaim, ring.h).
bool write_in_ring_in_parts(const uint8_t* packet, uint32_t length, uint32_t sourceId, uint32_t* lastSequence,
                            const std::atomic<bool>* stop = nullptr, PacketCame came = {},
                            InRingClaim* claim = nullptr);

// Audio thread: when the packet may answer more than the whole OUT ring,
// answers its client one "/fail" saying so and returns true; nothing of the
// packet is performed.
bool refuse_beyond_answer_room(const uint8_t* packet, uint32_t length, uint32_t sourceId);

}  // namespace orvane
