#include "platform/console_writer.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/append_format.h"
#include "platform/thread_start.h"

namespace orvane::platform {

// A child made by fork has the parent's memory but not its threads: the
// queue's mutex is held across the fork, so that the child finds it in a
// known state, and the child's first post starts a writer thread of its own.
struct ConsoleWriterForkHooks {
  static ConsoleWriter* writer;
  static void prepare() { writer->mMutex.lock(); }
  static void parent() { writer->mMutex.unlock(); }
  static void child() {
    // The parent's std::thread object names a thread the child does not
    // have; it is left as it is, never joined.
    new (&writer->mThread) std::thread();
    // Nor are the parent's writer's waits on the conditions the child's:
    // fresh ones, or a wake-up could go to a waiter that is not there.
    new (&writer->mWork) std::condition_variable();
    new (&writer->mWritten) std::condition_variable();
    writer->mThreadMissing = true;
    writer->mMutex.unlock();
  }
};
ConsoleWriter* ConsoleWriterForkHooks::writer = nullptr;

namespace {

// What the program's end leaves a console that takes no text: short. One
// that takes text gets everything queued (the last lines say why the
// program stops), however long the writer takes to be given the CPU.
constexpr std::chrono::milliseconds kExitPatience{300};

}  // namespace

ConsoleWriter::ConsoleWriter(int fd) : mFd(fd) { startThread(); }

ConsoleWriter::~ConsoleWriter() {
  {
    std::lock_guard lock(mMutex);
    mStop = true;
  }
  mWork.notify_all();
  if (mThread.joinable()) mThread.join();
}

ConsoleWriter& ConsoleWriter::standardError() {
  static ConsoleWriter* const writer = [] {
    auto* w = new ConsoleWriter(STDERR_FILENO);
    ConsoleWriterForkHooks::writer = w;
    pthread_atfork(&ConsoleWriterForkHooks::prepare, &ConsoleWriterForkHooks::parent, &ConsoleWriterForkHooks::child);
    std::atexit([] { (void)ConsoleWriterForkHooks::writer->flush(kExitPatience); });
    return w;
  }();
  return *writer;
}

void ConsoleWriter::startThread() {
  // A system that makes no thread now (no memory for its stack) leaves the
  // text queued for the next post to try again, or for a flush to write
  // itself: a log line never ends the program.
  mThreadMissing = !platform::startThread(mThread, "ov-console", [this] { run(); });
}

void ConsoleWriter::post(std::string_view text) {
  if (text.empty()) return;
  {
    std::lock_guard lock(mMutex);
    if (mThreadMissing) startThread();
    const bool room =
        mQueue.empty() || (mQueue.size() + 2 <= kMaxQueuedPosts && mQueuedBytes + text.size() <= kMaxQueuedBytes);
    if (!room) {
      ++mDropped;
      ++mDroppedTotal;
      return;
    }
    // The console takes text again: the count goes before the text that
    // follows the gap.
    if (mDropped > 0) queueDroppedNotice();
    mQueue.emplace_back(text);
    mQueuedBytes += text.size();
    ++mPosted;
  }
  mWork.notify_one();
}

bool ConsoleWriter::flush(std::chrono::milliseconds patience) {
  std::unique_lock lock(mMutex);
  // In a child made by fork, what the parent had queued is written by the
  // child's own thread, started here as on the first post.
  if (mThreadMissing) startThread();
  if (mThreadMissing) return writeQueuedHere(lock, patience);
  const uint64_t target = mPosted;
  while (mWrittenCount < target) {
    const uint64_t before = mWrittenCount;
    if (mWritten.wait_for(lock, patience, [&] { return mWrittenCount != before; })) continue;
    // Nothing written for a whole patience. Only a console that takes no
    // text is a reason to give up: a writer that has not been given the CPU
    // yet (a loaded machine, a process held up meanwhile) is waited for, or
    // the line that says why the program stops could be lost at its end.
    lock.unlock();
    const bool blocked = !consoleTakesText();
    lock.lock();
    if (blocked && mWrittenCount == before) return false;
  }
  return true;
}

template <class WriteOne>
void ConsoleWriter::writeQueue(std::unique_lock<std::mutex>& lock, WriteOne&& writeOne) {
  std::deque<std::string> batch;
  batch.swap(mQueue);
  mQueuedBytes = 0;
  lock.unlock();
  for (const std::string& text : batch) {
    writeOne(text);
    lock.lock();
    ++mWrittenCount;
    lock.unlock();
    mWritten.notify_all();
  }
  lock.lock();
}

bool ConsoleWriter::writeQueuedHere(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds patience) {
  if (mDropped > 0) queueDroppedNotice();
  bool whole = true;
  writeQueue(lock, [&](const std::string& text) {
    // Once the console has taken nothing for a whole patience, the rest
    // counts as refused, as the writer's text to a console that is gone.
    if (whole) whole = writeWithin(text, patience);
  });
  return whole;
}

bool ConsoleWriter::writeWithin(std::string_view text, std::chrono::milliseconds patience) const {
  while (!text.empty()) {
    pollfd p{mFd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(patience.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return false;
    // No more than a pipe takes whole once it is writable, so that a
    // console that blocks holds this write no longer than the poll.
    const ssize_t n = ::write(mFd, text.data(), std::min<size_t>(text.size(), PIPE_BUF));
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    } else {
      return true;  // closed or failed: lost, as the writer's text would be
    }
  }
  return true;
}

bool ConsoleWriter::consoleTakesText() const {
  pollfd p{mFd, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLNVAL) != 0) return false;
  // A console that is gone (an error, a hang-up) takes text too: the
  // writer's write fails at once and the text counts as written.
  return (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

uint64_t ConsoleWriter::droppedTotal() const {
  std::lock_guard lock(mMutex);
  return mDroppedTotal;
}

void ConsoleWriter::queueDroppedNotice() {
  std::string notice;
  appendFormat(notice, "[orvane] %llu log lines dropped\n", static_cast<unsigned long long>(mDropped));
  mQueuedBytes += notice.size();
  mQueue.push_back(std::move(notice));
  ++mPosted;
  mDropped = 0;
}

void ConsoleWriter::run() {
  std::unique_lock lock(mMutex);
  for (;;) {
    mWork.wait(lock, [&] { return mStop || !mQueue.empty() || mDropped > 0; });
    // Nothing followed the gap: the count is written on its own.
    if (mQueue.empty() && mDropped > 0) queueDroppedNotice();
    if (mQueue.empty()) return;  // stopped, and nothing left
    writeQueue(lock, [this](const std::string& text) { write(text); });
  }
}

void ConsoleWriter::write(std::string_view text) const {
  while (!text.empty()) {
    const ssize_t n = ::write(mFd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{mFd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
    } else {
      return;  // closed or failed: the text is lost, as it would be on a console that is gone
    }
  }
}

}  // namespace orvane::platform
