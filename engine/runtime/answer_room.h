// Room in the OUT ring for what a packet may answer, asked before the packet
// is performed.
//
// A reply that finds the OUT ring full is lost, and a client that pipelines
// requests with large answers ("b_getn" of thousands of values) would lose
// some while "/sync" still came: the ring holds 128 KiB, a block's commands
// may answer far more. So the IN reader and the scheduler perform a packet
// only when the ring has room for the most its messages may answer; otherwise
// it waits for a later block, where the gateway will have drained the ring,
// with everything behind it (the IN ring keeps their order; the stream
// transports then slow their clients down). A bundle that may answer more
// than the whole ring comes cut into parts that fit it, and what cannot be
// cut is refused whole (answer_parts.h).
//
// The most a message may answer (one reply each, as every handler gives) is
// what its command's row in the command table says (server/commands/
// command_table.h), so a command cannot be added without it:
//  - a short answer ("/synced", "/status.reply", the "/fail" of an "n_set"
//    that found no node; nothing at all while it succeeds): a few hundred
//    bytes and what its text may echo of the request;
//  - a "/done" or "/fail" with a text from a file or a definition: the
//    8,192-byte reply buffer;
//  - "b_getn", "c_getn", "s_getn": their values, 4 bytes and a type tag each
//    for the counts asked, with what they echo of the request;
//  - "b_get", "c_get", "s_get", "b_query": four times the request;
//  - "g_queryTree": the largest reply a handler builds (65,516 bytes);
// plus what its completion message may answer, in turn, through bundles and
// completion messages as deep as they are performed (server/packet_walk.h);
// a packet that holds deeper levels is given what an empty ring holds. A
// message the router hands to one of the engine's own routes (outside every
// bundle) is given what that route says (router.h): nothing for
// "/sched/flush" and a client's end, the reply buffer of the control
// command's row for a control message, whose answer takes its client's
// room though it travels through the notify ring. A message that no command
// or route bounds is given the reply buffer's room. Notifications are not
// counted: the World keeps them until there is room (server/node_fifos.h),
// and a packet that waits holds them back.
//
// One object, OutRingRoom, owns that rule for everyone who writes answers
// into the ring or lets in what will: the IN reader, the scheduler, the load
// waiters and the loader's completions ask it for room for their bound, and
// a refusal is recorded there, so that the notifications read from it the
// share they may fill; the cutting of bundles and the refusal of what passes
// the ring read from it what an empty ring takes; and the replies the full
// ring refused are counted there, in all and for the clients that follow
// their own (the peer plane). Whoever adds something that answers asks it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "engine/services/shared_segment_layout.h"

namespace orvane {

// Who performs a packet: the router, which hands a message outside every
// bundle to its route (a control message to the control side), or the
// World, which performs every message itself (an element cut from a
// bundle, a completion message).
enum class PerformedBy { Router, World };

// Bytes of the OUT ring the answers of one packet may take, their record
// headers and the room a wrap of the ring may leave unused included. Above
// the ring's size for a packet that may answer more than the whole ring.
uint64_t answer_room_needed(const uint8_t* packet, uint32_t length, PerformedBy by = PerformedBy::Router);

// The same for one element of a bundle that lies past the bundle's element
// limit: each of its messages whose sender waits for an answer is answered
// a short "/fail" in its place (what answer_room_needed counts for it in its
// bundle).
uint64_t past_limit_answer_room_needed(const uint8_t* element, uint32_t size);

// Bytes of the OUT ring what a load answers when it comes back may take: the
// later bound of its command's row (server/command_facts.h), their record
// headers included, and what its completion message (none: null) may answer.
uint64_t load_return_room_needed(const uint8_t* completion, uint32_t size);

class OutRingRoom {
 public:
  // What the answers of one part of a cut bundle may take: all of the ring
  // but the byte that always stays free.
  static constexpr uint64_t kPartAnswerBytes = kOutRingSize - 1;
  // The most answer_room_needed may say of a packet that an empty ring still
  // holds whole. It counts the room a wrap may leave unused as the largest
  // record, but a record that wraps leaves less than itself, at least 4
  // bytes less (records are padded to 4): one "g_queryTree", which may
  // answer half the ring, runs when the ring is empty. Above it a packet is
  // refused whole (answer_parts.h).
  static constexpr uint64_t kEmptyRingAnswerBytes = kPartAnswerBytes + 4;
  // The most of the ring notifications may fill: the rest stays for the
  // answers of commands, which wait for room. What waits beyond it waits in
  // the World, where it keeps no answer behind it.
  static constexpr uint32_t kNotificationShareBytes = kOutRingSize / 4;
  // Most clients whose lost replies are counted apart.
  static constexpr uint32_t kCountedClients = 4;

  // Audio thread: whether the ring has room now for the packet's answers,
  // or for answers that may take answerBytes (what runs later on a
  // command's behalf), beside `keptBack` bytes owed to answers that come
  // later in the block but before the asker's (the events due in the block
  // run after World_BeginBlock, the block's commands before it, and what is
  // due takes its room first). An empty ring always has, and so does a
  // missing one (before bring-up): nothing would be gained by waiting, and
  // what needs all of it never waits for ever behind what is due. So does
  // a packet that writes nothing into the ring (a "/sched/flush", a control
  // command that answers nothing): it takes no one's room. When not, the
  // command waits, and no notification is written in this block and the
  // next.
  bool admits(const uint8_t* packet, uint32_t length, uint64_t keptBack = 0);
  bool admits(uint64_t answerBytes);

  // Bytes in the ring now (all of it before bring-up). Any thread.
  static uint32_t used();
  // The bound a client's pacer counts for a packet it lets in: what it may
  // answer, and no packet answers more than the whole ring.
  static uint64_t boundOfOffered(const uint8_t* packet, uint32_t length);

  // Audio thread: bytes notifications may still write now, record headers
  // included: what is left of their share, and none in a block in which, or
  // after one in which, a command found no room for its answers (its room
  // comes before any notification's, even where it needs the whole ring).
  uint64_t notificationAllowance() const;

  // Audio thread: the full ring refused a reply to the client.
  void replyLost(uint32_t clientId);
  // Replies refused in the life of the process (never reset): a host thread
  // that sees it grow logs the difference, since the audio thread cannot.
  uint64_t repliesLost() const { return mRepliesLost.load(std::memory_order_relaxed); }
  // The client's refused replies are counted apart from now on (never
  // reset), for one that learns what it lost (the peer plane). False when
  // kCountedClients others are counted already; client 0 is never counted.
  bool countRepliesLostOf(uint32_t clientId);
  // The count for a client counted apart (0 for any other).
  uint64_t repliesLostOf(uint32_t clientId) const;

 private:
  struct CountedClient {
    std::atomic<uint32_t> id{0};  // 0: a free slot
    std::atomic<uint64_t> lost{0};
  };

  // With the ring neither missing nor empty: free bytes in it now.
  bool admits(uint32_t free, uint64_t answerBytes, uint64_t keptBack);
  bool commandWaits() const;

  // One more than the block in which a command last found no room for its
  // answers (0: none yet). Audio thread only; atomic for the count's sake.
  std::atomic<uint32_t> mCommandWaitedAfter{0};
  std::atomic<uint64_t> mRepliesLost{0};
  std::array<CountedClient, kCountedClients> mCounted;
};

// The room of the engine's OUT ring.
OutRingRoom& engine_out_ring_room();

}  // namespace orvane
