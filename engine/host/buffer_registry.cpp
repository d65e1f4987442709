/*
 * Keeps buffer records and device-switch listeners in two vectors under one mutex, which each
 * method holds for its whole body. Readers get a copy of the records, so a caller's list does not
 * follow later changes.
 */
#include "engine/host/buffer_registry.h"

#include <algorithm>

namespace orvane {

// Numbers are not checked for duplicates: two records of one number need two removeRecord calls.
void BufferRegistry::addRecord(BufferRecord record) {
  std::lock_guard<std::mutex> lock(mMutex);
  mRecords.push_back(std::move(record));
}

bool BufferRegistry::removeRecord(int32_t bufferNumber) {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = std::find_if(mRecords.begin(), mRecords.end(),
                         [bufferNumber](const BufferRecord& r) { return r.bufferNumber == bufferNumber; });
  if (it == mRecords.end()) return false;
  mRecords.erase(it);
  return true;
}

std::vector<BufferRecord> BufferRegistry::records() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRecords;
}

void BufferRegistry::addListener(BufferListener listener) {
  std::lock_guard<std::mutex> lock(mMutex);
  mListeners.push_back(std::move(listener));
}

void BufferRegistry::notifyDeviceSwitch() {
  std::lock_guard<std::mutex> lock(mMutex);
  // A listener may leave its callable empty; calling an empty std::function would throw.
  for (const BufferListener& l : mListeners)
    if (l.onDeviceSwitch) l.onDeviceSwitch();
}

}  // namespace orvane
