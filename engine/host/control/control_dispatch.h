// The control side's second routing, and its one door: the gateway thread
// takes each message out of the control ring, finds the component of its
// address prefix by the control route table, finds the row of its command in
// the rows that component gave, applies the row's rules, and only then hands
// it to the component.
//
// Control table after boot:
//   default     the clock component (every "/clock/..." message, and any
//               other address without an entry of its own)
//   "/orvane/"  engine control
//   "/midi/"    MIDI control
//   "/gamepad/" gamepad control
//   "/osc/"     OSC-bridge control
//
// The door, in order, for a component that gave its rows:
//   - a message that is not a whole OSC message (its arguments past its
//     end, bytes after them) reaches no component and is answered nothing,
//     but a row that reads only its request id, a subscription, runs
//     whatever follows its address;
//   - an address no row takes is refused "no such command", or "the
//     address is not UTF-8" where it is not (echoed in its printable form);
//   - a text argument that is not UTF-8, or longer than its row's bound of
//     texts (longestText), is refused naming the argument, unless the row's
//     command reads no argument or only its id (it runs, its arguments left
//     out where one is not UTF-8);
//   - everything else goes to the component's handleOsc.
// A refusal is answered as the component says (ControlComponent::refuse),
// or "/fail" <address> <why>. The address a refusal echoes is cut to
// kLongestEchoedAddress bytes, so every message is answered once. What one
// answer of a message may take is read from the same row (answerBytes), so
// that what the audio thread weighs is what the door and the handler send.
//
// Every handler receives a DrainCallCtx with the client id the message came
// from and zero times. Messages the table cannot route (under 4 bytes, first
// byte not '/', no terminating zero) are ignored. Everything here runs on the
// gateway thread, except filling the table at boot before the thread starts
// and answerBytes, which the audio thread calls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/prefix_route_table.h"
#include "osc/src/osc/control_command_row.h"

namespace orvane {

class OscEgress;

// Why the door answers a message in place of its command.
struct ControlRefusal {
  enum class Kind : uint8_t {
    NoSuchCommand,   // no row takes the address
    NotUtf8,         // a text argument is not UTF-8
    AddressNotUtf8,  // the address is not UTF-8 (no row takes it)
    TextPastBound,   // a text argument is longer than the row's bound
  };
  Kind kind;
  // The row whose rule refused it; none for NoSuchCommand and
  // AddressNotUtf8.
  const ControlCommandFacts* row;
  // The message as it came.
  std::span<const uint8_t> bytes;
  std::string_view address;
  std::string reason;
};

// A component of the control side.
class ControlComponent {
 public:
  virtual ~ControlComponent() = default;
  // One control message the door let through, on the gateway thread. The
  // dispatch ignores the answer.
  virtual bool handleOsc(const DrainCallCtx& call, const uint8_t* message, uint32_t length) = 0;
  // The rows of the component's commands, read once when the routes are
  // registered. A component that gives none (a test's recorder) is handed
  // every message under its prefix as it came.
  [[nodiscard]] virtual std::vector<ControlCommandFacts> commandRows() const { return {}; }
  // Rows served also with a source named before the verb
  // ("/clock/link/tempo/get"), and the verb of such an address ("tempo/get";
  // none where the address names no source). Called on the audio thread:
  // it neither waits nor allocates.
  [[nodiscard]] virtual std::vector<ControlCommandFacts> sourcedCommandRows() const { return {}; }
  [[nodiscard]] virtual std::optional<std::string_view> sourcedVerb(std::string_view /*address*/) const {
    return std::nullopt;
  }
  // Answers a message the door refuses in the component's own words; false
  // leaves it to the door's "/fail" <address> <why>. What it sends fits
  // kControlRefusalBytes, or the row's own reply buffer where it answers
  // with the row's reply.
  virtual bool refuse(const DrainCallCtx& /*call*/, const ControlRefusal& /*refusal*/) { return false; }
  // Called once by the engine's shutdown, after the gateway has stopped, so
  // that no handleOsc runs during or after it.
  virtual void shutdown() {}
};

// The address as a refusal echoes it, in room: its first
// kLongestEchoedAddress bytes, never cut inside a character; one that is not
// UTF-8 in its printable form (each byte outside printable ASCII as \xNN,
// never cut inside one), so that the answer is itself valid OSC and still
// names the message.
[[nodiscard]] std::string_view echoedAddress(std::string_view address, std::span<char, kLongestEchoedAddress> room);

// The most one refusal of the door takes: a "/fail" or a component's own
// refusal with the address cut to kLongestEchoedAddress, its request tag
// and a reason of the door's.
inline constexpr uint32_t kControlRefusalBytes = 512;

// The components the engine routes to; any may be none, and its messages
// are then ignored (they do not fall through to the clock).
struct ControlComponents {
  ControlComponent* clock = nullptr;
  ControlComponent* orvane = nullptr;
  ControlComponent* midi = nullptr;
  ControlComponent* gamepad = nullptr;
  ControlComponent* osc = nullptr;
  // Drops every clock tick the process-wide MIDI clock generator still holds:
  // called at boot before the routes are registered and at shutdown after
  // the MIDI component has stopped. None when there is no MIDI bridge.
  void (*clearMidiClock)() = nullptr;
};

class ControlDispatch {
 public:
  static constexpr uint32_t kAddressBytes = 64;

