// Builds one OSC 1.0 message from an address and OscArg values.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "osc/src/osc/osc_arg.h"

namespace orvane::osc_codec {

// The whole message: the address (copied as given, not checked), the type-tag
// text and the arguments' data, each padded to 4 bytes. Cannot fail; running
// out of memory ends the process. A blob longer than 2^31 - 1 bytes is cut to
// that length, the largest its size word can state.
std::vector<uint8_t> osc_encode_message(std::string_view address, std::span<const OscArg> args);

// The pieces the message is made of, for callers that assemble their own.
// write_type_tag appends an argument's type-tag characters (an array's
// brackets and its elements' characters); write_arg_data appends its data.
void write_type_tag(std::vector<uint8_t>& tags, const OscArg& arg);
void write_arg_data(std::vector<uint8_t>& out, const OscArg& arg);

}  // namespace orvane::osc_codec
