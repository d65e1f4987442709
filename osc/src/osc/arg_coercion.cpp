/*
 * Converts by switching on the argument's kind, so each reader is called only where it holds the
 * payload; the two float kinds share one saturating conversion to int32.
 */
#include "osc/src/osc/arg_coercion.h"

#include "platform/float_to_int.h"

namespace orvane::osc_codec {

std::optional<std::string> arg_text(const OscArg& arg) {
  if (arg.kind() == OscKind::String || arg.kind() == OscKind::Symbol) return arg.asText();
  return std::nullopt;
}

std::optional<int32_t> arg_int32(const OscArg& arg) {
  switch (arg.kind()) {
    case OscKind::Int32: return arg.asInt32();
    case OscKind::Float32: return saturatingTruncToInt32(static_cast<double>(arg.asFloat32()));
    case OscKind::Float64: return saturatingTruncToInt32(arg.asFloat64());
    // Wraps where the float cases saturate: 4294967301 (2^32 + 5) gives 5, not INT32_MAX.
    case OscKind::Int64: return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(arg.asInt64())));
    default: return std::nullopt;
  }
}

std::optional<float> arg_float32(const OscArg& arg) {
  switch (arg.kind()) {
    // A float32 holds 24 significant bits, so 16777217 gives 16777216.
    case OscKind::Int32: return static_cast<float>(static_cast<double>(arg.asInt32()));
    case OscKind::Float32: return arg.asFloat32();
    case OscKind::Int64: return static_cast<float>(static_cast<double>(arg.asInt64()));
    case OscKind::Float64: return static_cast<float>(arg.asFloat64());
    default: return std::nullopt;
  }
}

}  // namespace orvane::osc_codec
