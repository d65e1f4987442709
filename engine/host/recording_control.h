// Recording control: what a start or stop of a recording answers, and the
// check of a recording path that a client sent.
//
// A disk may hold a file call for seconds or for ever (a stalled USB stick, a
// frozen file system, a hung network mount), so no thread that answers
// clients makes one: a start or stop is handed to the recording's own
// thread ("Orvane-RecordIO"), which checks the path, makes its folders,
// fills the ten-second buffer, opens or closes the file and then answers.
// A slow disk delays only the answer to the client who asked. Once the
// engine goes, a call that still waits on the disk touches nothing of it
// again: everything of the engine that thread reaches is behind a
// RecordingGate, which the shutdown closes.
//
// The path comes from a client. Writing the file it names is the point of
// the command, but a path that names a folder, a device, a pipe or a socket
// is refused before anything is opened or created: opening a device can act
// on it (a tape rewinds), and a pipe can block the thread that opens it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace orvane {

struct RecordingResult {
  bool ok = false;
  std::string path;   // the path asked for, or the one that was being recorded
  std::string error;  // empty on success
};

// Told what a start or stop came to, once, on the recording's thread (or
// on the caller's, for a refusal that needs no file).
using RecordingAnswer = std::function<void(const RecordingResult&)>;

// The way from the recording's thread into the engine: open while the
// engine is there. What runs through it takes no file call, so closing it
// waits a moment at most.
class RecordingGate {
 public:
  // Runs what while the gate is open; false (what not run) once closed.
  template <typename What>
  bool run(What&& what) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mOpen) return false;
    what();
    return true;
  }
  // From now on run() runs nothing; returns once nothing runs through it.
  // what runs under the same hold, as the last thing through.
  template <typename What>
  void close(What&& what) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mOpen) what();
    mOpen = false;
  }

  // Whether the recording's thread, outside the gate, fills a start's
  // buffer (memory only: seconds at a very high rate) rather than making a
  // call the disk may hold: a shutdown that cannot wait for that thread
  // names the one that holds it. Set by that thread.
  void markFillingBuffer(bool filling) { mFillingBuffer.store(filling, std::memory_order_relaxed); }
  [[nodiscard]] bool fillingBuffer() const { return mFillingBuffer.load(std::memory_order_relaxed); }

 private:
  std::mutex mMutex;
  bool mOpen = true;
  std::atomic<bool> mFillingBuffer{false};
};

// Why path cannot be recorded to, or empty when it may be: empty path, a
// path ending in "/" (a folder by its form), or an existing path that is not
// a regular file ("recording path names a folder: <path>", "... a device:
// ...", "... a pipe: ...", "... a socket: ...", "recording path is not a
// regular file: <path>"). A missing file is fine: the recording creates it.
[[nodiscard]] std::string recordingPathError(const std::string& path);

// Where a recording goes when the client names no file:
// "<home>/Orvane/Recordings/orvane-YYYYMMDD-HHMMSS-mmm.<ext>" in local time,
// the extension "flac" for the format "flac" and "wav" otherwise. The home
// folder is $HOME, else the user's entry in the password database.
[[nodiscard]] std::string defaultRecordingPath(const std::string& format);

}  // namespace orvane
