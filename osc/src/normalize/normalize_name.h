// Device and port names turned into short identifiers that can stand inside
// OSC addresses and arguments and that clients can type.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::osc_codec {

// Replaces space and # * , / : ? [ ] { } by "_" and lower-cases everything
// else, character by character (see lower_case.h). Nothing else changes: no
// trimming, no folding of repeated "_", other punctuation stays, and an empty
// name stays empty.
//
// Names come from the operating system and may not be valid UTF-8; each byte
// that does not start a valid character becomes U+FFFD, so the identifier is
// always valid UTF-8 and passes the OSC decoder's string check.
std::string normalize_name(std::string_view name);

struct NormalizedName {
  std::string name;        // the input, copied
  std::string identifier;  // unique within one normalize_names result

  bool operator==(const NormalizedName&) const = default;
};

// One entry per name, in order. A name whose identifier is already taken
// (by an earlier name or an earlier suffix) gets "_2", "_3", ... appended to
// its normalised form, the first free one.
std::vector<NormalizedName> normalize_names(std::span<const std::string> names);

}  // namespace orvane::osc_codec
