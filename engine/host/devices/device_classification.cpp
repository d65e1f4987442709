/*
 * Pure functions over listings, with no shared state or locks. classifyDevices splits a listing by
 * direction and reduces each half to one entry per name, while the others tag a driver group's
 * names, combine buffer sizes and turn a listing into a comparable string.
 */
#include "engine/host/devices/device_classification.h"

#include <algorithm>
#include <set>

#include "engine/host/devices/device_vocabulary.h"

namespace orvane {

DeviceClassification classifyDevices(const std::vector<DeviceEntry>& entries, const std::string& currentInputName,
                                     const std::string& currentDriver) {
  DeviceClassification c;
  for (const auto& e : entries) {
    if (e.driver == "PipeWire" || (e.driver == "ALSA" && e.name == "PipeWire Sound Server")) c.pipeWire = true;
    if (e.numOutputs > 0) c.outputs.push_back(e);
    if (e.numInputs > 0) c.inputs.push_back(e);
  }
  // The full lists are kept beside the reduced copies, because deduping drops the other drivers'
  // entries of the same name.
  c.uniqueOutputs = c.outputs;
  dedupeDevicesPreferringDriver(c.uniqueOutputs, currentDriver);
  c.uniqueInputs = c.inputs;
  dedupeDevicesPreferringDriver(c.uniqueInputs, currentDriver);
  c.noInputs = c.uniqueInputs.empty() && !currentInputName.empty();
  return c;
}

// Two passes share one set of taken names. With driver JACK, the entries A/ALSA, B/JACK, A/JACK
// become B/JACK, A/JACK: the second pass finds both names taken.
void dedupeDevicesPreferringDriver(std::vector<DeviceEntry>& entries, const std::string& driver) {
  std::vector<DeviceEntry> kept;
  std::set<std::string> taken;
  auto take = [&](const DeviceEntry& e) {
    if (taken.insert(e.name).second) kept.push_back(e);
  };
  for (const auto& e : entries)
    if (e.driver == driver) take(e);
  for (const auto& e : entries) take(e);
  entries = std::move(kept);
}

DeviceModeTags deviceModeTags(const std::string& groupDriver, const std::vector<std::string>& names,
                              const std::string& defaultDriver, const std::string& defaultName,
                              const std::string& exclusiveName) {
  DeviceModeTags m;
  m.tags.assign(names.size(), std::string{});
  if (groupDriver == defaultDriver && !names.empty()) {
    bool followsDefault = false;
    for (size_t i = 0; i < names.size(); ++i) {
      // The default is tested first, so a name that is both default and exclusive is tagged as the
      // default.
      if (!defaultName.empty() && names[i] == defaultName) {
        m.tags[i] = "follows-default";
        followsDefault = true;
      } else if (!exclusiveName.empty() && names[i] == exclusiveName) {
        m.tags[i] = "exclusive-duplex";
      }
    }
    // Exclusive tags set above survive when no name matched the default and the synthetic entry is
    // added.
    if (followsDefault) return m;
  }
  if (groupDriver != kAsioDriver) {
    m.synthetic = true;
    m.syntheticName = defaultName;
    m.syntheticTag = "follows-default,synthetic";
  }
  return m;
}

// {64, 128, 256} with {256, 128} gives {128, 256}; {64} with {128} share nothing and give {64}.
// The result is empty only when both lists are.
std::vector<int32_t> intersectSizes(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  std::vector<int32_t> both;
  for (int32_t s : a)
    if (std::find(b.begin(), b.end(), s) != b.end()) both.push_back(s);
  return both.empty() ? a : both;
}

// Entry order counts, while driver, rates and buffer sizes do not: a change in those alone leaves
// the signature equal.
std::string deviceListSignature(const std::vector<DeviceEntry>& entries) {
  std::string s;
  for (const DeviceEntry& e : entries) {
    s += e.name;
    s += '\x1f';
    s += std::to_string(e.numOutputs);
    s += '\x1f';
    s += std::to_string(e.numInputs);
    s += '\x1f';
    s += std::to_string(e.transport);
    s += '\x1e';
  }
  return s;
}

}  // namespace orvane
