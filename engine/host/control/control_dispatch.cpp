/*
 * Takes a control message from its address prefix to a Door, which finds the command's row and
 * then either refuses the message or hands it to the component. registerRoutes has to run first,
 * since it fills the doors and gives the route table pointers to them. The same table and rows
 * also tell, without running a command, how large an answer may be and whether one is owed, so a
 * change to a row changes both the handling and these forecasts.
 */
#include "engine/host/control/control_dispatch.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/runtime/osc_egress.h"
#include "engine/services/ring.h"
#include "osc/src/osc/control_args.h"
#include "osc/src/osc/osc_decoder.h"
#include "osc/src/osc/utf8.h"
#include "platform/printable_text.h"
#include "server/command_outcome.h"
#include "server/packet_writer.h"

namespace orvane {
namespace {

// Stops at the first zero byte, or at length when there is none, so it does not read past the
// message.
std::string_view addressOf(const uint8_t* message, uint32_t length) {
  return {reinterpret_cast<const char*>(message), strnlen(reinterpret_cast<const char*>(message), length)};
}

// Whether the row's command reads none of what follows its address but,
// perhaps, its request id: nothing there refuses it.
bool readsNoArgument(const ControlCommandFacts& row) { return row.arguments.tags.empty() || row.arguments.idOnly; }

// "/fail" <address, as echoed> <why>, to the client.
void sendFail(OscEgress* egress, uint32_t client, std::string_view address, const std::string& reason) {
  if (egress == nullptr) return;
  char echo[kLongestEchoedAddress];
  const std::string_view shown = echoedAddress(address, echo);
  char buffer[kControlRefusalBytes];
  PacketWriter w(buffer, sizeof buffer);
  write_fail(w, shown, reason.c_str());
  // A refusal that does not fit the buffer is dropped, not sent cut short.
  if (!w.overflowed())
    (void)egress->reply(client, reinterpret_cast<const uint8_t*>(w.data()), static_cast<uint32_t>(w.size()));
}

}  // namespace

// A valid address comes back as a view into the caller's own bytes, and room is left untouched;
// otherwise the view points into room. Both must therefore outlive the result.
std::string_view echoedAddress(std::string_view address, std::span<char, kLongestEchoedAddress> room) {
  if (osc_codec::utf8_is_valid(address)) return address.substr(0, osc_codec::utf8_cut(address, room.size()));
  return {room.data(), platform::writePrintable(address, room.data(), room.size())};
}

// Tries whole addresses first, then the verb of an address that names a source. For
// "/clock/link/tempo/get" the verb is "tempo/get", which matches a sourced row "/clock/tempo/get"
// once its 7-byte prefix is cut off. The component must not be null here, and each sourced row's
// address must be at least as long as the prefix, or substr throws.
const ControlCommandFacts* ControlDispatch::Door::rowOf(std::string_view address) const {
  for (const ControlCommandFacts& row : sourced)
    if (row.address == address) return &row;
  for (const ControlCommandFacts& row : rows)
    if (row.address == address) return &row;
  const std::optional<std::string_view> verb = component->sourcedVerb(address);
  if (!verb) return nullptr;
  for (const ControlCommandFacts& row : sourced)
    if (row.address.substr(prefix.size()) == *verb) return &row;
  return nullptr;
}

uint32_t ControlDispatch::Door::answerBytes(std::string_view address) const {
  if (component == nullptr) return 0;
  if (rows.empty() && sourced.empty()) return kNotifyPayloadMax;
  const ControlCommandFacts* row = rowOf(address);
  if (row == nullptr) return kControlRefusalBytes;
  const std::optional<uint32_t> own = controlAnswerBound(*row);
  if (!own) return kNotifyPayloadMax;
  // A command that reads arguments may be refused instead of run, so the larger bound counts: a
  // row bound of 100 gives 512, one of 2000 stays 2000. A row that reads no argument keeps its
  // 100.
  return readsNoArgument(*row) ? *own : std::max(*own, kControlRefusalBytes);
}

bool ControlDispatch::Door::answerOwed(std::string_view address) const {
  if (component == nullptr) return false;
  const ControlCommandFacts* row = rowOf(address);
  return row != nullptr && controlAnswersItsSender(*row);
}

void ControlDispatch::Door::pass(const DrainCallCtx& call, const uint8_t* message, uint32_t length) const {
  if (component == nullptr) return;
  if (rows.empty() && sourced.empty()) {
    (void)component->handleOsc(call, message, length);
    return;
  }
  const std::span<const uint8_t> bytes(message, length);
  const std::string_view address = addressOf(message, length);
  // The component may answer in its own words first; only when it returns false does the door send
  // its "/fail".
  const auto refuse = [&](ControlRefusal::Kind kind, const ControlCommandFacts* row, std::string reason) {
    const ControlRefusal refusal{kind, row, bytes, address, std::move(reason)};
    if (!component->refuse(call, refusal)) sendFail(egress, call.sourceId, address, refusal.reason);
  };
  const ControlCommandFacts* row = rowOf(address);
  std::optional<ControlMessage> read = readControlMessage(bytes);
  // Bytes that are not exactly one message count as unreadable from here on. A message that
  // already carries a refusal keeps its reading, so that it is answered below and not dropped in
  // silence.
  if (read && read->refusal.empty() && !osc_codec::osc_is_exact_message(bytes)) read.reset();
  if (!read) {
    // Not a message its command could read: only a subscription, which
    // reads its id where it can, still runs.
    if (row && row->arguments.idOnly) (void)component->handleOsc(call, message, length);
    return;
  }
  if (row == nullptr) {
    // The address is tested by itself because the refusal that was read may concern an argument.
    // In that case the answer is still "no such command".
    if (!osc_codec::utf8_is_valid(address))
      refuse(ControlRefusal::Kind::AddressNotUtf8, nullptr, std::move(read->refusal));
    else
      refuse(ControlRefusal::Kind::NoSuchCommand, nullptr, "no such command");
    return;
  }
  if (!readsNoArgument(*row)) {
    if (!read->refusal.empty()) {
      refuse(ControlRefusal::Kind::NotUtf8, row, std::move(read->refusal));
      return;
    }
    // An empty result means that no text is too long; otherwise it is the reason to send.
    if (std::string past = textPastBound(read->message.args, row->arguments.longestText); !past.empty()) {
      refuse(ControlRefusal::Kind::TextPastBound, row, std::move(past));
      return;
    }
  }
  (void)component->handleOsc(call, message, length);
}

// A missing call is replaced by an empty one, as pass needs a reference. The component's own
// result does not come through: the answer is true in every case.
bool ControlDispatch::passDoor(void* door, const RouteCallCtx* call, const uint8_t* message, uint32_t length) {
  static const DrainCallCtx kNoCall{};
  if (door) static_cast<const Door*>(door)->pass(call ? *call : kNoCall, message, length);
  return true;
}

// The table keeps the address of each door, so this object must stay where it is once the routes
// are registered.
void ControlDispatch::registerRoutes(const ControlComponents& c, OscEgress* egress) {
  const std::pair<std::string_view, ControlComponent*> routes[] = {
      {"/clock/", c.clock}, {"/orvane/", c.orvane}, {"/midi/", c.midi}, {"/gamepad/", c.gamepad}, {"/osc/", c.osc},
  };
  // A prefix added to the list without a matching door, or the reverse, stops the build.
  static_assert(std::size(routes) == std::tuple_size_v<decltype(mDoors)>);
  for (size_t i = 0; i < mDoors.size(); ++i) {
    Door& door = mDoors[i];
    door.prefix = routes[i].first;
    door.component = routes[i].second;
    door.egress = egress;
    door.rows = door.component ? door.component->commandRows() : std::vector<ControlCommandFacts>{};
    door.sourced = door.component ? door.component->sourcedCommandRows() : std::vector<ControlCommandFacts>{};
    // The clock's door is the default route: it takes "/clock/" and any
    // address no other prefix begins.
    if (i == 0) {
      mTable.setDefault(passDoor, &door);
    } else {
      mTable.add(std::string(door.prefix).c_str(), passDoor, &door);
    }
  }
}

uint32_t ControlDispatch::answerBytes(void* dispatch, const uint8_t* message, uint32_t length) {
  const auto* self = static_cast<const ControlDispatch*>(dispatch);
  RouteTarget target;
  if (!self || !message || length < 4 || !self->mTable.lookup(message, length, &target) || !target.handler ||
      !target.context)
    return 0;
  // Only passDoor is registered with a Door as its context, so the cast below depends on this
  // test.
  if (target.handler != &passDoor) return kNotifyPayloadMax;
  return static_cast<const Door*>(target.context)->answerBytes(addressOf(message, length));
}

const ControlDispatch::Door* ControlDispatch::doorOf(const uint8_t* message, uint32_t length) const {
  RouteTarget target;
  if (!message || length < 4 || !mTable.lookup(message, length, &target) || target.handler != &passDoor ||
      !target.context)
    return nullptr;
  return static_cast<const Door*>(target.context);
}

bool ControlDispatch::answerOwed(void* dispatch, const uint8_t* message, uint32_t length) {
  const auto* self = static_cast<const ControlDispatch*>(dispatch);
  const Door* door = self ? self->doorOf(message, length) : nullptr;
  return door != nullptr && door->answerOwed(addressOf(message, length));
}

void ControlDispatch::dispatchNrtMessage(uint32_t sourceId, const uint8_t* message, uint32_t length) {
  mCurrent[0] = '\0';
  if (message && length > 0 && message[0] == '/') {
    // Leaves one byte for the terminator: of an 80-byte address the first 63 bytes are kept and
    // the zero goes to index 63.
    const uint32_t limit = length < kAddressBytes - 1 ? length : kAddressBytes - 1;
    uint32_t n = 0;
    while (n < limit && message[n] != 0) ++n;
    std::memcpy(mCurrent, message, n);
    mCurrent[n] = '\0';
  }
  RouteTarget target;
  if (message && length >= 4 && mTable.lookup(message, length, &target) && target.handler) {
    const DrainCallCtx call{sourceId, NtpTime{}, NtpTime{}};
    target.handler(target.context, &call, message, length);
  }
  // The handler has returned by now, so the address was set for the whole of its run.
  mCurrent[0] = '\0';
}

}  // namespace orvane
