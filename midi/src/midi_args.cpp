#include "midi/src/midi_args.h"

#include "osc/src/osc/arg_coercion.h"

namespace orvane::midi {

std::optional<std::string> first_arg_string(Args args) {
  if (args.empty()) return std::nullopt;
  return osc_codec::arg_text(args[0]);
}

std::optional<int32_t> arg_int(Args args, size_t index) {
  if (index >= args.size()) return std::nullopt;
  return osc_codec::arg_int32(args[index]);
}

std::optional<int32_t> arg_channel(Args args) {
  const std::optional<int32_t> channel = arg_int(args, 1);
  if (channel && *channel == -1) return 0;
  return channel;
}

std::vector<uint8_t> bytes_from_blob(const osc_codec::OscArg& arg) { return arg.asBlob(); }

std::vector<uint8_t> bytes_from_int_args(Args args) {
  std::vector<uint8_t> bytes;
  for (size_t i = 1; i < args.size(); ++i)
    if (const auto v = arg_int(args, i)) bytes.push_back(static_cast<uint8_t>(*v));
  return bytes;
}

}  // namespace orvane::midi
