#include "transport/datagram_reply_queues.h"

#include <algorithm>
#include <utility>

#include "platform/host_log.h"
#include "platform/printable_text.h"
#include "platform/unix_receiver_queue.h"

namespace orvane {
namespace {

using SendStatus = platform::UnixDatagramSocket::SendStatus;

constexpr platform::DropLineText kLostText{"[orvane] ", "UDS dgram: ", "message to a client", "messages to clients",
                                           " dropped"};
// How soon the writer offers a full client its datagrams again after a pass
// that moved something, or once a new datagram has queued; each pass that
// moves nothing doubles the wait, up to kRetryMost, so a client that reads
// seldom costs the writer a pass every so often rather than every
// millisecond.
constexpr std::chrono::milliseconds kRetry{1};
constexpr std::chrono::milliseconds kRetryMost{50};
// The most datagrams offered to one client in a pass, so that a client that
// reads as fast as it is sent to cannot keep the others waiting.
constexpr int kPerPass = 64;
// How often an idle writer looks whether a count is still to be said.
constexpr std::chrono::milliseconds kCountWake{250};
// How old the system's answer of which clients are connected may be when a
// datagram is sent: a client that connects is sent to without a limit of
// the queues' for at most this long.
constexpr std::chrono::milliseconds kLookAgain{100};

}  // namespace

DatagramReplyQueues::DatagramReplyQueues(const platform::UnixDatagramSocket& socket, platform::ReaderLimits limits)
    : mSocket(socket), mLimits(limits), mLost(kLostText) {}

DatagramReplyQueues::~DatagramReplyQueues() { stop(); }

platform::ThreadStart DatagramReplyQueues::start() {
  {
    std::lock_guard lock(mMutex);
    mOpen = true;
  }
  platform::ThreadStart started = platform::startThread(mWriter, "ov-osc-udsdgw", [this] { writeLoop(); });
  if (!started) {
    std::lock_guard lock(mMutex);
    mOpen = false;
  }
  return started;
}

void DatagramReplyQueues::stop() {
  {
    std::lock_guard lock(mMutex);
    mOpen = false;
    mWaiting.clear();
    mConnected.clear();
    mSentSinceLook.clear();
  }
  mWake.notify_all();
  if (mWriter.joinable()) mWriter.join();
  mLost.flushNow();
}

bool DatagramReplyQueues::send(const std::string& path, std::span<const uint8_t> bytes) {
  if (path.empty()) return false;
  Losses losses;
  bool queued = false;
  {
    std::lock_guard lock(mMutex);
    if (!mOpen) return false;
    const Clock::time_point now = Clock::now();
    lookForConnected(now);
    auto client = mWaiting.find(path);
    if (client == mWaiting.end()) {
      if (const auto connected = mConnected.find(path); connected != mConnected.end()) {
        client = mWaiting.emplace(path, Waiting{}).first;
        client->second.socketId = connected->second;
        client->second.lastTaken = now;
      }
    }
    const bool first =
        client == mWaiting.end() ||
        (client->second.datagrams.empty() && (!client->second.socketId || mayHold(client->second, bytes.size())));
    if (first) {
      const SendStatus status = mSocket.sendTo(path, bytes).status();
      switch (status) {
        case SendStatus::Sent:
          if (client != mWaiting.end())
            hold(client->second, bytes.size(), now);
          else
            mSentSinceLook[path].push_back(bytes.size());
          return true;
        case SendStatus::NoReceiver:
          if (client != mWaiting.end()) mWaiting.erase(client);
          return false;
        case SendStatus::Failed: losses.count = 1; break;
        case SendStatus::Full:
        case SendStatus::BufferFull:
          if (client == mWaiting.end()) client = mWaiting.emplace(path, Waiting{}).first;
          client->second.lastTaken = now;
          client->second.bufferFull = status == SendStatus::BufferFull;
          break;
      }
    } else if (!mLimits.admits(client->second.bytes, client->second.datagrams.empty(), bytes.size())) {
      losses.count = 1;
      dropClient(client, mLimits.queueReason(platform::QueueLimitWording::MoreThanKiB), losses);
      client = mWaiting.end();
    } else if (client->second.datagrams.empty()) {
      // Its queue starts: a connected client's time to take what it holds
      // runs from its first message that waits.
      client->second.lastTaken = now;
    }
    if (client != mWaiting.end() && losses.count == 0) {
      client->second.datagrams.emplace_back(bytes.begin(), bytes.end());
      client->second.bytes += bytes.size();
      mQueuedSincePass = true;
      queued = true;
    }
  }
  if (queued) {
    mWake.notify_one();
    return true;
  }
  say(losses);
  return false;
}

void DatagramReplyQueues::lookForConnected(Clock::time_point now) {
  if (mLastLook && now - *mLastLook < kLookAgain) return;
  mLastLook = now;
  std::optional<std::unordered_map<std::string, uint32_t>> connected = mSocket.connectedReceivers();
  if (!connected) {
    mSentSinceLook.clear();
    if (!std::exchange(mToldNoLook, true))
      platform::hostLogText(
          "[osc] UDS dgram: the system does not say which clients have connected their sockets to this one "
          "(no socket diagnostics); such a client that stops reading may stop the answers of every client\n");
    return;
  }
  for (const auto& [path, socketId] : *connected) {
    const auto known = mConnected.find(path);
    if (known != mConnected.end() && known->second == socketId) continue;
    // Newly connected: it may hold what it was sent since the last look,
    // and what it was sent before (as a client the system limited) unseen.
    Waiting& client = mWaiting[path];
    if (client.socketId == socketId) continue;
    client.socketId = socketId;
    client.held.clear();
    client.heldBytes = 0;
    if (const auto sent = mSentSinceLook.find(path); sent != mSentSinceLook.end()) {
      for (const size_t size : sent->second) {
        client.held.push_back(size);
        client.heldBytes += size;
      }
    }
    client.heldUnknown = true;
    client.lastTaken = now;
  }
  // A client no longer connected is limited by the system again.
  for (auto& [path, client] : mWaiting) {
    if (client.socketId && !connected->contains(path)) {
      client.socketId.reset();
      client.held.clear();
      client.heldBytes = 0;
      client.heldUnknown = false;
    }
  }
  mConnected = std::move(*connected);
  mSentSinceLook.clear();
}

bool DatagramReplyQueues::mayHold(const Waiting& client, size_t size) const {
  if (client.heldUnknown) return false;
  if (client.held.empty()) return true;
  return client.held.size() < kHeldMost && client.heldBytes + size <= kHeldBytes;
}

void DatagramReplyQueues::hold(Waiting& client, size_t size, Clock::time_point now) {
  if (!client.socketId) return;
  if (client.held.empty() && client.datagrams.empty()) client.lastTaken = now;
  client.held.push_back(size);
  client.heldBytes += size;
}

bool DatagramReplyQueues::seeTaken(Waiting& client, bool* gone) {
  if (client.held.empty() && !client.heldUnknown) return false;
  const platform::ReceiverQueue queue = platform::receiverQueue(*client.socketId);
  switch (queue.state) {
    case platform::ReceiverQueue::State::Unknown: return false;
    case platform::ReceiverQueue::State::Gone: *gone = true; return false;
    case platform::ReceiverQueue::State::Empty:
      client.held.clear();
      client.heldBytes = 0;
      client.heldUnknown = false;
      return true;
    case platform::ReceiverQueue::State::Holds: break;
  }
  // Its oldest datagram is no longer the oldest held: it took those before
  // the first held one of that length (the fewest the queue shows).
  bool took = false;
  while (client.held.size() > 1 && client.held.front() != queue.oldestLength) {
    client.heldBytes -= client.held.front();
    client.held.pop_front();
    took = true;
  }
  return took;
}

void DatagramReplyQueues::writeLoop() {
  std::unique_lock lock(mMutex);
  std::chrono::milliseconds retry = kRetry;
  while (mOpen) {
    Losses losses;
    // What queued before this pass is offered in it, and starts the waits
    // afresh.
    const bool queued = std::exchange(mQueuedSincePass, false);
    const Pass pass = offerWaiting(losses);
    const Clock::time_point passed = Clock::now();
    retry = pass.moved || queued ? kRetry : std::min(retry * 2, kRetryMost);
    if (losses.count > 0 || !losses.lines.empty()) {
      lock.unlock();
      say(losses);
      lock.lock();
      continue;
    }
    mLost.flush();
    if (pass.waiting) {
      // A new datagram cuts a long wait short: its client may have read
      // meanwhile, and one that reads again is offered its datagrams at the
      // pace of one that never paused. The next pass still comes no sooner
      // than kRetry after this one, so a burst of sends is one pass, not a
      // pass each.
      if (mWake.wait_for(lock, retry, [&] { return !mOpen || mQueuedSincePass; }))
        mWake.wait_until(lock, passed + kRetry, [&] { return !mOpen; });
    } else if (countMayBeUnsaid()) {
      mWake.wait_for(lock, kCountWake, [&] { return !mOpen || !mWaiting.empty(); });
    } else {
      mWake.wait(lock, [&] { return !mOpen || !mWaiting.empty() || countMayBeUnsaid(); });
    }
  }
}

bool DatagramReplyQueues::countMayBeUnsaid() const {
  // A count is said at the latest a line's interval after it was reported.
  return mLastLoss &&
         Clock::now() - *mLastLoss < std::chrono::milliseconds(platform::DropCountLog::kIntervalMs) + kCountWake;
}

DatagramReplyQueues::Pass DatagramReplyQueues::offerWaiting(Losses& losses) {
  const Clock::time_point now = Clock::now();
  Pass pass;
  for (auto client = mWaiting.begin(); client != mWaiting.end();) {
    Waiting& waiting = client->second;
    bool gone = false;
    if (waiting.socketId && seeTaken(waiting, &gone)) {
      waiting.lastTaken = now;
      pass.moved = true;
    }
    for (int offered = 0; !gone && offered < kPerPass && !waiting.datagrams.empty(); ++offered) {
      const std::vector<uint8_t>& oldest = waiting.datagrams.front();
      if (waiting.socketId && !mayHold(waiting, oldest.size())) {
        waiting.bufferFull = false;
        break;
      }
      const SendStatus status = mSocket.sendTo(client->first, oldest).status();
      if (status == SendStatus::Full || status == SendStatus::BufferFull) {
        waiting.bufferFull = status == SendStatus::BufferFull;
        break;
      }
      if (status == SendStatus::NoReceiver) {
        gone = true;
        break;
      }
      if (status == SendStatus::Sent) {
        // A client the system limits has taken one when it takes another;
        // a connected one shows what it takes in its queue.
        if (waiting.socketId)
          hold(waiting, oldest.size(), now);
        else
          waiting.lastTaken = now;
      } else {
        ++losses.count;
      }
      waiting.bytes -= oldest.size();
      waiting.datagrams.pop_front();
      pass.moved = true;
    }
    if (gone) mConnected.erase(client->first);
    const bool holds = waiting.socketId && (!waiting.held.empty() || waiting.heldUnknown);
    if (gone || (waiting.datagrams.empty() && !holds)) {
      client = mWaiting.erase(client);
      pass.moved = true;
    } else if (!waiting.datagrams.empty() && mLimits.stalled(waiting.lastTaken, now)) {
      const auto next = std::next(client);
      // Its line says only what was seen: a connected client's queue shows
      // only whether it is empty and how long its oldest datagram is (it
      // may have taken some of a run of one length), and a send buffer full
      // of what other clients hold says nothing of this one.
      const platform::StallWording wording = waiting.bufferFull ? platform::StallWording::SendBufferFull
                                             : waiting.socketId ? platform::StallWording::QueueNotEmptied
                                                                : platform::StallWording::TookNothing;
      dropClient(client, mLimits.stallReason(wording), losses);
      client = next;
      pass.moved = true;
    } else {
      ++client;
    }
  }
  pass.waiting = !mWaiting.empty();
  return pass;
}

void DatagramReplyQueues::dropClient(std::unordered_map<std::string, Waiting>::iterator client,
                                     const std::string& reason, Losses& losses) {
  losses.count += client->second.datagrams.size();
  losses.lines.push_back(
      platform::readerDropLine("UDS dgram client " + std::string(platform::ClientText(client->first).c_str()), reason));
  // A connected client still holds what the system took for it: it is sent
  // nothing more until it takes that.
  if (client->second.socketId && (!client->second.held.empty() || client->second.heldUnknown)) {
    client->second.datagrams.clear();
    client->second.bytes = 0;
  } else {
    mWaiting.erase(client);
  }
}

void DatagramReplyQueues::say(const Losses& losses) {
  for (const std::string& line : losses.lines) platform::hostLogText(line);
  if (losses.count == 0) return;
  mLost.report(losses.count);
  {
    std::lock_guard lock(mMutex);
    mLastLoss = Clock::now();
  }
  // The writer says what the report could not yet.
  mWake.notify_one();
}

}  // namespace orvane
