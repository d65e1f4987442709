// What a client is told of a command the engine never performed.
//
// A command dropped on the client's behalf (a cold switch discards what the
// old World did not perform) still owes its sender the answer it waits for: a command whose row
// in the command table says it always answers ("/sync", the buffer and
// definition commands, the queries) is answered "/fail" <command> <reason>,
// followed by its first argument when that is an int (the buffer, the sync
// id). Commands that never answer are dropped silently, as they would have
// been performed.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/runtime/ntp_time.h"

namespace orvane {

// Why a client's command that a cold switch left unperformed is answered
// "/fail": the background loader's loads, the held packets and the host's
// answers give it.
inline constexpr char kColdSwitchDiscardReason[] = "discarded by a cold switch";

// Which messages of a discarded packet are answered.
enum class DiscardAnswers {
  // Those a client waits for an answer to (the rule above): what was
  // dropped on the client's behalf.
  Owed,
  // Every one: what the engine refused to take (a full scheduler), so that
  // a client that timed a note's end, which answers nothing, learns that it
  // will not come. A message no command takes is named by its address.
  Every,
};

// A discarded message's "/fail": the command's name with its slash (or the
// address as the client sent it) and the int it echoes.
struct DiscardedCommand {
  char name[64] = {};
  std::optional<int32_t> first;
};

// The answer a discarded message owes; empty when it owes none (Owed: its
// command answers nothing or no command takes it; Every: it has neither a
// command nor an address). A message the router would have handed to one of
// the engine's own routes (routed: outside every bundle) owes what its route
// says: a control query its "/fail", named by its address.
std::optional<DiscardedCommand> discarded_command(const uint8_t* message, uint32_t length,
                                                  DiscardAnswers which = DiscardAnswers::Owed, bool routed = false);

// Where the "/fail"s of a discarded packet go, each a whole OSC message for
// the packet's sender: the audio thread's into the OUT ring, a cold switch's
// through the egress once there is room for it.
class DiscardReplySink {
 public:
  virtual void fail(uint32_t sourceId, const uint8_t* reply, uint32_t length) = 0;

 protected:
  ~DiscardReplySink() = default;
};

// Whether a packet that holds bundles deeper than the World performs is
// answered one "/fail" "#bundle" besides: a cold switch tells its clients
// that something waited there, the audio thread's refusal of a timed packet
// answers only the messages the World would have performed.
enum class DeeperBundles { Untold, Told };

// What a walk answers, and with which reason.
struct DiscardRules {
  const char* reason;
  DiscardAnswers which = DiscardAnswers::Owed;
  DeeperBundles deeper = DeeperBundles::Told;
  // The time of a "/schedule" whose message this is. Its "/fail" then names
  // the message whole in the text, after the reason, with that time:
  //   "scheduler full: [ \"/midi/out/note_off\", \"*\", 1, 60, 0 ] at NTP time 3923456789.500000"
  // A timed control message echoes no int of its own (its first argument
  // is a port, a name), and four refused note offs would otherwise be four
  // equal answers: the client could not tell which one to send again.
  std::optional<NtpTime> scheduledFor{};
};

// The one walk over a discarded packet (a message or a bundle, bundles as
// deep as the World performs them; a command's completion message goes with
// it, and a "/schedule" is a message like any other): each message that owes
// an answer by rules.which is answered "/fail" <command> <reason> [<first>]
// through the sink. Nothing is answered for a sourceId of 0 (no client
// waits). Returns the messages walked. Allocates nothing.
uint32_t answer_discarded(const uint8_t* packet, uint32_t length, uint32_t sourceId, const DiscardRules& rules,
                          DiscardReplySink& sink);

// Audio thread: the sink that writes each "/fail" into the OUT ring, to its
// client (a reply the full ring refuses is counted lost there).
DiscardReplySink& discard_replies_to_out_ring();

// Audio thread: answers, through the OUT ring, every message of a packet the
// engine refused (bundles as deep as the World performs them), as
// DiscardAnswers::Every names it. A "/schedule"'s message (the "/schedule"
// itself, or its inner packet given with its time, scheduledFor) is named
// whole with its time (DiscardRules::scheduledFor). Returns the messages
// refused (none of a "/schedule" whose time is no time, which is not the
// engine's to time). Allocates nothing.
uint32_t answer_discarded_packet(const uint8_t* packet, uint32_t length, uint32_t sourceId, const char* reason,
                                 std::optional<NtpTime> scheduledFor = std::nullopt);

// The same answers through a sink of the caller's: a packet refused before
// it reached the engine (held past a bound, held_bundles.h) is answered as
// one the engine refused. Any thread; allocates nothing.
uint32_t answer_refused_packet(const uint8_t* packet, uint32_t length, uint32_t sourceId, const char* reason,
                               DiscardReplySink& sink, std::optional<NtpTime> scheduledFor = std::nullopt);

}  // namespace orvane
