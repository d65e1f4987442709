// Loose matching of "-H" words against "Driver : Device" labels.
#pragma once

#include <string>
#include <vector>

#include "engine/host/devices/device_vocabulary.h"

namespace orvane {

// "Driver : Device" for each pair, in order; with onlyDriver, only the pairs
// whose driver equals driver exactly.
[[nodiscard]] std::vector<std::string> formatDriverDeviceLabels(const DevicePairs& pairs, bool onlyDriver,
                                                                const std::string& driver);

// The candidate that contains every word of the query (ASCII case folded,
// words split at white space; order and word boundaries play no part). The
// shortest such candidate wins, the earliest among equally short ones; it is
// returned as listed. Empty when the query has no words or nothing matches.
[[nodiscard]] std::string matchDeviceWords(const std::string& query, const std::vector<std::string>& candidates);

// The label the words select: first among the labels of the given driver
// (when driver is not empty), then among every label. Empty when none.
[[nodiscard]] std::string fuzzyMatchDevice(const std::string& words, const std::string& driver,
                                           const DevicePairs& pairs);

}  // namespace orvane
