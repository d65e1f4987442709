// The engine's table of buffers that host-side components know by number,
// with the listeners that want to hear of a device switch.
//
// Nothing in the engine adds records today; a buffer freed on the server
// loses its record when the notice "/orvane/buffer/freed" passes the egress
// filter (gateway thread), and a device switch tells every listener (worker
// thread). Both run under the registry's mutex, never on the audio thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace orvane {

struct BufferRecord {
  int32_t bufferNumber = 0;
  std::string text;
  int32_t values[4] = {0, 0, 0, 0};
};

struct BufferListener {
  std::string name;
  std::function<void()> onDeviceSwitch;  // called by notifyDeviceSwitch
  std::function<void()> onOther;         // kept for its owner; the engine never calls it
};

class BufferRegistry {
 public:
  BufferRegistry() = default;
  BufferRegistry(const BufferRegistry&) = delete;
  BufferRegistry& operator=(const BufferRegistry&) = delete;

  void addRecord(BufferRecord record);
  // Removes the first record of the buffer, keeping the order of the rest;
  // false when none has the number.
  bool removeRecord(int32_t bufferNumber);
  [[nodiscard]] std::vector<BufferRecord> records() const;

  void addListener(BufferListener listener);
  // Calls the first callable of every listener, in order, under the mutex: a
  // listener must not come back into the registry.
  void notifyDeviceSwitch();

 private:
  mutable std::mutex mMutex;
  std::vector<BufferRecord> mRecords;
  std::vector<BufferListener> mListeners;
};

}  // namespace orvane
