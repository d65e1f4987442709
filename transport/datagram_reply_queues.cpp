#include "transport/datagram_reply_queues.h"

#include <algorithm>
#include <utility>

#include "platform/host_log.h"
#include "platform/printable_text.h"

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
    auto client = mWaiting.find(path);
    if (client == mWaiting.end()) {
      switch (mSocket.sendTo(path, bytes).status()) {
        case SendStatus::Sent: return true;
        case SendStatus::NoReceiver: return false;
        case SendStatus::Failed: losses.count = 1; break;
        case SendStatus::Full:
          client = mWaiting.emplace(path, Waiting{}).first;
          client->second.lastTaken = Clock::now();
          break;
      }
    } else if (!mLimits.admits(client->second.bytes, client->second.datagrams.empty(), bytes.size())) {
      losses.count = 1;
      dropClient(client, mLimits.queueReason(platform::QueueLimitWording::MoreThanKiB), losses);
      client = mWaiting.end();
    }
    if (client != mWaiting.end()) {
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
    for (int offered = 0; offered < kPerPass && !waiting.datagrams.empty(); ++offered) {
      const std::vector<uint8_t>& oldest = waiting.datagrams.front();
      const SendStatus status = mSocket.sendTo(client->first, oldest).status();
      if (status == SendStatus::Full) break;
      if (status == SendStatus::NoReceiver) {
        gone = true;
        break;
      }
      if (status == SendStatus::Sent)
        waiting.lastTaken = now;
      else
        ++losses.count;
      waiting.bytes -= oldest.size();
      waiting.datagrams.pop_front();
      pass.moved = true;
    }
    if (gone || waiting.datagrams.empty()) {
      client = mWaiting.erase(client);
      pass.moved = true;
    } else if (mLimits.stalled(waiting.lastTaken, now)) {
      const auto next = std::next(client);
      dropClient(client, mLimits.stallReason(), losses);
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
  mWaiting.erase(client);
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
