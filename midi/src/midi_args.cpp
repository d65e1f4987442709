/*
 * Reads a channel or raw bytes once the caller has taken the port name.
 */
#include "midi/src/midi_args.h"

namespace orvane::midi {

std::optional<int32_t> read_channel(ControlArgs& args) {
  const std::optional<int32_t> channel = args.int32();
  // sendMessage repeats a channel 0 message on channels 1 to 16.
  if (channel && *channel == -1) return 0;
  return channel;
}

std::vector<uint8_t> read_bytes(ControlArgs& args) {
  if (const std::vector<uint8_t>* blob = args.blob()) return *blob;
  std::vector<uint8_t> bytes;
  // Ends only because int32() also moves past what it cannot convert.
  while (!args.atEnd())
    if (const auto v = args.int32()) bytes.push_back(static_cast<uint8_t>(*v));
  return bytes;
}

}  // namespace orvane::midi
