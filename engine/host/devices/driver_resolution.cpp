/*
 * Picks one listed driver in two passes, exact then case-folded, and applies the ASIO rule to the
 * pick. The ways out share one result object: untouched for an empty request, a message alone for
 * a refusal, a driver alone for a success.
 */
#include "engine/host/devices/driver_resolution.h"

#include "engine/host/devices/device_text.h"
#include "engine/host/devices/device_vocabulary.h"

namespace orvane {

DriverResolution resolveDriverName(const std::string& requested, const std::vector<std::string>& available,
                                   bool deviceGiven) {
  DriverResolution r;
  if (requested.empty()) return r;

  std::string chosen;
  for (const auto& name : available)
    if (name == requested) {
      chosen = name;
      break;
    }
  if (chosen.empty()) {
    // Only an unambiguous case-insensitive match counts.
    const std::string folded = foldAsciiLower(requested);
    int matches = 0;
    for (const auto& name : available)
      if (foldAsciiLower(name) == folded && matches++ == 0) chosen = name;
    // With "Alsa" requested and both "ALSA" and "alsa" listed, chosen holds "ALSA" but matches is
    // 2, so the choice is dropped.
    if (matches != 1) chosen.clear();
  }

  if (chosen.empty()) {
    r.message = "requested audio driver '" + requested +
                "' is not available — keeping the platform default. Available drivers:";
    for (const auto& name : available) r.message += " [" + name + "]";
    return r;
  }
  if (chosen == kAsioDriver && !deviceGiven) {
    r.message =
        "requested audio driver 'ASIO' has no default device and probing one can hang — keeping the "
        "platform default until a device is specified";
    return r;
  }
  r.driver = chosen;
  return r;
}

}  // namespace orvane
