#include "osc/src/osc/control_args.h"

#include <cmath>

#include "osc/src/osc/arg_coercion.h"

namespace orvane {

using osc_codec::OscKind;

const osc_codec::OscArg* ControlArgs::next(OscKind kind) {
  if (mNext >= mArgs.size()) return nullptr;
  if (mRule == ArgRule::OwnTypeOnly && mArgs[mNext].kind() != kind) return nullptr;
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
  return osc_codec::arg_int32(*arg);
}

std::optional<int64_t> ControlArgs::int64() {
  const osc_codec::OscArg* arg = next(OscKind::Int64);
  if (arg == nullptr || arg->kind() != OscKind::Int64) return std::nullopt;
  return arg->asInt64();
}

std::optional<bool> ControlArgs::flag() {
  const std::optional<float> value = float32();
  if (!value || std::isnan(*value)) return std::nullopt;
  return *value != 0.0f;
}

std::optional<int32_t> lastInt32Argument(std::span<const osc_codec::OscArg> args) {
  if (args.empty() || args.back().kind() != OscKind::Int32) return std::nullopt;
  return args.back().asInt32();
}

}  // namespace orvane
