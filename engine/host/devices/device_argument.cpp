/*
 * Sorts one or two command-line values into output and input words; the second value is tested
 * first, so when it is usable, a reserved word in the first is simply the input.
 */
#include "engine/host/devices/device_argument.h"

#include "engine/host/devices/device_vocabulary.h"

namespace orvane {

DeviceArgument parseDeviceArgument(const std::string& first, const std::optional<std::string>& second) {
  DeviceArgument a;
  if (second && !second->empty() && (*second)[0] != '-') {
    a.output = *second;
    a.input = first;
    a.twoValues = true;
  } else if (first == kNoInputDevice) {
    a.input = first;
  } else if (first == kSystemDevice) {
    a.output = first;
  } else {
    a.output = first;
    a.input = first;
  }
  return a;
}

}  // namespace orvane
