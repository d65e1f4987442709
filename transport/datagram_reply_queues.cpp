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
// How soon after a datagram is sent to a path the writer looks whether the
// socket there is connected (or another than before). A new socket file at
// the path is seen at the send and looked at at once; this pace is for a
// socket already known that connects, which is sent to without a limit of
// the queues' for at most this long.
constexpr std::chrono::milliseconds kLookAgain{100};
// How long the socket file a look saw at a path is remembered after the
// last send to it: a path sent to again later is held to the bound of a
// connected client until the writer has looked again, a moment.
constexpr std::chrono::seconds kKnownFor{10};
// How often the system may be asked for its list of every socket, to find
// the number of a socket newly found connected: that list costs as much as
// the machine has sockets, so a client that connects again and again does
// not make the writer's cost the machine's.
constexpr std::chrono::milliseconds kListAgain{1000};
// The most sockets remembered as found connected but not to the server's.
constexpr size_t kUnmatchedMost = 1024;
// How long a connected client that something waits for may go without its
// queue asked about while nothing is seen taken by any client (a fall that
// came while a datagram was sent is not seen).
constexpr std::chrono::milliseconds kAskAgain{250};

}  // namespace

std::optional<platform::SocketFile> ClientQuestions::socketFileAt(const std::string& path) const {
  return platform::socketFileAt(path);
}

platform::ReceiverAt ClientQuestions::receiverAt(const std::string& path) const { return platform::receiverAt(path); }

platform::ReceiverQueue ClientQuestions::receiverQueue(uint32_t socketId) const {
  return platform::receiverQueue(socketId);
}

std::optional<size_t> ClientQuestions::unreadBytes(const platform::UnixDatagramSocket& socket) const {
  return socket.unreadBytes();
}

std::optional<std::unordered_map<std::string, uint32_t>> ClientQuestions::connectedReceivers(
    const platform::UnixDatagramSocket& socket,
    const std::unordered_map<std::string, std::optional<platform::SocketFile>>& wanted) const {
  return socket.connectedReceivers(wanted);
}

const ClientQuestions& ClientQuestions::system() {
  static const ClientQuestions questions;
  return questions;
}

DatagramReplyQueues::DatagramReplyQueues(const platform::UnixDatagramSocket& socket, platform::ReaderLimits limits,
                                         const ClientQuestions& questions)
    : mSocket(socket), mLimits(limits), mAsk(questions), mLost(kLostText) {}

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
    mUnmatched.clear();
    mSentSinceLook.clear();
    mKnown.clear();
    mUnlooked.clear();
    mLookNow.clear();
    mGone.clear();
  }
  mWake.notify_all();
  if (mWriter.joinable()) mWriter.join();
  mLost.flushNow();
}

