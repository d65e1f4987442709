#include "osc-net/src/stream/connection_table.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "osc-net/src/stream/frame_writer.h"
#include "osc-net/src/stream/stream_frame.h"
#include "platform/host_log.h"

namespace orvane::osc_net {

size_t ConnectionTable::size() const {
  std::lock_guard lock(mMutex);
  return mConnections.size();
}

ConnectionTable::Count ConnectionTable::count() const {
  std::lock_guard lock(mMutex);
  Count count;
  for (const auto& [id, connection] : mConnections) ++(connection->inputEnded.load() ? count.ending : count.open);
  return count;
}

std::optional<uint32_t> ConnectionTable::enter(const platform::StreamSocket& client) {
  platform::StreamSocket writerSocket = client.duplicate();
  if (!writerSocket.isOpen()) {
    mRefusedNoDescriptor.report();
    return std::nullopt;
  }
  const uint32_t id = takeId();
  insert(id, std::make_shared<StreamConnection>(std::make_unique<SocketConnWriter>(std::move(writerSocket)),
                                                client_origin(client)));
  return id;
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

bool ConnectionTable::dropped(uint32_t id) const {
  const std::lock_guard lock(mMutex);
  return mConnections.find(id) == mConnections.end();
}

size_t ConnectionTable::unsentBytes(uint32_t id) const {
  const auto connection = find(id);
  if (!connection) return 0;
  std::lock_guard lock(connection->queueMutex);
  return connection->queuedBytes;
}

namespace {

// Closes the queue (what waits in it is discarded) and ends the socket, which
// ends a wait for room on the writer thread at once.
void closeConnection(StreamConnection& connection) {
  {
    std::lock_guard lock(connection.queueMutex);
    connection.closed = true;
    connection.queue.clear();
    connection.queuedBytes = 0;
    connection.owedBytes = 0;
  }
  connection.queueChanged.notify_all();
  connection.writer->shutdown();
}

}  // namespace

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
  closeConnection(*connection);
  return true;
}

void ConnectionTable::shutdownAll() {
  std::lock_guard lock(mMutex);
  for (auto& [id, connection] : mConnections) closeConnection(*connection);
}

bool ConnectionTable::endInput(uint32_t id, bool waitsLong) {
  std::shared_ptr<StreamConnection> letGo;
  uint32_t letGoId = 0;
  std::string reason;
  {
    std::lock_guard lock(mMutex);
    const auto it = mConnections.find(id);
    if (it == mConnections.end()) return false;
    it->second->inputEnded.store(true);
    it->second->endWaitsLong = waitsLong;
    if (!waitsLong) return true;
    // Past a bound: the oldest ended connection (the lowest id) of the
    // client that passed its share, or of the client with the most of them;
    // only those that wait long count.
    std::unordered_map<std::string, std::pair<size_t, uint32_t>> byClient;  // count, oldest id
    size_t ending = 0;
    for (const auto& [otherId, connection] : mConnections) {
      if (!connection->inputEnded.load() || !connection->endWaitsLong) continue;
      ++ending;
      auto& [n, oldest] = byClient.try_emplace(connection->origin.text, 0, otherId).first->second;
      ++n;
      oldest = std::min(oldest, otherId);
    }
    const size_t share = std::max<size_t>(mPolicy.maxEndingPerClient, 1);
    const size_t bound = std::max<size_t>(mPolicy.maxEnding, 1);
    if (const auto& [n, oldest] = byClient.at(it->second->origin.text); n > share) {
      letGoId = oldest;
      reason = "its client's " + std::to_string(share) + " ended connections wait for their answers";
    } else if (ending > bound) {
      // The client that holds the most pays; among clients tied at the most,
      // the one whose end passed the bound does, not whichever came first
      // (a client that ended one connection long ago is no more to blame
      // than each of many that end one now).
      const std::string& passed = it->second->origin.text;
      const auto most = std::max_element(byClient.begin(), byClient.end(), [&](const auto& a, const auto& b) {
        if (a.second.first != b.second.first) return a.second.first < b.second.first;
        if ((a.first == passed) != (b.first == passed)) return b.first == passed;
        return a.second.second > b.second.second;
      });
      const size_t held = most->second.first;
      const bool tied = std::any_of(byClient.begin(), byClient.end(), [&](const auto& other) {
        return other.first != most->first && other.second.first == held;
      });
      letGoId = most->second.second;
      reason = std::to_string(bound) + " ended connections wait for their answers and its client's are " +
               (tied ? "among the most" : "the most");
    } else {
      return true;
    }
    letGo = mConnections.at(letGoId);
  }
  fail(letGoId, *letGo, reason);
  return letGoId != id;  // itself let go: nothing is owed to it any more
}

bool ConnectionTable::finish(uint32_t id) {
  const auto connection = find(id);
  if (!connection) return false;
  {
    std::lock_guard lock(connection->queueMutex);
    connection->finishing = true;
  }
  connection->queueChanged.notify_all();
  return true;
}

bool ConnectionTable::waitForWriterEnd(uint32_t id, std::chrono::steady_clock::time_point deadline) const {
  const auto connection = find(id);
  if (!connection) return true;
  std::unique_lock lock(connection->queueMutex);
  return connection->writerEndedChanged.wait_until(lock, deadline, [&] { return connection->writerEnded; });
}

bool ConnectionTable::send(uint32_t id, std::span<const uint8_t> bytes, ReplyWeight weight) {
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return false;
  const auto connection = find(id);
  if (!connection) return false;
  QueuedFrame frame{encode_stream_frame(bytes), weight};
  bool queued = false;
  bool wasEmpty = false;
  {
    std::lock_guard lock(connection->queueMutex);
    if (connection->closed) return false;
    wasEmpty = connection->queue.empty();
    // The limit weighs the replies alone: the owed frames waiting before
    // them are not theirs.
    const size_t counted = connection->queuedBytes - connection->owedBytes;
    if (weight == ReplyWeight::Owed || mPolicy.unread.admits(counted, wasEmpty || counted == 0, frame.bytes.size())) {
      connection->queuedBytes += frame.bytes.size();
      if (weight == ReplyWeight::Owed) connection->owedBytes += frame.bytes.size();
      connection->queue.push_back(std::move(frame));
      queued = true;
    }
  }
  if (queued) {
    // The writer sleeps only on an empty queue: a burst of replies wakes it
    // once, not once each.
    if (wasEmpty) connection->queueChanged.notify_one();
    return true;
  }
  fail(id, *connection, mPolicy.unread.queueReason(platform::QueueLimitWording::Amount));
  return false;
}

void ConnectionTable::writeQueued(uint32_t id, StreamConnection& connection) {
  // Tells a reader that waits for the end of the answers, however the loop
  // ends.
  struct EndSignal {
    StreamConnection& c;
    ~EndSignal() {
      {
        std::lock_guard lock(c.queueMutex);
        c.writerEnded = true;
      }
      c.writerEndedChanged.notify_all();
    }
  } endSignal{connection};
  while (true) {
    std::vector<uint8_t> frame;
    {
      std::unique_lock lock(connection.queueMutex);
      connection.queueChanged.wait(
          lock, [&] { return connection.closed || connection.finishing || !connection.queue.empty(); });
      if (connection.closed || connection.queue.empty()) return;
      QueuedFrame& front = connection.queue.front();
      frame = std::move(front.bytes);
      connection.queuedBytes -= frame.size();
      if (front.weight == ReplyWeight::Owed) connection.owedBytes -= frame.size();
      connection.queue.pop_front();
    }
    if (const auto failure = write_frame(*connection.writer, frame, mPolicy.unread.stallLimit)) {
      if (failure->cause == FrameWriteFailure::Cause::Stalled)
        fail(id, connection, mPolicy.unread.stallReason());
      else if (connection.inputEnded.load())
        drop(id);
      else
        fail(id, connection, "reply write failed: " + failure->error.text);
      return;
    }
  }
}

void ConnectionTable::fail(uint32_t id, StreamConnection& connection, const std::string& reason) {
  // A connection that was dropped already (its reader ended, Stop) fails its
  // write as a consequence: that is not news.
  if (!stopping() && !connection.dropped.load()) logDrop(id, connection, reason);
  drop(id);
}

void ConnectionTable::logDrop(uint32_t id, StreamConnection& connection, const std::string& reason) const {
  if (!connection.lineWritten.exchange(true)) logDrop(id, reason);
}

void ConnectionTable::logDrop(uint32_t id, const std::string& reason) const {
  platform::hostLogText(platform::readerDropLine(std::string(mPolicy.logName) + " conn " + std::to_string(id), reason));
}

}  // namespace orvane::osc_net
