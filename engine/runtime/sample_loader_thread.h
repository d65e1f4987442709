// The background sample loader: a thread named "SampleLoader" that reads the
// sound files "b_allocRead" hands it into engine-heap memory, and the audio
// thread's half that installs each finished load in the World and answers
// "/done" or "/fail" "/b_allocRead" <buffer> to every notify subscriber (as
// broadcast records of the OUT ring).
//
// Two rings of 64 slots (63 usable) join the two sides: requests from the
// audio thread to the loader, finished loads back. Every request carries the
// generation it was made in; pause() starts a new generation, and a load of
// an older one is never installed. pause() returns only once the loader has
// left the load it was in, so the host may destroy the engine heap (a cold
// device switch rebuilds the World and the heap) without a load writing into
// it or releasing into its successor. The data of a stale finished load is
// not released: it belongs to the heap that was torn down.
//
// Threads: enqueue (through SampleLoader::enqueue) and pollCompleted on the
// audio thread, neither locking nor allocating; pause, resume, start and
// stop on host threads. Whoever destroys the engine heap pauses or stops the
// loader first.
#pragma once

#include <sndfile.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/runtime/spsc_ring.h"
#include "engine/services/sample_loader.h"

namespace orvane {

class SampleLoaderThread : public SampleLoader {
 public:
  // Slots of each ring; one always stays free.
  static constexpr uint32_t kQueueSlots = 64;
  // Room for a path: 511 bytes and the terminating zero. A longer path is
  // refused rather than cut, since a cut path names another file.
  static constexpr uint32_t kPathBytes = 512;
  // Frames read between two looks at the generation and the exit request,
  // which bounds how long pause() and stop() wait for a load in progress.
  static constexpr int64_t kSliceFrames = 65536;
  // Formatting room of one log line.
  static constexpr uint32_t kLogLineBytes = 1024;

  // Receives each log line (without its line end) on the loader thread or
  // the audio thread. None prints the lines on stderr.
  using LogSink = std::function<void(const char* line)>;

  explicit SampleLoaderThread(LogSink log = {});
  // Clears the process-wide instance when it is this loader, stops the
  // thread, and releases the data of finished loads still queued of the
  // current generation (stale data belongs to a heap that is gone). A
  // subclass that overrides readFrames calls stop() in its own destructor.
  ~SampleLoaderThread() override;
  SampleLoaderThread(const SampleLoaderThread&) = delete;
  SampleLoaderThread& operator=(const SampleLoaderThread&) = delete;

  // Starts the thread; once only. Requests taken before wait for it.
  void start();
  // Asks the thread to leave (between two slices of a load at the latest),
  // wakes it and joins it. Later requests are refused. Idempotent.
  void stop();

  // Audio thread: does nothing while paused; otherwise installs or answers
  // every finished load in order (see the .cpp).
  void pollCompleted() override;
  // Host thread: new generation and paused, then waits until no load is in
  // progress. Requests are refused while paused.
  void pause() override;
  void resume() override;

  uint32_t generation() const { return mGeneration.load(std::memory_order_acquire); }
  bool paused() const { return mPaused.load(std::memory_order_acquire); }

 protected:
  // Audio thread (from SampleLoader::enqueue).
  bool queueRequest(World* world, int32_t bufferNumber, const char* path, int32_t startFrame,
                    int32_t frameCount) override;

  // Loader thread: reads up to frames frames at the file's position into dst
  // and returns how many arrived (sf_readf_float). A test overrides it to
  // hold a load in progress.
  virtual int64_t readFrames(SNDFILE* file, float* dst, int64_t frames);

 private:
  struct Request {
    World* world;
    int32_t bufferNumber;
    char path[kPathBytes];
    int32_t startFrame;
    int32_t frameCount;
    uint32_t generation;
  };
  struct Completion {
    World* world;
    int32_t bufferNumber;
    float* data;  // engine-heap block of frames x channels floats, or none
    int32_t frames;
    int32_t channels;
    int32_t sampleRate;
    bool succeeded;
    uint32_t generation;
  };

  void run();
  void load(const Request& request);
  // Hands a finished load to the audio thread; a full ring drops it and
  // releases its data.
  void complete(const Request& request, float* data, int32_t frames, int32_t channels, int32_t sampleRate);
  bool stale(uint32_t generation) const { return generation != mGeneration.load(std::memory_order_acquire); }
  // Audio thread: installs one finished load of the current generation.
  void install(const Completion& done);
  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  LogSink mLog;
  SpscRing<Request, kQueueSlots> mRequests;
  SpscRing<Completion, kQueueSlots> mCompleted;
  // Bumped for every request and for stop; the thread waits for it to change.
  std::atomic<uint32_t> mWake{0};
  std::atomic<uint32_t> mGeneration{0};
  std::atomic<bool> mPaused{false};
  std::atomic<bool> mExit{false};
  // Held by the loader thread for the whole of one load (never by the audio
  // thread), so pause() can wait for the load in progress.
  std::mutex mLoadMutex;
  std::thread mThread;
};

}  // namespace orvane
