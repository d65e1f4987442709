/*
 * Keeps an ordered, mutex-guarded list of named controllers with an enabled flag each, plus the
 * flag that new entries start with, so that a choice made for "*" also governs controllers that
 * connect later.
 */
#include "gamepad/src/state/device_list.h"

#include <algorithm>

namespace orvane::gamepad {

void GamepadDeviceList::append(std::string name) {
  std::lock_guard<std::mutex> lock(mMutex);
  // A name already present is not looked for, so keeping names unique is up to the caller.
  mEntries.push_back({std::move(name), mEnableNew});
}

void GamepadDeviceList::remove(std::string_view name) {
  std::lock_guard<std::mutex> lock(mMutex);
  std::erase_if(mEntries, [name](const GamepadDeviceEntry& e) { return e.name == name; });
}

bool GamepadDeviceList::isEnabled(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return std::any_of(mEntries.begin(), mEntries.end(),
                     [name](const GamepadDeviceEntry& e) { return e.name == name && e.enabled; });
}

bool GamepadDeviceList::setEnabled(std::string_view device, bool enabled) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (device == "*") {
    // The default for new controllers counts too: on an empty list, turning "*" off answers true
    // the first time and false when repeated.
    bool changed = mEnableNew != enabled;
    mEnableNew = enabled;
    for (GamepadDeviceEntry& e : mEntries) {
      changed = changed || e.enabled != enabled;
      e.enabled = enabled;
    }
    return changed;
  }
  for (GamepadDeviceEntry& e : mEntries) {
    if (e.name != device) continue;
    const bool changed = e.enabled != enabled;
    e.enabled = enabled;
    return changed;
  }
  return false;
}

bool GamepadDeviceList::enableNew() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mEnableNew;
}

std::vector<GamepadDeviceEntry> copy_device_list(const GamepadDeviceList& list) {
  // The copy is made before the lock is released, so the caller can walk it while entries come and
  // go.
  std::lock_guard<std::mutex> lock(list.mMutex);
  return list.mEntries;
}

}  // namespace orvane::gamepad
