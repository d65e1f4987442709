// The background sample loader: a thread named "SampleLoader" that reads the
// sound files "b_allocRead" hands it into engine-heap memory, and the audio
// thread's half that installs each finished load in the World, performs the
// command's completion message and answers "/done" or "/fail" "/b_allocRead"
// <buffer> to the client that asked (through its reply route) and to every
// notify subscriber (as a broadcast record of the OUT ring).
//
// Rings join the two sides: requests from the audio thread to the loader,
// finished loads back, and sound files a replaced buffer held open, which
// the loader closes (closing a file is not for the audio thread). At most
// kMaxLoads loads are unanswered at a time, so every taken load finds a slot
// in each ring and is answered exactly once. Every request carries the
// generation it was made in; pause() starts a new generation, and a load of
// an older one is never installed: it is answered "/fail". pause() returns
// only once the loader has left the load it was in, so the host may destroy
// the engine heap (a cold device switch rebuilds the World and the heap)
// without a load writing into it or releasing into its successor. The data
// of a stale finished load are not released: they belong to the heap that
// was torn down.
//
// A "/sync" that arrives while loads its client asked for are unanswered is
// held (holdSync) and answered, in order, once they have been answered; the
// loads of other clients are not its client's commands, and it never waits
// for them.
// What each unanswered load touches is kept (loadsMeet), and after each
// answer the packets that waited for it are performed (load_order.h).
//
// Threads: enqueue, holdSync and pollCompleted on the audio thread, neither
// locking nor allocating (the completion message is copied into the World's
// real-time pool); pause, resume, start and stop on host threads. Whoever
// destroys the engine heap pauses or stops the loader first.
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
#include "platform/thread_start.h"
#include "server/reply_route.h"

namespace orvane {

class SampleLoaderThread : public SampleLoader {
 public:
  // Slots of the request and finished-load rings; one always stays free.
  static constexpr uint32_t kQueueSlots = 64;
  // Loads taken and not yet answered; one more is refused (the command then
  // reads in place). Both rings hold this many, so neither can overflow.
  static constexpr uint32_t kMaxLoads = kQueueSlots - 1;
  // Files waiting to be closed: each comes from one install, and at most
  // kMaxLoads installs happen while the loader is inside one load.
  static constexpr uint32_t kCloseSlots = 2 * kQueueSlots;
  // "/sync" answers held back at a time; one more is answered at once with
  // a log line. Each answered load looks at every one.
  static constexpr uint32_t kHeldSyncs = 1024;
  // Room for the reason a failed load gives its client ("b_allocRead"'s row
  // in the command table counts as much for what a load answers when it
  // comes back).
  static constexpr uint32_t kReasonBytes = 256;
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

  // Starts the thread; once only. Requests taken before wait for it. The
  // refusal when the system makes no thread.
  [[nodiscard]] platform::ThreadStart start();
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
  // Host thread: takes back a pause whose World was kept after all (a cold
  // switch that gave up before tearing anything down). The generation
  // before the pause is current again, so the loads that finished meanwhile
  // are installed and answered, and a load the pause cut short is answered
  // as failed, instead of being dropped as stale with their data kept.
  void cancelPause();

  uint32_t generation() const { return mGeneration.load(std::memory_order_acquire); }
  bool paused() const { return mPaused.load(std::memory_order_acquire); }

 protected:
  // Audio thread (from SampleLoader::enqueue and SampleLoader::holdSync).
  bool queueRequest(const LoadRequest& request) override;
  bool queueSync(const ReplyRoute& route, int32_t id) override;
  bool loadsMeet(const BufferScope& scope) const override;

  // Loader thread: reads up to frames frames at the file's position into dst
  // and returns how many arrived (sf_readf_float). A test overrides it to
  // hold a load in progress.
  virtual int64_t readFrames(SNDFILE* file, float* dst, int64_t frames);
  // Loader thread (host thread once stopped): closes a file a replaced
  // buffer held open (sf_close). A test overrides it to see where it runs.
  virtual void closeFile(SNDFILE* file);

 private:
  // What travels with a load from the command to its answer.
  struct Ticket {
    World* world;
    int32_t bufferNumber;
    ReplyRoute route;
    char* completion;  // a block of the World's pool, or none
    int32_t completionSize;
    uint32_t generation;
  };
  struct Request {
    Ticket ticket;
    char path[kPathBytes];
    int32_t startFrame;
    int32_t frameCount;
  };
  struct Completion {
    Ticket ticket;
    float* data;  // engine-heap block of frames x channels floats, or none
    int32_t frames;
    int32_t channels;
    int32_t sampleRate;
    char reason[kReasonBytes];  // why it failed, when data is none
  };
  struct HeldSync {
    uint64_t after;  // answered once this many loads have been answered: its client's last one
    ReplyRoute route;
    int32_t id;
  };

  // What a count of a file in a load asks between slices: whether a pause
  // or stop means the load is to be left.
  struct LoadStop {
    const SampleLoaderThread* loader;
    uint32_t generation;
    static bool asked(const void* self);
  };

  void run();
  void closeFiles();
  void load(const Request& request);
  // Hands a finished load to the audio thread; reason (printf form) says
  // why when data is none.
  void complete(const Request& request, float* data, int32_t frames, int32_t channels, int32_t sampleRate,
                const char* reason, ...) __attribute__((format(printf, 7, 8)));
  bool stale(uint32_t generation) const { return generation != mGeneration.load(std::memory_order_acquire); }
  // Audio thread: installs one finished load of the current generation.
  // The most a finished load may answer when it is installed: its own
  // answers and its completion message's.
  void install(const Completion& done);
  // Audio thread: the answer to the client and the broadcast.
  void answer(const Ticket& t, bool done, const char* reason);
  // Audio thread: "/synced" for every held sync whose loads are answered.
  void releaseSyncs();
  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  LogSink mLog;
  SpscRing<Request, kQueueSlots> mRequests;
  SpscRing<Completion, kQueueSlots> mCompleted;
  SpscRing<SNDFILE*, kCloseSlots> mToClose;
  // Audio thread only: loads taken and loads answered since construction.
  uint64_t mTaken = 0;
  uint64_t mAnswered = 0;
  // Audio thread only: what each unanswered load touches and the client it
  // answers, by its number in taking order (mAnswered to mTaken - 1, modulo
  // the slots).
  BufferScope mTouches[kQueueSlots]{};
  ReplyRoute mClients[kQueueSlots]{};
  // Audio thread only: the held syncs in the order they came.
  HeldSync mHeld[kHeldSyncs]{};
  uint32_t mHeldFirst = 0;
  uint32_t mHeldCount = 0;
  // Bumped for every request, file to close and stop; the thread waits for it to change.
  std::atomic<uint32_t> mWake{0};
  std::atomic<uint32_t> mGeneration{0};
  // The generation the last pause ended (host threads only).
  uint32_t mGenerationBeforePause = 0;
  std::atomic<bool> mPaused{false};
  std::atomic<bool> mExit{false};
  // Held by the loader thread for the whole of one load (never by the audio
  // thread), so pause() can wait for the load in progress.
  std::mutex mLoadMutex;
  std::thread mThread;
};

}  // namespace orvane
