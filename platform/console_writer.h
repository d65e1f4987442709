// One writer thread between the program's threads and a console stream.
//
// A console nobody reads (a launcher that reads slowly, a stalled terminal, a
// pipe whose reader went away) blocks whoever writes to it. So no thread that
// serves clients writes there itself: it posts the text here, into a bounded
// queue, and this writer's own thread does the writing. When the queue is
// full (the console has stopped taking text) further text is dropped and
// counted, and "[orvane] N log lines dropped" is written once the console
// takes text again.
//
// Posting takes the queue's mutex for as long as a copy into the queue takes,
// never while the console is written: it may be called from any thread but
// the audio thread (which posts through the engine's rings instead).
//
//   ConsoleWriter& console = ConsoleWriter::standardError();
//   console.post("[osc] listening\n");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace orvane::platform {

class ConsoleWriter {
 public:
  // Text waiting for the console, at most: this many posts, or this many
  // bytes (one post alone is always taken into an empty queue).
  static constexpr size_t kMaxQueuedPosts = 1024;
  static constexpr size_t kMaxQueuedBytes = 256 * 1024;

  // Writes to the file descriptor (not closed here) from a thread started
  // now (or, when the system makes none, by the first post that can start
  // one: posts are queued meanwhile). Destroy it only once its console takes
  // text again or is closed: the destructor joins the thread, which may be
  // in the middle of a write.
  explicit ConsoleWriter(int fd);
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // The process's writer on the standard error stream: made on first use and
  // never destroyed, so that the program's end never waits for a console
  // that does not read. At exit it writes what is queued, given up after a
  // short while only when the console takes no text (see flush). A child
  // made by fork gets a thread of its own.
  static ConsoleWriter& standardError();

  // Queues the text, written as it is (it carries its own line end), or
  // drops and counts it when the queue is full. Empty text is ignored.
  void post(std::string_view text);

  // Waits until everything posted before the call has been written; gives up
  // (false) when the writer has written nothing for `patience` while the
  // console takes no text (it blocks). A writer that has written nothing only
  // because it has not run yet is waited for however long that takes. When
  // there is no writer thread and none can be made, the caller writes what
  // waits itself, each piece waiting at most `patience` for the console: the
  // line that says why a program that can start no thread ends still
  // reaches its console.
  bool flush(std::chrono::milliseconds patience);

  // Posts dropped since this writer was made.
  [[nodiscard]] uint64_t droppedTotal() const;

 private:
  void run();
  void startThread();
  void write(std::string_view text) const;
  // flush's work when no writer thread can be had; called and returns with
  // the lock held.
  bool writeQueuedHere(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds patience);
  // Writes the text while the console takes some within `patience`; false
  // when it took nothing for that long.
  [[nodiscard]] bool writeWithin(std::string_view text, std::chrono::milliseconds patience) const;
  // Whether a write to the console would take text now (or fail at once).
  [[nodiscard]] bool consoleTakesText() const;
  // Queues "[orvane] N log lines dropped" for the posts dropped since the
  // last notice; with the lock held.
  void queueDroppedNotice();
  // Takes what is queued and hands each piece to writeOne without the lock
  // (a post meanwhile never waits for the console), counting it written once
  // handed; called and returns with the lock held.
  template <class WriteOne>
  void writeQueue(std::unique_lock<std::mutex>& lock, WriteOne&& writeOne);

  const int mFd;
  mutable std::mutex mMutex;
  std::condition_variable mWork;     // the writer waits on it for text
  std::condition_variable mWritten;  // flush waits on it for progress
  std::deque<std::string> mQueue;
  size_t mQueuedBytes = 0;
  uint64_t mDropped = 0;       // since the last notice
  uint64_t mDroppedTotal = 0;  // since construction
  uint64_t mPosted = 0;        // posts and notices taken into the queue
  uint64_t mWrittenCount = 0;  // of those, written (or refused by the console)
  bool mStop = false;
  bool mThreadMissing = false;  // in a child made by fork, or not made
  std::thread mThread;

  friend struct ConsoleWriterForkHooks;
};

}  // namespace orvane::platform