  // Fills the table as listed above, in that order, with each component's
  // rows behind its door; the door's own "/fail"s go through egress (none:
  // not sent). At boot, before the gateway thread starts.
  void registerRoutes(const ControlComponents& components, OscEgress* egress);

  const PrefixRouteTable& table() const { return mTable; }

  // The real-time route's answer bound of a control message (RouteAnswers;
  // context: the dispatch, whose table is filled before the real-time
  // table is installed): the bound of the row that answers it, or of the
  // refusal the door answers instead, whichever is more; the most one
  // notify record holds where the row does not bound its reply or the
  // component gave no rows; 0 for a message no component takes. Audio
  // thread: it neither waits nor allocates.
  static uint32_t answerBytes(void* dispatch, const uint8_t* message, uint32_t length);
  // The real-time route's RouteAnswerOwed of a control message: whether the
  // row that takes it answers its sender (controlAnswersItsSender); false
  // for a message no row takes. Any thread once the routes are registered:
  // it neither waits nor allocates.
  static bool answerOwed(void* dispatch, const uint8_t* message, uint32_t length);

  // The control ring's record handler: notes the message's address as the
  // one being handled (at most 63 bytes), passes the message through the
  // door of its component with the source id, and clears the address again.
  void dispatchNrtMessage(uint32_t sourceId, const uint8_t* message, uint32_t length);

  // The address of the message being dispatched, empty between messages
  // (for the gateway's slow-drain line). Gateway thread only.
  [[nodiscard]] const char* currentAddress() const { return mCurrent; }

 private:
  // One prefix's door: its component and the rows it gave.
  struct Door {
    std::string_view prefix;
    ControlComponent* component = nullptr;
    std::vector<ControlCommandFacts> rows;
    std::vector<ControlCommandFacts> sourced;
    OscEgress* egress = nullptr;

    [[nodiscard]] const ControlCommandFacts* rowOf(std::string_view address) const;
    [[nodiscard]] uint32_t answerBytes(std::string_view address) const;
    [[nodiscard]] bool answerOwed(std::string_view address) const;
    void pass(const DrainCallCtx& call, const uint8_t* message, uint32_t length) const;
  };
  static bool passDoor(void* door, const RouteCallCtx* call, const uint8_t* message, uint32_t length);
  // The door a message passes; none for one no door takes.
  [[nodiscard]] const Door* doorOf(const uint8_t* message, uint32_t length) const;

  PrefixRouteTable mTable;
  std::array<Door, 5> mDoors;
  char mCurrent[kAddressBytes] = {};
};

}  // namespace orvane
