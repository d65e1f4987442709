#include "osc-net/src/stream/connection_table.h"

#include <cstdio>
#include <limits>

#include "osc-net/src/stream/frame_writer.h"
#include "osc-net/src/stream/stream_frame.h"
#include "platform/host_log.h"

namespace orvane::osc_net {

size_t ConnectionTable::size() const {
  std::lock_guard lock(mMutex);
  return mConnections.size();
}

void ConnectionTable::insert(uint32_t id, std::shared_ptr<StreamConnection> connection) {
  std::lock_guard lock(mMutex);
  mConnections[id] = std::move(connection);
}

std::shared_ptr<StreamConnection> ConnectionTable::find(uint32_t id) const {
  std::lock_guard lock(mMutex);
  const auto it = mConnections.find(id);
  return it == mConnections.end() ? nullptr : it->second;
}

bool ConnectionTable::drop(uint32_t id) {
  std::shared_ptr<StreamConnection> connection;
  {
    std::lock_guard lock(mMutex);
    const auto it = mConnections.find(id);
    if (it == mConnections.end()) return false;
    connection = std::move(it->second);
    mConnections.erase(it);
  }
  connection->dropped.store(true);
  connection->writer->shutdown();
  return true;
}

void ConnectionTable::shutdownAll() {
  std::lock_guard lock(mMutex);
  for (auto& [id, connection] : mConnections) connection->writer->shutdown();
}

bool ConnectionTable::send(uint32_t id, std::span<const uint8_t> bytes) {
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return false;
  const auto connection = find(id);
  if (!connection) return false;
  const std::vector<uint8_t> frame = encode_stream_frame(bytes);
  std::optional<platform::IoError> error;
  {
    std::lock_guard lock(connection->writeMutex);
    // A sender that waited behind the write that failed finds the
    // connection gone; it neither writes nor reports the drop again.
    if (connection->dropped.load()) return false;
    error = write_frame(*connection->writer, frame, mPolicy.sendBudget);
  }
  if (!error) return true;
  if (!stopping() && !connection->dropped.load()) logDrop(id, "reply write failed: " + error->text);
  drop(id);
  return false;
}

void ConnectionTable::logDrop(uint32_t id, const std::string& reason) const {
  const std::string line =
      std::string("[osc] ") + mPolicy.logName + " conn " + std::to_string(id) + " dropped \u2014 " + reason + "\n";
  platform::hostLogText(line);
}

}  // namespace orvane::osc_net
