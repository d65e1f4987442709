/*
 * Matches device names although a system may list a device under its name plus a number, as in
 * "Mic (2)". The suffix test underlies the rest: lookups try the exact name first and a suffixed
 * one second, over plain name lists or driver and device pairs. On top of these sit the checks of
 * requested names and the decision to go back to a preferred device that has reappeared.
 */
#include "engine/host/devices/device_lookup.h"

#include <algorithm>

namespace orvane {

bool hasNumericSuffix(const std::string& name, const std::string& base) {
  // base, blank, "(", at least one digit, ")".
  if (name.size() < base.size() + 4) return false;
  if (name.compare(0, base.size(), base) != 0) return false;
  if (name[base.size()] != ' ' || name[base.size() + 1] != '(' || name.back() != ')') return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(base.size()) + 2, name.end() - 1,
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Works in both directions, but "Mic (2)" and "Mic (3)" are not equivalent to each other, though
// each is to "Mic".
bool namesEquivalent(const std::string& a, const std::string& b) {
  return a == b || hasNumericSuffix(a, b) || hasNumericSuffix(b, a);
}

bool anyNameEquivalent(const std::vector<std::string>& list, const std::string& name) {
  if (name.empty()) return false;
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return namesEquivalent(e, name); });
}

// One direction only: asking for "Mic" accepts a listed "Mic (2)", but asking for "Mic (2)" does
// not accept a listed "Mic".
bool listHasNameOrSuffixed(const std::string& name, const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& e) { return e == name || hasNumericSuffix(e, name); });
}

// The exact pass must finish before the suffix pass starts, or "Mic (2)" listed ahead of "Mic"
// would win. An unlisted name comes back unchanged, so the result alone does not prove that it is
// listed.
std::string canonicalDeviceName(const std::string& name, const std::vector<std::string>& list) {
  if (name.empty()) return name;
  for (const auto& e : list)
    if (e == name) return e;
  for (const auto& e : list)
    if (hasNumericSuffix(e, name)) return e;
  return name;
}

int indexOfDeviceName(const std::string& name, const std::vector<std::string>& list) {
  if (name.empty()) return -1;
  const std::string listed = canonicalDeviceName(name, list);
  // Searching again for the canonical name tells a listed name from one handed back unchanged,
  // which gives -1.
  const auto it = std::find(list.begin(), list.end(), listed);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

std::string canonicalDeviceNameOrEmpty(const std::string& name, const std::vector<std::string>& list) {
  const int i = indexOfDeviceName(name, list);
  return i < 0 ? std::string{} : list[static_cast<size_t>(i)];
}

namespace {

// A null driver searches every pair. The exact pass covers all pairs in scope before suffixes are
// tried, so an exact name under a later driver beats a suffixed one under an earlier driver.
DeviceMatch findAmong(const std::string& name, const DevicePairs& pairs, const std::string* driver) {
  DeviceMatch m;
  if (name.empty()) return m;
  auto inScope = [&](const DevicePair& p) { return !driver || p.driver == *driver; };
  const DevicePair* hit = nullptr;
  for (const auto& p : pairs)
    if (inScope(p) && p.device == name) {
      hit = &p;
      break;
    }
  if (!hit)
    for (const auto& p : pairs)
      if (inScope(p) && hasNumericSuffix(p.device, name)) {
        hit = &p;
        break;
      }
  if (hit) m = {hit->driver, hit->device, true};
  return m;
}

}  // namespace

DeviceMatch findDevice(const std::string& name, const DevicePairs& pairs) { return findAmong(name, pairs, nullptr); }

// An empty driver means any driver, the same rule devicesOfDriver follows.
DeviceMatch findDeviceForDriver(const std::string& driver, const std::string& name, const DevicePairs& pairs) {
  return findAmong(name, pairs, driver.empty() ? nullptr : &driver);
}

std::vector<std::string> devicesOfDriver(const DevicePairs& pairs, const std::string& driver) {
  std::vector<std::string> names;
  for (const auto& p : pairs)
    if (driver.empty() || p.driver == driver) names.push_back(p.device);
  return names;
}

// An empty name and the two reserved words pass without a lookup, as they name no particular
// device.
bool isUsableDeviceName(const DevicePairs& pairs, const std::string& driver, const std::string& name) {
  if (name.empty() || name == kSystemDevice || name == kNoInputDevice) return true;
  return findDeviceForDriver(driver, name, pairs).found;
}

// Returns an empty string when both names are acceptable. The output is checked first, so only its
// message is returned when both are unknown.
std::string validateDeviceNames(const std::string& output, const std::string& input,
                                const std::vector<std::string>& names) {
  if (!output.empty() && output != kSystemDevice && !listHasNameOrSuffixed(output, names))
    return "unknown output device: '" + output + "'";
  if (!input.empty() && input != kNoInputDevice && !listHasNameOrSuffixed(input, names))
    return "unknown input device: '" + input + "'";
  return {};
}

PreferredDeviceReturn preferredDeviceReturn(const std::string& preferredOutput, const std::string& preferredInput,
                                            const std::string& currentOutput, int activeInputCount,
                                            const std::vector<std::string>& names) {
  PreferredDeviceReturn r;
  if (!preferredOutput.empty() && !namesEquivalent(currentOutput, preferredOutput) &&
      anyNameEquivalent(names, preferredOutput)) {
    r.switchOutput = true;
    r.output = preferredOutput;
    if (anyNameEquivalent(names, preferredInput)) r.input = preferredInput;
    return r;
  }
  // Reached only when the output needs no switch or cannot return. An input that already has
  // active channels is left alone, even if it is not the preferred one.
  if (!preferredInput.empty() && anyNameEquivalent(names, preferredInput) && activeInputCount == 0) {
    r.enableInput = true;
    r.input = preferredInput;
  }
  return r;
}

}  // namespace orvane
