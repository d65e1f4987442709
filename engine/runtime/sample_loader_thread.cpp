#include "engine/runtime/sample_loader_thread.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/runtime/answer_room.h"
#include "engine/runtime/discarded_commands.h"
#include "engine/runtime/engine_runtime.h"
#include "engine/runtime/load_order.h"
#include "engine/runtime/sound_file.h"
#include "engine/services/buffer_blocks.h"
#include "engine/services/engine_heap.h"
#include "engine/services/ring.h"
#include "platform/host_log.h"
#include "platform/printable_text.h"
#include "platform/thread_start.h"
#include "server/buffer_set_data.h"
#include "server/command_library.h"
#include "server/command_outcome.h"
#include "server/commands/buffer_command_scope.h"
#include "server/commands/buffer_support.h"
#include "server/packet_writer.h"
#include "server/perform_osc.h"
#include "server/sound_file_length.h"
#include "server/world.h"

namespace orvane {
namespace {

// The last component of a path.
const char* FileName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// "/done" or "/fail" ,si "/b_allocRead" <buffer> to every notify subscriber
// but the sender, which has its answer as a reply already and must hear it
// once: a record of the OUT ring (the audio thread is its only writer).
void Broadcast(CommandOutcome outcome, int32_t bufferNumber, const ReplyRoute& sender) {
  char bytes[64];
  PacketWriter w(bytes, sizeof bytes);
  write_command_outcome(w, outcome, "/b_allocRead", nullptr, bufferNumber);
  // Only an engine client's reply reaches a transport client, under the id
  // the transport's subscriber tables know it by.
  const bool replied = sender.mReplyFunc && sender.mKind == kReplyRouteKindEngine;
  const uint32_t senderId = replied ? static_cast<uint32_t>(sender.mReplyData) : 0;
  write_engine_out_ring(kOutKindNotifyOthers, senderId, w.data(), static_cast<uint32_t>(w.size()));
}

}  // namespace

SampleLoaderThread::SampleLoaderThread(LogSink log) : mLog(std::move(log)) {}

SampleLoaderThread::~SampleLoaderThread() {
  if (instance() == this) setInstance(nullptr);
  stop();
  // Nothing runs on the audio thread any more. Only current data are the
  // live heap's; stale data went with the heap that issued them.
  while (Completion* done = mCompleted.front()) {
    if (done->data && !stale(done->ticket.generation)) orvane_heap_release(done->data);
    mCompleted.pop();
  }
  closeFiles();
}

platform::ThreadStart SampleLoaderThread::start() {
  if (mThread.joinable() || mExit.load()) return {};
  return platform::startThread(mThread, "SampleLoader", [this] { run(); });
}

void SampleLoaderThread::stop() {
  mExit.store(true);
  mWake.fetch_add(1, std::memory_order_release);
  mWake.notify_all();
  if (mThread.joinable()) mThread.join();
}

void SampleLoaderThread::pause() {
  // Paused before the new generation: a request that reads the new
  // generation then also sees the pause and is refused (queueRequest reads
  // them in the other order), so no request of the new generation is taken
  // while paused.
  mPaused.store(true);
  mGenerationBeforePause = mGeneration.fetch_add(1);
  // The load in progress, if any, sees the new generation at its next slice
  // and releases what it took from the heap before it lets go.
  std::lock_guard<std::mutex> wait(mLoadMutex);
}

void SampleLoaderThread::resume() { mPaused.store(false); }

void SampleLoaderThread::cancelPause() {
  // Back before resuming: no request of the paused generation was taken,
  // so every load still queued or completed belongs to the restored one.
  mGeneration.store(mGenerationBeforePause);
  mPaused.store(false);
}

bool SampleLoaderThread::queueRequest(const LoadRequest& in) {
  const size_t length = in.path ? strnlen(in.path, kPathBytes) : kPathBytes;
  if (length >= kPathBytes) return false;
  const uint32_t generation = mGeneration.load();
  if (mPaused.load() || mExit.load()) return false;
  if (mTaken - mAnswered >= kMaxLoads) return false;
  Request* request = mRequests.reserve();
  if (!request) return false;
  char* completion = nullptr;
  if (in.completion && in.completionSize > 0) {
    if (!in.world) return false;
    completion = static_cast<char*>(World_Alloc(in.world, static_cast<size_t>(in.completionSize)));
    if (!completion) return false;
    std::memcpy(completion, in.completion, static_cast<size_t>(in.completionSize));
  }
  request->ticket.world = in.world;
  request->ticket.bufferNumber = in.bufferNumber;
  request->ticket.route = ReplyRoute{};
  if (in.route) request->ticket.route = *in.route;
  request->ticket.completion = completion;
  request->ticket.completionSize = completion ? in.completionSize : 0;
  request->ticket.generation = generation;
  std::memcpy(request->path, in.path, length);
  request->path[length] = '\0';
  request->startFrame = in.startFrame;
  request->frameCount = in.frameCount;
  mRequests.commit();
  mTouches[mTaken % kQueueSlots] = in.touches;
  mClients[mTaken % kQueueSlots] = request->ticket.route;
  ++mTaken;
  mWake.fetch_add(1, std::memory_order_release);
  mWake.notify_one();
  return true;
}

bool SampleLoaderThread::queueSync(const ReplyRoute& route, int32_t id) {
  // Answered after the last unanswered load of its own client, if any. A
  // sync of its client held before waits for one of those loads too, so the
  // client's "/synced" keep their order.
  uint64_t after = mTaken;
  while (after > mAnswered && !ReplyRoute_Equals(mClients[(after - 1) % kQueueSlots], route)) --after;
  if (after == mAnswered) return false;
  if (mHeldCount == kHeldSyncs) {
    log("[SampleLoader] %u syncs already wait for loads; /synced %d answered now", kHeldSyncs, id);
    return false;
  }
  HeldSync& held = mHeld[(mHeldFirst + mHeldCount) % kHeldSyncs];
  held.after = after;
  held.route = route;
  held.id = id;
  ++mHeldCount;
  return true;
}

bool SampleLoaderThread::loadsMeet(const BufferScope& scope) const {
  for (uint64_t n = mAnswered; n < mTaken; ++n)
    if (mTouches[n % kQueueSlots].meets(scope)) return true;
  return false;
}

int64_t SampleLoaderThread::readFrames(SNDFILE* file, float* dst, int64_t frames) {
  return sf_readf_float(file, dst, frames);
}

void SampleLoaderThread::run() {
  while (!mExit.load()) {
    const uint32_t seen = mWake.load(std::memory_order_acquire);
    closeFiles();
    while (const Request* request = mRequests.front()) {
      if (mExit.load()) return;
      load(*request);
      mRequests.pop();
      closeFiles();
    }
    // Returns at once when a request or stop came after `seen` was read.
    mWake.wait(seen, std::memory_order_acquire);
  }
}

void SampleLoaderThread::closeFile(SNDFILE* file) { sf_close(file); }

void SampleLoaderThread::closeFiles() {
  while (SNDFILE** file = mToClose.front()) {
    closeFile(*file);
    mToClose.pop();
  }
}

bool SampleLoaderThread::LoadStop::asked(const void* self) {
  const auto* stop = static_cast<const LoadStop*>(self);
  return stop->loader->stale(stop->generation) || stop->loader->mExit.load();
}

void SampleLoaderThread::load(const Request& request) {
  std::lock_guard<std::mutex> loading(mLoadMutex);
  if (stale(request.ticket.generation)) {
    complete(request, nullptr, 0, 0, 0, "%s", kColdSwitchDiscardReason);
    return;
  }

  SF_INFO info{};
  SoundFile file;
  if (!file.open(request.path, SFM_READ, &info)) {
    log("[SampleLoader] sf_open failed: %s \xE2\x80\x94 %s", platform::ClientText(request.path).c_str(), file.reason());
    complete(request, nullptr, 0, 0, 0, "File '%s' could not be opened: %s", request.path, file.reason());
    return;
  }
  // A file whose header does not count its frames is counted here, off the
  // audio thread, only as far as the load needs: to the frames asked for, or
  // to one past what a buffer may hold (it is then too large, however much
  // more it holds). A pause or stop ends the count between two slices.
  bool pastLimit = false;
  if (SoundFile_LengthUnknown(info)) {
    const int64_t limit = kSoundBufferMaxSamples / std::max(info.channels, 1);
    const int64_t bound =
        std::max<int64_t>(request.startFrame, 0) + (request.frameCount > 0 ? request.frameCount : limit + 1);
    const LoadStop loadStop{this, request.ticket.generation};
    const SoundFileCount counted = SoundFile_CountFrames(file.get(), &info, bound, &LoadStop::asked, &loadStop);
    if (counted == kSoundFileCount_Stopped) {
      file.close();
      complete(request, nullptr, 0, 0, 0, "%s", kColdSwitchDiscardReason);
      return;
    }
    if (counted == kSoundFileCount_Failed) {
      complete(request, nullptr, 0, 0, 0,
               "File '%s' could not be opened: its length is unknown and it cannot be read to its end.", request.path);
      return;
    }
    pastLimit = counted == kSoundFileCount_AtBound && request.frameCount <= 0;
  }
  const int64_t fileFrames = std::max<int64_t>(info.frames, 0);
  const int64_t start = std::clamp<int64_t>(request.startFrame, 0, fileFrames);
  int64_t count = fileFrames - start;
  if (request.frameCount > 0 && start + request.frameCount <= fileFrames) count = request.frameCount;
  if (count < 1) {
    log("[SampleLoader] nothing to read from %s at frame %lld", platform::ClientText(request.path).c_str(),
        static_cast<long long>(start));
    complete(request, nullptr, 0, 0, 0, "Nothing to read from '%s' at frame %lld.", request.path,
             static_cast<long long>(start));
    return;
  }
  // The buffer record holds 32-bit counts; a shape past what one buffer may
  // hold is refused before anything is allocated.
  if (pastLimit || !Buffer_SizeAllowed(count, info.channels)) {
    // A count cut at the bound knows only that the file holds more.
    const char* more = pastLimit ? "more than " : "";
    const auto frames = static_cast<long long>(pastLimit ? count - 1 : count);
    log("[SampleLoader] %s too large for a buffer: %s%lld frames, %d ch", platform::ClientText(request.path).c_str(),
        more, frames, info.channels);
    complete(request, nullptr, 0, 0, 0, "File '%s' is too large for a buffer: %s%lld frames, %d channels.",
             request.path, more, frames, info.channels);
    return;
  }
  const int64_t samples = count * info.channels;
  auto* data = static_cast<float*>(orvane_heap_calloc(static_cast<size_t>(samples), sizeof(float)));
  if (!data) {
    file.close();
    log("[SampleLoader] zalloc failed for %lld samples", static_cast<long long>(samples));
    complete(request, nullptr, 0, 0, 0, "Out of memory for %lld frames, %d channels.", static_cast<long long>(count),
             info.channels);
    return;
  }

  int64_t got = 0;
  bool abandoned = false;
  if (sf_seek(file.get(), start, SEEK_SET) < 0) {
    got = -1;
  } else {
    while (got < count) {
      const int64_t want = std::min(kSliceFrames, count - got);
      const int64_t n = readFrames(file.get(), data + got * info.channels, want);
      if (n > 0) got += n;
      if (n < want) break;
      // A pause or stop between slices: leave now, giving the block back
      // while the heap it came from still exists.
      if (stale(request.ticket.generation) || mExit.load()) {
        abandoned = true;
        break;
      }
    }
  }
  file.close();
  if (abandoned || stale(request.ticket.generation)) {
    orvane_heap_release(data);
    complete(request, nullptr, 0, 0, 0, "%s", kColdSwitchDiscardReason);
    return;
  }
  if (got <= 0) {
    orvane_heap_release(data);
    log("[SampleLoader] sf_readf_float returned %lld", static_cast<long long>(got));
    complete(request, nullptr, 0, 0, 0, "File '%s' could not be read.", request.path);
    return;
  }
  if (got < count) {
    // Cut while it loaded (or its header overstates it): what it holds is
    // loaded, and the line says what is missing.
    log("[SampleLoader] %s ended early: %lld of the %lld frames its header counts from frame %lld are missing",
        platform::ClientText(request.path).c_str(), static_cast<long long>(count - got), static_cast<long long>(count),
        static_cast<long long>(start));
  }
  log("[SampleLoader] loaded %s - buf %d, [%lld frames, %d ch, %d Hz], path: %s",
      platform::ClientText(FileName(request.path)).c_str(), request.ticket.bufferNumber, static_cast<long long>(got),
      info.channels, info.samplerate, platform::ClientText(request.path).c_str());
  complete(request, data, static_cast<int32_t>(got), info.channels, info.samplerate, "%s", "");
}

void SampleLoaderThread::complete(const Request& request, float* data, int32_t frames, int32_t channels,
                                  int32_t sampleRate, const char* reason, ...) {
  // Never full: no more loads are taken than this ring holds until the audio
  // thread has answered them.
  Completion* done = mCompleted.reserve();
  if (!done) {
    log("[SampleLoader] completed queue full, dropped buf %d", request.ticket.bufferNumber);
    if (data) orvane_heap_release(data);
    return;
  }
  done->ticket = request.ticket;
  done->data = data;
  done->frames = frames;
  done->channels = channels;
  done->sampleRate = sampleRate;
  va_list args;
  va_start(args, reason);
  std::vsnprintf(done->reason, sizeof done->reason, reason, args);
  va_end(args);
  mCompleted.commit();
}

void SampleLoaderThread::pollCompleted() {
  if (paused()) return;
  while (const Completion* done = mCompleted.front()) {
    const uint32_t current = generation();
    // Its completion message and its answers wait, with the loads after
    // it, until the OUT ring has room for what they may answer.
    const auto* completion = reinterpret_cast<const uint8_t*>(done->ticket.completion);
    const auto completionSize = static_cast<uint32_t>(done->ticket.completionSize);
    if (!engine_out_ring_room().admits(load_return_room_needed(completion, completionSize))) break;
    if (done->ticket.generation != current) {
      // The World and the pool the ticket points into may be gone: only the
      // answer is given, through a route that needs neither.
      log("[SampleLoader] discarded stale buf %d (gen %u != %u)", done->ticket.bufferNumber, done->ticket.generation,
          current);
      answer(done->ticket, false, kColdSwitchDiscardReason);
    } else {
      install(*done);
      if (done->ticket.completion) World_Free(done->ticket.world, done->ticket.completion);
    }
    mCompleted.pop();
    ++mAnswered;
    releaseSyncs();
    // What was sent after the load and touches its buffers runs now, in order.
    release_load_waiters();
  }
}

void SampleLoaderThread::install(const Completion& done) {
  World* world = done.ticket.world;
  if (done.data && world) {
    const int32_t n = done.ticket.bufferNumber;
    const bool inRange = n >= 0 && static_cast<uint32_t>(n) < world->mNumBuffers && world->mBufferMirror;
    // What the buffer holds now is only looked at for a buffer that is there:
    // a number out of range must not touch buffer 0.
    float* oldData = inRange ? world->mBufferMirror[n].mData : nullptr;
    SNDFILE* oldFile = inRange ? world->mBufferMirror[n].mSndFile : nullptr;
    if (buffer_set_data(world, n, done.data, done.frames, done.channels, done.sampleRate, false) == 0) {
      if (oldFile) {
        if (SNDFILE** slot = mToClose.reserve()) {
          *slot = oldFile;
          mToClose.commit();
          mWake.fetch_add(1, std::memory_order_release);
          mWake.notify_one();
        } else {
          log("[SampleLoader] no room to close the file buf %d held; it stays open", n);
        }
      }
      // Memory a "b_allocPtr" block gave goes back as that block.
      buffer_data_release(oldData);
      if (done.ticket.completion) {
        const OscPacket packet{done.ticket.completion, done.ticket.completionSize, done.ticket.route};
        const bool inPlace = BufferScope_OfPacket(world, packet.mData, packet.mSize).loadsInPlace;
        const bool before = keepLoadsInPlace(inPlace);
        PerformCompletionMsg(world, &packet);
        keepLoadsInPlace(before);
      }
      answer(done.ticket, true, nullptr);
      return;
    }
  }
  // Not installed (buffer_set_data has said why): the new data go back and
  // the buffer keeps what it had.
  if (done.data) orvane_heap_release(done.data);
  answer(done.ticket, false, done.data ? "The buffer could not take the data." : done.reason);
}

void SampleLoaderThread::answer(const Ticket& t, bool done, const char* reason) {
  if (done) {
    Reply_SendDoneInt(&t.route, "/b_allocRead", t.bufferNumber);
  } else {
    Reply_SendFailInt(&t.route, "/b_allocRead", reason, t.bufferNumber);
  }
  Broadcast(done ? CommandOutcome::Done : CommandOutcome::Fail, t.bufferNumber, t.route);
}

void SampleLoaderThread::releaseSyncs() {
  // One pass in order: the syncs whose loads are answered go, the rest move
  // up behind the ones kept before them. Syncs of different clients wait
  // for different loads, so one that goes may have come after one that stays.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < mHeldCount; ++i) {
    const HeldSync& held = mHeld[(mHeldFirst + i) % kHeldSyncs];
    if (held.after <= mAnswered) {
      Reply_SendSynced(&held.route, held.id);
    } else {
      if (kept != i) mHeld[(mHeldFirst + kept) % kHeldSyncs] = held;
      ++kept;
    }
  }
  mHeldCount = kept;
}

void SampleLoaderThread::log(const char* fmt, ...) {
  char line[kLogLineBytes];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  if (mLog) {
    mLog(line);
  } else {
    platform::hostLog("%s\n", line);
  }
}

}  // namespace orvane
