/*
 * Turns the known pairs into labels and picks one by loose words. fuzzyMatchDevice runs the word
 * match over the labels of the given driver first, and widens to every label when that gives
 * nothing. The matching functions report no match as an empty string, and that is what starts the
 * second pass.
 */
#include "engine/host/devices/device_matching.h"

#include "engine/host/devices/device_text.h"

namespace orvane {

std::vector<std::string> formatDriverDeviceLabels(const DevicePairs& pairs, bool onlyDriver,
                                                  const std::string& driver) {
  std::vector<std::string> labels;
  for (const auto& p : pairs)
    if (!onlyDriver || p.driver == driver) labels.push_back(p.driver + kLabelSeparator + p.device);
  return labels;
}

std::string matchDeviceWords(const std::string& query, const std::vector<std::string>& candidates) {
  if (query.empty()) return {};
  const std::vector<std::string> words = splitWords(foldAsciiLower(query));
  if (words.empty()) return {};

  const std::string* best = nullptr;
  for (const auto& candidate : candidates) {
    const std::string folded = foldAsciiLower(candidate);
    bool all = true;
    for (const auto& w : words)
      if (folded.find(w) == std::string::npos) {
        all = false;
        break;
      }
    // Only a strictly shorter candidate replaces best: for "usb", "ALSA : USB" (10 characters)
    // beats "ALSA : USB Audio" (16).
    if (all && (!best || candidate.size() < best->size())) best = &candidate;
  }
  return best ? *best : std::string{};
}

std::string fuzzyMatchDevice(const std::string& words, const std::string& driver, const DevicePairs& pairs) {
  if (words.empty()) return {};
  if (!driver.empty()) {
    std::string hit = matchDeviceWords(words, formatDriverDeviceLabels(pairs, true, driver));
    if (!hit.empty()) return hit;
  }
  return matchDeviceWords(words, formatDriverDeviceLabels(pairs, false, {}));
}

}  // namespace orvane
