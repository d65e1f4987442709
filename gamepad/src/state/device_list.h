// The list of connected controllers that clients see, shared between the
// gamepad worker (which appends and removes entries) and the threads that
// run commands (which flip the enabled flags and read the list).
//
// Every operation takes the list's own mutex for its duration only and calls
// nothing else while holding it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::gamepad {

struct GamepadDeviceEntry {
  std::string name;  // unique within the list
  bool enabled = true;

  bool operator==(const GamepadDeviceEntry&) const = default;
};

class GamepadDeviceList {
 public:
  // Appends an entry with the flag given to new controllers.
  void append(std::string name);
  // Removes every entry of that name; the others keep their order.
  void remove(std::string_view name);
  // Whether an entry of that name exists and is enabled.
  [[nodiscard]] bool isEnabled(std::string_view name) const;
  // "*": the flag of every entry and of controllers registered later;
  // otherwise the first entry of that exact name, and nothing when there is
  // none. Answers whether any flag changed.
  bool setEnabled(std::string_view device, bool enabled);
  [[nodiscard]] bool enableNew() const;

  friend std::vector<GamepadDeviceEntry> copy_device_list(const GamepadDeviceList& list);

 private:
  mutable std::mutex mMutex;
  std::vector<GamepadDeviceEntry> mEntries;
  bool mEnableNew = true;
};

// The entries, in list order.
std::vector<GamepadDeviceEntry> copy_device_list(const GamepadDeviceList& list);

}  // namespace orvane::gamepad
