#include "midi/src/midi_args.h"

#include "platform/float_to_int.h"

namespace orvane::midi {

using osc::OscKind;

std::optional<std::string> first_arg_string(Args args) {
  if (args.empty()) return std::nullopt;
  if (args[0].kind() != OscKind::String && args[0].kind() != OscKind::Symbol) return std::nullopt;
  return args[0].asText();
}

std::optional<int32_t> arg_int(Args args, size_t index) {
  if (index >= args.size()) return std::nullopt;
  const osc::OscArg& a = args[index];
  switch (a.kind()) {
    case OscKind::Int32: return a.asInt32();
    case OscKind::Float32: return saturatingTruncToInt32(static_cast<double>(a.asFloat32()));
    case OscKind::Float64: return saturatingTruncToInt32(a.asFloat64());
    case OscKind::Int64: return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a.asInt64())));
    default: return std::nullopt;
  }
}

std::optional<int32_t> arg_channel(Args args) {
  const std::optional<int32_t> channel = arg_int(args, 1);
  if (channel && *channel == -1) return 0;
  return channel;
}

std::vector<uint8_t> bytes_from_blob(const osc::OscArg& arg) { return arg.asBlob(); }

std::vector<uint8_t> bytes_from_int_args(Args args) {
  std::vector<uint8_t> bytes;
  for (size_t i = 1; i < args.size(); ++i)
    if (const auto v = arg_int(args, i)) bytes.push_back(static_cast<uint8_t>(*v));
  return bytes;
}

}  // namespace orvane::midi