bool DatagramReplyQueues::send(const std::string& path, std::span<const uint8_t> bytes) {
  if (path.empty()) return false;
  {
    // A client dropped for its stall while it holds what it was sent: what
    // follows is lost, counted, and costs no question to the system (not
    // even a look at its file) and no wake of the writer, until it speaks
    // again.
    std::unique_lock lock(mMutex);
    if (!mOpen) return false;
    const auto client = mWaiting.find(path);
    if (client != mWaiting.end() && client->second.dropped) {
      // The writer says the count within a line's interval; it is woken
      // only when it may be asleep for good, not once a message.
      const bool writerAsleep = !countMayBeUnsaid();
      mLastLoss = Clock::now();
      lock.unlock();
      mLost.report(1);
      if (writerAsleep) mWake.notify_one();
      return false;
    }
  }
  // The socket file at the path, asked before the lock is taken so that no
  // send waits on the system under it.
  const std::optional<platform::SocketFile> file = mAsk.socketFileAt(path);
  Losses losses;
  bool queued = false;
  bool lookNeeded = false;
  bool sent = false;
  {
    std::lock_guard lock(mMutex);
    if (!mOpen) return false;
    const Clock::time_point now = Clock::now();
    noteUnread();
    lookNeeded = meetSocket(path, file, now);
    auto client = mWaiting.find(path);
    if (client == mWaiting.end()) {
      const auto connected = mConnected.find(path);
      if (connected != mConnected.end() || mUnlooked.contains(path)) {
        client = mWaiting.emplace(path, Waiting{}).first;
        client->second.socketId = connected != mConnected.end() ? connected->second.socketId : kNumberUnknown;
        client->second.lastTaken = now;
      }
    }
    // Each path sent to is looked at soon after: its socket may have
    // connected, or be another than the one known.
    const auto noteSent = [&](std::optional<size_t> size) {
      lookNeeded = lookNeeded || mSentSinceLook.empty();
      std::deque<size_t>& sizes = mSentSinceLook[path];
      if (size) sizes.push_back(*size);
    };
    if (client != mWaiting.end() && client->second.dropped) {
      // Dropped while its file was looked at: lost, counted, as above.
      losses.count = 1;
    } else {
      const bool first =
          client == mWaiting.end() ||
          (client->second.datagrams.empty() && (!client->second.socketId || mayHold(client->second, bytes.size())));
      if (first) {
        const SendStatus status = mSocket.sendTo(path, bytes).status();
        switch (status) {
          case SendStatus::Sent:
            noteHanded();
            if (client != mWaiting.end()) hold(client->second, bytes.size(), now);
            noteSent(bytes.size());
            sent = true;
            break;
          case SendStatus::NoReceiver:
            if (client != mWaiting.end()) mWaiting.erase(client);
            client = mWaiting.end();
            forgetPath(path);
            noteGone(path);
            break;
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
      if (!sent && client != mWaiting.end() && losses.count == 0) {
        client->second.datagrams.emplace_back(bytes.begin(), bytes.end());
        client->second.bytes += bytes.size();
        noteSent(std::nullopt);
        mQueuedSincePass = true;
        queued = true;
      }
    }
  }
  if (queued || lookNeeded) mWake.notify_one();
  tellGone();
  if (sent || queued) return true;
  say(losses);
  return false;
}

void DatagramReplyQueues::onGone(GoneHandler handler) {
  std::lock_guard lock(mMutex);
  mOnGone = std::move(handler);
}

void DatagramReplyQueues::noteGone(const std::string& path) {
  if (mOnGone) mGone.push_back(path);
}

void DatagramReplyQueues::tellGone() {
  std::vector<std::string> gone;
  GoneHandler handler;
  {
    std::lock_guard lock(mMutex);
    if (mGone.empty()) return;
    gone = std::exchange(mGone, {});
    handler = mOnGone;
  }
  for (const std::string& path : gone) handler(path);
}

void DatagramReplyQueues::heardFrom(const std::string& path) {
  std::lock_guard lock(mMutex);
  const auto client = mWaiting.find(path);
  if (client == mWaiting.end() || !client->second.dropped) return;
  client->second.dropped = false;
  client->second.lastTaken = Clock::now();
  client->second.askedAtFall = ~uint64_t{0};
}

void DatagramReplyQueues::noteUnread() {
  const std::optional<size_t> unread = mAsk.unreadBytes(mSocket);
  if (!unread) return;
  if (*unread < mUnread) ++mFalls;
  mUnread = *unread;
  if (*unread != 0 || !std::exchange(mAnyHeld, false)) return;
  // Nothing is held unread by any client: each connected one has taken all
  // it was handed, which is taking as much as its queue seen empty is (a
  // client that reads as fast as it is handed is seen so, not asked).
  const Clock::time_point now = Clock::now();
  for (auto& [path, client] : mWaiting) {
    if (!client.held.empty() || client.heldUnknown || client.dropped) client.lastTaken = now;
    client.held.clear();
    client.heldBytes = 0;
    client.heldUnknown = false;
    client.dropped = false;
  }
}

void DatagramReplyQueues::noteHanded() {
  const std::optional<size_t> unread = mAsk.unreadBytes(mSocket);
  if (!unread) return;
  // The datagram just handed adds its charge: a measure no higher than the
  // one before it says that some client took something meanwhile (one that
  // reads as fast as it is sent to may take each datagram before the
  // measure is read, and would otherwise never be seen to).
  if (*unread <= mUnread) ++mFalls;
  mUnread = *unread;
}

bool DatagramReplyQueues::meetSocket(const std::string& path, const std::optional<platform::SocketFile>& file,
                                     Clock::time_point now) {
  if (const auto known = mKnown.find(path); known != mKnown.end() && known->second.file == file) {
    known->second.lastSent = now;
    return false;
  }
  if (const auto unlooked = mUnlooked.find(path); unlooked != mUnlooked.end() && unlooked->second == file) return false;
  startUnlooked(path, file, now);
  return true;
}

void DatagramReplyQueues::startUnlooked(const std::string& path, const std::optional<platform::SocketFile>& file,
                                        Clock::time_point now) {
  forgetPath(path);
  mUnlooked[path] = file;
  mLookNow.insert(path);
  // A new client, whatever the path's last one held: it holds nothing yet,
  // and may hold what a connected client may until the look says what it is.
  Waiting& client = mWaiting[path];
  client.socketId = kNumberUnknown;
  client.held.clear();
  client.heldBytes = 0;
  client.heldUnknown = false;
  client.bufferFull = false;
  client.dropped = false;
  client.lastTaken = now;
  client.askedAtFall = ~uint64_t{0};
}

void DatagramReplyQueues::forgetPath(const std::string& path) {
  mConnected.erase(path);
  mUnmatched.erase(path);
  mKnown.erase(path);
  mUnlooked.erase(path);
  mLookNow.erase(path);
}

void DatagramReplyQueues::lookAtWaitingFiles(Lock& lock) {
  std::vector<std::pair<std::string, std::optional<platform::SocketFile>>> files;
  for (const auto& [path, client] : mWaiting) {
    if (!client.socketId && !client.datagrams.empty()) files.emplace_back(path, std::nullopt);
  }
  if (files.empty()) return;
  lock.unlock();
  for (auto& [path, file] : files) file = mAsk.socketFileAt(path);
  lock.lock();
  if (!mOpen) return;
  const Clock::time_point now = Clock::now();
  for (const auto& [path, file] : files) {
    const auto client = mWaiting.find(path);
    if (client == mWaiting.end() || client->second.socketId) continue;
    if (const auto known = mKnown.find(path); known != mKnown.end() && known->second.file == file) continue;
    startUnlooked(path, file, now);
  }
}

void DatagramReplyQueues::forgetUnsent(Clock::time_point now) {
  if (mLastForget && now < *mLastForget + kKnownFor) return;
  mLastForget = now;
  std::erase_if(mKnown, [&](const auto& known) {
    return now > known.second.lastSent + kKnownFor && !mWaiting.contains(known.first) &&
           !mConnected.contains(known.first);
  });
}

bool DatagramReplyQueues::lookDue(Clock::time_point now) const {
  return !mSentSinceLook.empty() && (!mLastLook || now >= *mLastLook + kLookAgain);
}

DatagramReplyQueues::Clock::time_point DatagramReplyQueues::nextLook() const {
  return mLastLook ? *mLastLook + kLookAgain : Clock::time_point{};
}

void DatagramReplyQueues::lookAtClients(Lock& lock, Clock::time_point now, bool paced) {
  std::unordered_map<std::string, std::deque<size_t>> sent;
  if (paced) {
    sent = std::exchange(mSentSinceLook, {});
    mLastLook = now;
    forgetUnsent(now);
  }
  for (const std::string& path : std::exchange(mLookNow, {})) (void)sent[path];
  std::vector<std::pair<std::string, platform::ReceiverAt>> seen;
  seen.reserve(sent.size());
  for (const auto& [path, sizes] : sent) seen.emplace_back(path, platform::ReceiverAt{});
  lock.unlock();
  for (auto& [path, at] : seen) at = mAsk.receiverAt(path);
  lock.lock();
  if (!mOpen) return;
  std::unordered_map<std::string, std::optional<platform::SocketFile>> wanted;
  for (const auto& [path, at] : seen) {
    const auto unlooked = mUnlooked.find(path);
    // Another file came at the path while the system answered, and the
    // send that saw it asked for a look at it: that look says.
    if (unlooked != mUnlooked.end() && unlooked->second != at.file && mLookNow.contains(path)) continue;
    if (at.state == platform::ReceiverAt::State::Unknown) {
      // Held to the bound, it is looked at again at the usual pace, so
      // that a system that cannot say does not keep the writer looking.
      if (unlooked == mUnlooked.end()) continue;
      if (mWaiting.contains(path))
        (void)mSentSinceLook[path];
      else
        mUnlooked.erase(unlooked);
      continue;
    }
    const bool wasUnlooked = unlooked != mUnlooked.end();
    if (wasUnlooked) mUnlooked.erase(unlooked);
    const bool connected = at.state == platform::ReceiverAt::State::Connected;
    // Not connected: the system limits it (or nobody is there).
    if (wasUnlooked && !connected) forgetConnected(path);
    if (at.state == platform::ReceiverAt::State::None) {
      forgetConnected(path);
      forgetPath(path);
      noteGone(path);
      continue;
    }
    mKnown[path] = Known{at.file, now};
    const auto unmatched = mUnmatched.find(path);
    if (unmatched != mUnmatched.end()) {
      if (connected && unmatched->second == at.file) continue;
      mUnmatched.erase(unmatched);
    }
    const auto known = mConnected.find(path);
    if (known != mConnected.end()) {
      if (connected && known->second.file == at.file) {
        if (known->second.socketId != kNumberUnknown) continue;
      } else {
        // Its socket left its connection, or another is at its path now.
        forgetConnected(path);
      }
    }
    if (connected) wanted.emplace(path, at.file);
  }
  if (wanted.empty()) return;
  const Clock::time_point found = Clock::now();
  if (mLastList && now < *mLastList + kListAgain) {
    // Its number is asked for at a later look; meanwhile it is held to the
    // limit of a connected client that has not been seen to take anything.
    for (const auto& [path, file] : wanted) {
      (void)mSentSinceLook[path];
      becameConnected(path, Connected{file, kNumberUnknown}, {&sent[path]}, found);
    }
    return;
  }
  mLastList = now;
  lock.unlock();
  std::optional<std::unordered_map<std::string, uint32_t>> numbers = mAsk.connectedReceivers(mSocket, wanted);
  lock.lock();
  if (!mOpen) return;
  if (!numbers) {
    for (const auto& [path, file] : wanted) forgetConnected(path);
    if (!std::exchange(mToldNoLook, true))
      platform::hostLogText(
          "[osc] UDS dgram: the system does not say which clients have connected their sockets to this one "
          "(no socket diagnostics); such a client that stops reading may stop the answers of every client\n");
    return;
  }
  // A socket connected to another than the server's (or one the list did
  // not show) is not looked for again while it is the socket at its path.
  if (mUnmatched.size() + wanted.size() > kUnmatchedMost) mUnmatched.clear();
  for (const auto& [path, file] : wanted) {
    if (numbers->contains(path)) {
      becameConnected(path, Connected{file, numbers->at(path)}, {&sent[path], &mSentSinceLook[path]}, found);
    } else {
      forgetConnected(path);
      mUnmatched[path] = file;
    }
  }
}

void DatagramReplyQueues::becameConnected(const std::string& path, const Connected& socket,
                                          std::initializer_list<const std::deque<size_t>*> sentSince,
                                          Clock::time_point now) {
  const auto known = mConnected.find(path);
  const bool same = known != mConnected.end() && known->second.file == socket.file;
  mConnected[path] = socket;
  Waiting& client = mWaiting[path];
  const bool numberFound = client.socketId == kNumberUnknown && socket.socketId != kNumberUnknown;
  client.socketId = socket.socketId;
  if (same) {
    // Its number found: what it was seen to hold stands, and its time to
    // take it runs from now.
    if (numberFound) client.lastTaken = now;
    return;
  }
  // Newly connected: it may hold what it was sent since the look before,
  // and what it was sent before that (as a client the system limited)
  // unseen.
  client.held.clear();
  client.heldBytes = 0;
  for (const std::deque<size_t>* sizes : sentSince) {
    for (const size_t size : *sizes) {
      client.held.push_back(size);
      client.heldBytes += size;
    }
  }
  client.heldUnknown = true;
  client.dropped = false;
  client.lastTaken = now;
  mAnyHeld = true;
}

void DatagramReplyQueues::forgetConnected(const std::string& path) {
  mConnected.erase(path);
  const auto client = mWaiting.find(path);
  if (client == mWaiting.end()) return;
  if (client->second.datagrams.empty()) {
    mWaiting.erase(client);
    return;
  }
  client->second.socketId.reset();
  client->second.held.clear();
  client->second.heldBytes = 0;
  client->second.heldUnknown = false;
  client->second.dropped = false;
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
  mAnyHeld = true;
}

bool DatagramReplyQueues::askQueues(Lock& lock, Clock::time_point now) {
  noteUnread();
  // Only a client that something waits for needs to be seen taking: one
  // that only holds is handed more while it may hold more, and asked about
  // once something waits for it.
  std::vector<std::pair<std::string, uint32_t>> asks;
  const auto askAgain = std::min<Clock::duration>(kAskAgain, mLimits.stallLimit / 4);
  for (auto& [path, client] : mWaiting) {
    if (!client.socketId || *client.socketId == kNumberUnknown) continue;
    if (client.dropped) {
      // Asked only whether its socket is still there, once a stall limit
      // however much is sent to it: one that closed ends its registrations.
      if (now < client.lastAsked + mLimits.stallLimit) continue;
      client.lastAsked = now;
      asks.emplace_back(path, *client.socketId);
      continue;
    }
    if (client.datagrams.empty()) continue;
    if (client.held.empty() && !client.heldUnknown) continue;
    // Asked when a client took something since its last question (it may
    // be this one), now and then in case a fall was not seen, and before it
    // is dropped.
    if (client.askedAtFall == mFalls && now < client.lastAsked + askAgain && !mLimits.stalled(client.lastTaken, now))
      continue;
    client.askedAtFall = mFalls;
    client.lastAsked = now;
    asks.emplace_back(path, *client.socketId);
  }
  if (asks.empty()) return false;
  std::vector<platform::ReceiverQueue> answers;
  answers.reserve(asks.size());
  lock.unlock();
  for (const auto& [path, socketId] : asks) answers.push_back(mAsk.receiverQueue(socketId));
  lock.lock();
  bool moved = false;
  const Clock::time_point answered = Clock::now();
  for (size_t i = 0; i < asks.size(); ++i) {
    const auto client = mWaiting.find(asks[i].first);
    if (client == mWaiting.end() || client->second.socketId != asks[i].second) continue;
    bool gone = false;
    if (client->second.dropped) {
      gone = answers[i].state == platform::ReceiverQueue::State::Gone;
    } else if (seeTaken(client->second, answers[i], &gone)) {
      client->second.lastTaken = answered;
      moved = true;
    }
    if (gone) {
      // What waits goes to whatever socket is at its path now, once the
      // writer has looked which it is, or is lost with it.
      forgetConnected(asks[i].first);
      mKnown.erase(asks[i].first);
      noteGone(asks[i].first);
      moved = true;
    }
  }
  return moved;
}

bool DatagramReplyQueues::seeTaken(Waiting& client, const platform::ReceiverQueue& queue, bool* gone) {
  if (client.held.empty() && !client.heldUnknown) return false;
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
  Lock lock(mMutex);
  std::chrono::milliseconds retry = kRetry;
  uint64_t fallsAtPass = mFalls;
  while (mOpen) {
    // The system is asked about clients before the pass, the lock let go
    // while it answers, so that no send waits on its answers.
    if (lookDue(Clock::now()))
      lookAtClients(lock, Clock::now(), true);
    else if (!mLookNow.empty())
      lookAtClients(lock, Clock::now(), false);
    const bool seenTaking = mOpen && askQueues(lock, Clock::now());
    // A client the system limits may have bound a new socket, connected,
    // at its path: the files of those something waits for are looked at
    // before they are offered more.
    if (mOpen) lookAtWaitingFiles(lock);
    if (!mOpen) break;
    Losses losses;
    // What queued before this pass is offered in it, and starts the waits
    // afresh.
    const bool queued = std::exchange(mQueuedSincePass, false);
    const Pass pass = offerWaiting(losses);
    const Clock::time_point passed = Clock::now();
    // What the clients hold unread fell since the last pass: some client
    // reads, and may take what waits for it at the pace it reads.
    const bool fell = std::exchange(fallsAtPass, mFalls) != mFalls;
    retry = pass.moved || seenTaking || queued || fell ? kRetry : std::min(retry * 2, kRetryMost);
    if (!mGone.empty()) {
      lock.unlock();
      tellGone();
      lock.lock();
    }
    if (losses.count > 0 || !losses.lines.empty()) {
      lock.unlock();
      say(losses);
      lock.lock();
      continue;
    }
    mLost.flush();
    const auto woken = [&] { return !mOpen || mQueuedSincePass || !mLookNow.empty(); };
    if (pass.waiting) {
      // A new datagram cuts a long wait short: its client may have read
      // meanwhile, and one that reads again is offered its datagrams at the
      // pace of one that never paused. The next pass still comes no sooner
      // than kRetry after this one, so a burst of sends is one pass, not a
      // pass each.
      if (mWake.wait_for(lock, retry, woken)) mWake.wait_until(lock, passed + kRetry, [&] { return !mOpen; });
    } else {
      // Nothing waits: the writer sleeps until a datagram queues, a look is
      // due at the paths sent to, or a count is to be said. A client that
      // only holds what it was sent costs nothing meanwhile.
      std::optional<Clock::time_point> until;
      if (!mSentSinceLook.empty()) until = nextLook();
      if (countMayBeUnsaid()) until = std::min(until.value_or(Clock::time_point::max()), passed + kCountWake);
      if (until)
        mWake.wait_until(lock, *until, woken);
      else
        mWake.wait(lock, [&] { return woken() || countMayBeUnsaid() || !mSentSinceLook.empty(); });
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
    for (int offered = 0; !gone && offered < kPerPass && !waiting.datagrams.empty(); ++offered) {
      const std::vector<uint8_t>& oldest = waiting.datagrams.front();
      if (waiting.socketId && !mayHold(waiting, oldest.size())) {
        waiting.bufferFull = false;
        break;
      }
      // What was taken since the last datagram handed is seen before the
      // next one moves the measure.
      noteUnread();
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
        noteHanded();
        // A client the system limits has taken one when it takes another;
        // a connected one shows what it takes in its queue.
        if (waiting.socketId) {
          hold(waiting, oldest.size(), now);
        } else {
          waiting.lastTaken = now;
          mSentSinceLook[client->first].push_back(oldest.size());
        }
      } else {
        ++losses.count;
      }
      waiting.bytes -= oldest.size();
      waiting.datagrams.pop_front();
      pass.moved = true;
    }
    if (gone) {
      forgetPath(client->first);
      noteGone(client->first);
    }
    const bool holds = waiting.socketId && (!waiting.held.empty() || waiting.heldUnknown);
    // A client whose socket's number the writer has still to find waits for
    // the writer, not the other way round.
    const bool stalled =
        !waiting.datagrams.empty() && mLimits.stalled(waiting.lastTaken, now) && waiting.socketId != kNumberUnknown;
    if (gone || (waiting.datagrams.empty() && !holds)) {
      client = mWaiting.erase(client);
      pass.moved = true;
    } else if (stalled) {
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
      pass.waiting = pass.waiting || !waiting.datagrams.empty();
      ++client;
    }
  }
  return pass;
}

void DatagramReplyQueues::dropClient(std::unordered_map<std::string, Waiting>::iterator client,
                                     const std::string& reason, Losses& losses) {
  losses.count += client->second.datagrams.size();
  losses.lines.push_back(
      platform::readerDropLine("UDS dgram client " + std::string(platform::ClientText(client->first).c_str()), reason));
  // A connected client still holds what the system took for it: it is sent
  // nothing more, and its queue is not asked about, until it speaks again
  // (or every client has taken all).
  if (client->second.socketId && (!client->second.held.empty() || client->second.heldUnknown)) {
    client->second.datagrams.clear();
    client->second.bytes = 0;
    client->second.dropped = true;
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
