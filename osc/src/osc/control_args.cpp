#include "osc/src/osc/control_args.h"

namespace orvane {

using osc_codec::OscKind;

std::optional<std::string> ControlArgs::text() {
  if (!nextIs(OscKind::String)) return std::nullopt;
  return mArgs[mNext++].asText();
}

std::optional<float> ControlArgs::float32() {
  if (!nextIs(OscKind::Float32)) return std::nullopt;
  return mArgs[mNext++].asFloat32();
}

std::optional<int32_t> ControlArgs::int32() {
  if (!nextIs(OscKind::Int32)) return std::nullopt;
  return mArgs[mNext++].asInt32();
}

std::optional<int32_t> lastInt32Argument(std::span<const osc_codec::OscArg> args) {
  if (args.empty() || args.back().kind() != OscKind::Int32) return std::nullopt;
  return args.back().asInt32();
}

}  // namespace orvane
