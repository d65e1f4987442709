// The control side's second routing: the gateway thread takes each message
// out of the control ring and hands it, by the longest matching address
// prefix of the control route table, to the component that answers it.
//
// Control table after boot:
//   default     the clock component (every "/clock/..." message, and any
//               other address without an entry of its own)
//   "/orvane/"  engine control
//   "/midi/"    MIDI control
//   "/gamepad/" gamepad control
//   "/osc/"     OSC-bridge control
//
// Every handler receives a DrainCallCtx with the client id the message came
// from and zero times. Messages the table cannot route (under 4 bytes, first
// byte not '/', no terminating zero) are ignored. Everything here runs on the
// gateway thread, except filling the table at boot before the thread starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/runtime/prefix_route_table.h"

namespace orvane {

// A component of the control side.
class ControlComponent {
 public:
  virtual ~ControlComponent() = default;
  // One control message, on the gateway thread. The dispatch ignores the
  // answer.
  virtual bool handleOsc(const DrainCallCtx& call, const uint8_t* message, uint32_t length) = 0;
  // The most bytes one answer of a message to `address` may take, by the
  // row of its command (osc/src/osc/control_command_row.h): 0 when it
  // answers nothing, none when no row bounds it. Called on the audio
  // thread, which weighs a command's answers before it lets it in: it
  // neither waits nor allocates.
  [[nodiscard]] virtual std::optional<uint32_t> answerBound(std::string_view /*address*/) const { return std::nullopt; }
  // Called once by the engine's shutdown, after the gateway has stopped, so
  // that no handleOsc runs during or after it.
  virtual void shutdown() {}
};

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

// The control table's handler for a component (context: the component):
// passes the call record, or a zeroed one without it, and reports the
// message handled whatever the component answered.
bool routeToControlComponent(void* component, const RouteCallCtx* call, const uint8_t* message, uint32_t length);

// Fills a table as listed above, in that order.
void registerControlRoutes(PrefixRouteTable& table, const ControlComponents& components);

class ControlDispatch {
 public:
  static constexpr uint32_t kAddressBytes = 64;

  PrefixRouteTable& table() { return mTable; }

  // The real-time route's answer bound of a control message (RouteAnswers;
  // context: the dispatch, whose table is filled before the real-time
  // table is installed): what the component the message goes to says of
  // it, the most one notify record holds where it says nothing, and 0 for
  // a message no component takes. Audio thread.
  static uint32_t answerBytes(void* dispatch, const uint8_t* message, uint32_t length);
  const PrefixRouteTable& table() const { return mTable; }

  // The control ring's record handler: notes the message's address as the
  // one being handled (at most 63 bytes), routes the message with the
  // source id, and clears the address again.
  void dispatchNrtMessage(uint32_t sourceId, const uint8_t* message, uint32_t length);

  // The address of the message being dispatched, empty between messages
  // (for the gateway's slow-drain line). Gateway thread only.
  [[nodiscard]] const char* currentAddress() const { return mCurrent; }

 private:
  PrefixRouteTable mTable;
  char mCurrent[kAddressBytes] = {};
};

}  // namespace orvane
