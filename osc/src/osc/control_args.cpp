/*
 * Hands a command its arguments through a cursor that only moves forward, so a handler must call
 * the readers in the order the arguments are sent. Most readers go through next(), which decides
 * by the rule whether an argument is consumed; the conversion after it may still give none. The
 * free functions work without the cursor: they turn raw bytes into a message with or without a
 * refusal, bound text lengths and find a request id.
 */
#include "osc/src/osc/control_args.h"

#include <cmath>
#include <string>
#include <utility>

#include "osc/src/osc/arg_coercion.h"
#include "platform/float_to_int.h"

namespace orvane {

using osc_codec::OscKind;

namespace {

// EachInTurn's number: 'i', 'h' (its low 32 bits) or 'f' (cut toward zero).
std::optional<int32_t> inTurnInt32(const osc_codec::OscArg& arg) {
  switch (arg.kind()) {
    case OscKind::Int32: return arg.asInt32();
    case OscKind::Int64: return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(arg.asInt64())));
    case OscKind::Float32: return truncToInt32(arg.asFloat32());
    // A 'd' gives none here although next() has already moved past it, so the following field
    // reads the argument after it.
    default: return std::nullopt;
  }
}

// EachInTurn's flag: T/F, an 'i' or an 'f' (not 0 is on).
std::optional<bool> inTurnFlag(const osc_codec::OscArg& arg) {
  switch (arg.kind()) {
    case OscKind::Bool: return arg.asBool();
    case OscKind::Int32: return arg.asInt32() != 0;
    case OscKind::Float32: return arg.asFloat32() != 0.0f;
    default: return std::nullopt;
  }
}

}  // namespace

const osc_codec::OscArg* ControlArgs::next(OscKind kind) {
  if (mNext >= mArgs.size()) return nullptr;
  // A text field under EachInTurn is as strict as under OwnTypeOnly: an 'S' or a number stays in
  // place for the next reader.
  const bool ownTypeOnly = mRule == ArgRule::OwnTypeOnly || (mRule == ArgRule::EachInTurn && kind == OscKind::String);
  if (ownTypeOnly && mArgs[mNext].kind() != kind) return nullptr;
  return &mArgs[mNext++];
}

std::optional<std::string> ControlArgs::text() {
  const osc_codec::OscArg* arg = next(OscKind::String);
  if (arg == nullptr) return std::nullopt;
  return osc_codec::arg_text(*arg);
}

std::optional<float> ControlArgs::float32() {
  const osc_codec::OscArg* arg = next(OscKind::Float32);
  if (arg == nullptr) return std::nullopt;
  return osc_codec::arg_float32(*arg);
}

std::optional<int32_t> ControlArgs::int32() {
  const osc_codec::OscArg* arg = next(OscKind::Int32);
  if (arg == nullptr) return std::nullopt;
  // The two conversions part on 'd', which only arg_int32 takes, and on a float out of range: 3e9
  // saturates to 2147483647 there but gives INT32_MIN in inTurnInt32.
  return mRule == ArgRule::EachInTurn ? inTurnInt32(*arg) : osc_codec::arg_int32(*arg);
}

std::optional<double> ControlArgs::number() {
  if (mNext >= mArgs.size()) return std::nullopt;
  const osc_codec::OscArg& arg = mArgs[mNext];
  std::optional<double> value;
  switch (arg.kind()) {
    case OscKind::Int32: value = arg.asInt32(); break;
    case OscKind::Float32: value = arg.asFloat32(); break;
    case OscKind::Int64: value = static_cast<double>(arg.asInt64()); break;
    case OscKind::Float64: value = arg.asFloat64(); break;
    default: break;
  }
  // Another kind stays unread by OwnTypeOnly and is read by the others, as
  // next() does.
  if (value || mRule != ArgRule::OwnTypeOnly) ++mNext;
  return value;
}

std::optional<int64_t> ControlArgs::int64() {
  const osc_codec::OscArg* arg = next(OscKind::Int64);
  // The kind is checked again because next() hands over any kind under AnyNumber and EachInTurn;
  // such an argument is consumed though the result is none.
  if (arg == nullptr || arg->kind() != OscKind::Int64) return std::nullopt;
  return arg->asInt64();
}

std::optional<bool> ControlArgs::flag() {
  if (mRule == ArgRule::EachInTurn) {
    const osc_codec::OscArg* arg = next(OscKind::Bool);
    return arg == nullptr ? std::nullopt : inTurnFlag(*arg);
  }
  // Under OwnTypeOnly float32() takes just an 'f', so a T or F stays unread and gives none.
  const std::optional<float> value = float32();
  if (!value || std::isnan(*value)) return std::nullopt;
  return *value != 0.0f;
}

const std::vector<uint8_t>* ControlArgs::blob() {
  if (!nextIs(OscKind::Blob)) return nullptr;
  // Points into the caller's arguments, not a copy, so it lasts only as long as they do.
  return &mArgs[mNext++].asBlob();
}

std::string textPastBound(std::span<const osc_codec::OscArg> args, uint32_t longestText) {
  if (longestText == 0) return {};
  for (size_t i = 0; i < args.size(); ++i) {
    const OscKind kind = args[i].kind();
    if ((kind == OscKind::String || kind == OscKind::Symbol) && args[i].asText().size() > longestText)
      return "argument " + std::to_string(i + 1) + " is longer than " + std::to_string(longestText) + " bytes";
  }
  return {};
}

std::string textNotUtf8(size_t argument) { return "argument " + std::to_string(argument + 1) + " is not UTF-8"; }

std::optional<ControlMessage> readControlMessage(std::span<const uint8_t> bytes) {
  if (std::optional<osc_codec::DecodedOscMessage> message = osc_codec::osc_decode_message(bytes))
    return ControlMessage{std::move(*message), {}};
  // Tried once the strict decode has failed. This pass still needs a UTF-8 address, so a message
  // with both faults falls through and is refused for its address.
  if (std::optional<osc_codec::OscTextNotUtf8> fault = osc_codec::osc_find_text_not_utf8(bytes))
    return ControlMessage{{std::move(fault->message.address), {}}, textNotUtf8(fault->argument)};
  if (std::optional<osc_codec::DecodedOscMessage> named = osc_codec::osc_find_address_not_utf8(bytes))
    return ControlMessage{{std::move(named->address), {}}, std::string(kAddressNotUtf8)};
  return std::nullopt;
}

std::optional<int32_t> lastInt32Argument(std::span<const osc_codec::OscArg> args) {
  // Emptiness is tested first, since back() on an empty span is undefined.
  if (args.empty() || args.back().kind() != OscKind::Int32) return std::nullopt;
  return args.back().asInt32();
}

}  // namespace orvane
