// The background sample loader against a real World: "b_allocRead" performed
// as the engine performs it, real sound files written with libsndfile, the
// loader's own thread, and pollCompleted called from the test thread in the
// role of the audio thread. Answers are read from the engine's OUT ring.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <osc/OscOutboundPacketStream.h>
#include <osc/OscReceivedElements.h>
#include <sndfile.h>

#include "engine/runtime/sample_loader_thread.h"
#include "engine/services/buffer_blocks.h"
#include "engine/services/engine_heap.h"
#include "engine/services/ring.h"
#include "fixtures/held_sample_loader.h"
#include "fixtures/osc_message.h"
#include "fixtures/temp_folder.h"
#include "fixtures/test_sound_file.h"
#include "fixtures/world_fixture.h"
#include "server/perform_osc.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

std::string Done(int32_t n) { return OscMessage("/done", "/b_allocRead", n); }
std::string Fail(int32_t n) { return OscMessage("/fail", "/b_allocRead", n); }

// An answer as its client hears it, without the reason text of a "/fail":
// "/done 3", "/fail 3", "/synced 9", or the address of anything else.
std::string Heard(const std::string& bytes) {
  osc::ReceivedMessage m(osc::ReceivedPacket(bytes.data(), static_cast<osc::osc_bundle_element_size_t>(bytes.size())));
  std::string address = m.AddressPattern();
  if (address == "/synced") return address + " " + std::to_string(m.ArgumentsBegin()->AsInt32());
  if ((address == "/done" || address == "/fail") && m.ArgumentCount() >= 2 &&
      std::string(m.ArgumentsBegin()->AsString()) == "/b_allocRead") {
    auto last = m.ArgumentsBegin();
    for (uint32_t i = 1; i < m.ArgumentCount(); ++i) ++last;
    return address + " " + std::to_string(last->AsInt32());
  }
  return address;
}

// The loader's log lines, from whichever thread writes them.
class LogLines {
 public:
  SampleLoaderThread::LogSink Sink() {
    return [this](const char* line) {
      std::lock_guard<std::mutex> lock(mMutex);
      mLines.emplace_back(line);
    };
  }
  int Count(const std::string& fragment) {
    std::lock_guard<std::mutex> lock(mMutex);
    int n = 0;
    for (const std::string& l : mLines) n += l.find(fragment) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::string s;
    for (const std::string& l : mLines) s += l + "\n";
    return s;
  }

 private:
  std::mutex mMutex;
  std::vector<std::string> mLines;
};

class SampleLoaderTest : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    TakeLog();
  }
  void TearDown() override {
    SampleLoader::setInstance(nullptr);
    WorldTest::TearDown();
  }

  std::string Path(const std::string& name) const { return mDir.file(name); }

  // A request for the whole file, answered to nobody but the broadcast.
  LoadRequest Load(int32_t buffer, const std::string& path) const {
    LoadRequest request;
    request.world = world;
    request.bufferNumber = buffer;
    request.path = path.c_str();
    return request;
  }

  int32_t Send(const std::string& message, uint32_t client = 1) {
    const ReplyRoute route = Route(client);
    return PerformOSCMessage(world, static_cast<int32_t>(message.size()), message.data(), &route);
  }

  // Plays the audio thread: polls the loader until n answers have come (or
  // a generous bound has passed, which fails the test), then a few times
  // more, so an answer given twice would show.
  // What the client (route 1) hears meanwhile is kept for ClientHeard.
  std::vector<std::string> Answers(SampleLoader& loader, size_t n) {
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      loader.pollCompleted();
      KeepReplies();
      for (const OutRecord& r : TakeOutRecords()) {
        EXPECT_EQ(r.kind, kOutKindNotifyOthers) << "a broadcast to the notify subscribers but the sender";
        // The sender: the client of Send, or none for a Load without a route.
        EXPECT_TRUE(r.source == 0u || r.source == Route(1).mReplyData) << r.source;
        got.push_back(r.bytes);
      }
      if (got.size() < n) std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(1ms);
      loader.pollCompleted();
    }
    for (const OutRecord& r : TakeOutRecords()) got.push_back(r.bytes);
    KeepReplies();
    return got;
  }

  // Plays the audio thread until client 1 has heard n answers (or a
  // generous bound has passed), then a few times more; everything it heard.
  std::vector<std::string> HeardByClient(SampleLoader& loader, size_t n) {
    std::vector<std::string> heard;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (heard.size() < n && std::chrono::steady_clock::now() < deadline) {
      loader.pollCompleted();
      for (std::string& h : ClientHeard()) heard.push_back(std::move(h));
      if (heard.size() < n) std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(1ms);
      loader.pollCompleted();
    }
    for (std::string& h : ClientHeard()) heard.push_back(std::move(h));
    TakeOutRecords();
    return heard;
  }

  // What client 1 has heard since the last call, as Heard gives it.
  std::vector<std::string> ClientHeard() {
    KeepReplies();
    std::vector<std::string> heard;
    for (const CapturedReply& r : mReplies) {
      EXPECT_EQ(r.client, Route(1).mReplyData);
      heard.push_back(Heard(r.bytes));
    }
    mReplies.clear();
    return heard;
  }
  void KeepReplies() {
    for (CapturedReply& r : TakeReplies()) mReplies.push_back(std::move(r));
  }

  // Buffer 0 holds 100 frames of known data, installed by "b_alloc".
  void FillBufferZero() {
    ASSERT_EQ(Send(OscMessage("/b_alloc", 0, 100, 1)), 0);
    for (int32_t i = 0; i < 100; ++i) world->mBuffers[0].mData[i] = TestFileValue(i, 0);
    TakeReplies();
  }
  void ExpectBufferZeroKept(const float* data) {
    const SoundBuffer& b = world->mBuffers[0];
    ASSERT_EQ(b.mData, data);
    ASSERT_EQ(b.mFrames, 100);
    for (int32_t i = 0; i < 100; ++i) ASSERT_EQ(b.mData[i], TestFileValue(i, 0)) << "frame " << i;
    EXPECT_EQ(world->mBufferMirror[0].mData, data);
  }

  test::TempFolder mDir{"loader"};
  LogLines mLog;
  std::vector<CapturedReply> mReplies;
};

TEST_F(SampleLoaderTest, AllocReadInstallsTheFileAndAnswersDoneOnce) {
  const std::string stereo = Path("stereo.wav");
  const std::string flac = Path("mono24.flac");
  WriteTestSoundFile(stereo, 1000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100);
  WriteTestSoundFile(flac, 500, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 22050);
  SampleLoaderThread loader(mLog.Sink());
  SampleLoader::setInstance(&loader);
  ASSERT_TRUE(loader.start());

  struct Case {
    const char* name;
    const std::string& path;
    int32_t start, count;
    int64_t firstFrame;
    int32_t frames, channels, rate;
  };
  const Case cases[] = {
      {"a part of the file", stereo, 100, 300, 100, 300, 2, 44100},
      {"the whole file (count 0)", stereo, 0, 0, 0, 1000, 2, 44100},
      {"a count past the end reads to the end", flac, 10, 5000, 10, 490, 1, 22050},
      {"a negative start is the start", flac, -7, 20, 0, 20, 1, 22050},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken by the loader: the command itself answers nothing.
    ASSERT_EQ(Send(OscMessage("/b_allocRead", 3, c.path.c_str(), c.start, c.count)), 0);
    EXPECT_TRUE(ClientHeard().empty());
    EXPECT_EQ(Answers(loader, 1), std::vector<std::string>{Done(3)});
    EXPECT_EQ(ClientHeard(), std::vector<std::string>{"/done 3"}) << "the client that asked hears it once";
    const SoundBuffer& b = world->mBuffers[3];
    ASSERT_NE(b.mData, nullptr);
    EXPECT_EQ(b.mFrames, c.frames);
    EXPECT_EQ(b.mChannels, c.channels);
    EXPECT_EQ(b.mSamples, c.frames * c.channels);
    EXPECT_EQ(b.mSampleRate, c.rate);
    for (int32_t i = 0; i < c.frames; ++i)
      for (int32_t ch = 0; ch < c.channels; ++ch)
        ASSERT_EQ(b.mData[i * c.channels + ch], TestFileValue(c.firstFrame + i, ch))
            << "frame " << i << " channel " << ch;
    EXPECT_EQ(std::memcmp(&world->mBufferMirror[3], &b, sizeof b), 0) << "both records hold the new data";
  }
  EXPECT_EQ(mLog.Count("[SampleLoader] loaded stereo.wav - buf 3, [300 frames, 2 ch, 44100 Hz], path: " + stereo), 1)
      << mLog.All();

  // Replacing the buffer gives the data it held back to the heap: loading
  // the same file again and again leaves the heap as it was.
  ASSERT_EQ(Send(OscMessage("/b_allocRead", 3, stereo.c_str())), 0);
  ASSERT_EQ(Answers(loader, 1), std::vector<std::string>{Done(3)});
  const size_t freeAfterOne = orvane_heap_info().totalFree;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Send(OscMessage("/b_allocRead", 3, stereo.c_str())), 0);
    ASSERT_EQ(Answers(loader, 1), std::vector<std::string>{Done(3)});
  }
  EXPECT_EQ(orvane_heap_info().totalFree, freeAfterOne);
}

TEST_F(SampleLoaderTest, AFailedLoadAnswersFailAndLeavesEveryBufferAsItWas) {
  const std::string good = Path("good.wav");
  const std::string text = Path("notes.wav");
  const std::string fifo = Path("pipe.wav");
  WriteTestSoundFile(good, 1000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
  std::ofstream(text) << "not a sound file, only some words that look like nothing libsndfile knows\n";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FillBufferZero();
  const float* zeroData = world->mBuffers[0].mData;
  SampleLoaderThread loader(mLog.Sink());
  SampleLoader::setInstance(&loader);
  ASSERT_TRUE(loader.start());

  struct Case {
    const char* name;  // the fault it guards
    int32_t buffer;
    std::string path;
    int32_t start;
    const char* logFragment;
  };
  const Case cases[] = {
      // (A number outside the buffers never reaches the loader: the command
      // refuses it before, BackgroundLoad.ABufferNumberOutsideTheBuffers...)
      {"missing file", 2, Path("missing.wav"), 0, "[SampleLoader] sf_open failed: "},
      {"not a sound file", 2, text, 0, "[SampleLoader] sf_open failed: "},
      {"a folder", 2, mDir.path(), 0, "not a regular file"},
      // Opening a pipe without a writer would hold the loader for ever.
      {"a pipe", 2, fifo, 0, "not a regular file"},
      {"start past the end", 2, good, 5000, "[SampleLoader] nothing to read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EngineHeapInfo before = orvane_heap_info();
    ASSERT_EQ(Send(OscMessage("/b_allocRead", c.buffer, c.path.c_str(), c.start, 0)), 0);
    EXPECT_EQ(Answers(loader, 1), std::vector<std::string>{Fail(c.buffer)});
    EXPECT_EQ(ClientHeard(), std::vector<std::string>{"/fail " + std::to_string(c.buffer)});
    std::string log = mLog.All();
    for (const std::string& l : TakeLog()) log += l;
    EXPECT_NE(log.find(c.logFragment), std::string::npos) << log;
    ExpectBufferZeroKept(zeroData);
    EXPECT_EQ(world->mBuffers[2].mData, nullptr);
    // The new block went back and nothing else was released.
    const EngineHeapInfo after = orvane_heap_info();
    EXPECT_EQ(after.totalFree, before.totalFree);
    EXPECT_EQ(after.refusedFrees, before.refusedFrees);
  }
}

TEST_F(SampleLoaderTest, ABlockFromAllocPtrGoesBackAsTheBlockItWasIssuedAs) {
  const std::string file = Path("ten.wav");
  WriteTestSoundFile(file, 10, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
  const EngineHeapInfo before = orvane_heap_info();
  float* block = buffer_block_issue(64, 1);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(
      Send(OscMessage("/b_allocPtr", 5, static_cast<osc::int64>(reinterpret_cast<intptr_t>(block)), 64, 1, 48000.f)),
      0);
  ASSERT_EQ(TakeReplies().size(), 1u);
  ASSERT_EQ(world->mBuffers[5].mData, block + 3);

  SampleLoaderThread loader(mLog.Sink());
  SampleLoader::setInstance(&loader);
  ASSERT_TRUE(loader.start());
  ASSERT_EQ(Send(OscMessage("/b_allocRead", 5, file.c_str())), 0);
  ASSERT_EQ(Answers(loader, 1), std::vector<std::string>{Done(5)});
  EXPECT_EQ(world->mBuffers[5].mFrames, 10);
  // Released as the block's start: the registry forgot it, the heap took it
  // and refused nothing.
  EXPECT_EQ(buffer_block_count(), 0);
  EXPECT_EQ(orvane_heap_info().refusedFrees, before.refusedFrees);
}

TEST_F(SampleLoaderTest, RequestsTheLoaderCannotTakeAreRefusedSoTheCommandReadsItself) {
  const std::string file = Path("ten.wav");
  WriteTestSoundFile(file, 10, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
  {
    // Not started: requests wait in the queue, 63 of them.
    SampleLoaderThread loader(mLog.Sink());
    SampleLoader::setInstance(&loader);
    for (int i = 0; i < 63; ++i) ASSERT_TRUE(SampleLoader::enqueue(Load(1, file))) << i;
    EXPECT_FALSE(SampleLoader::enqueue(Load(1, file)));
    SampleLoader::setInstance(nullptr);
  }

  SampleLoaderThread loader(mLog.Sink());
  SampleLoader::setInstance(&loader);
  ASSERT_TRUE(loader.start());
  // A path the loader would have to cut names another file: refused, and the
  // command's own read answers it.
  const std::string longName = Path(std::string(600, 'x') + ".wav");
  EXPECT_FALSE(SampleLoader::enqueue(Load(1, longName)));
  ASSERT_EQ(Send(OscMessage("/b_allocRead", 1, longName.c_str())), 0);
  ASSERT_EQ(TakeReplies().size(), 1u) << "the command answered through the client's route";
  EXPECT_TRUE(Answers(loader, 0).empty());

  // Paused: refused as well; the command reads the file now.
  loader.pause();
  ASSERT_EQ(Send(OscMessage("/b_allocRead", 1, file.c_str())), 0);
  const std::vector<CapturedReply> replies = TakeReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].bytes, Done(1));
  EXPECT_EQ(world->mBuffers[1].mFrames, 10);
  loader.resume();
  EXPECT_TRUE(Answers(loader, 0).empty());
}

TEST_F(SampleLoaderTest, PauseWaitsForTheLoadInProgressAndThatLoadIsNeverInstalled) {
  const std::string file = Path("slow.wav");
  WriteTestSoundFile(file, 2000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000);
  HeldSampleLoader loader(mLog.Sink());
  SampleLoader::setInstance(&loader);
  ASSERT_TRUE(loader.start());
  const size_t freeBefore = orvane_heap_info().totalFree;

  ASSERT_EQ(Send(OscMessage("/b_allocRead", 2, file.c_str())), 0);
  ASSERT_TRUE(loader.WaitUntilReading());
  ASSERT_LT(orvane_heap_info().totalFree, freeBefore) << "the load holds its block";

  std::atomic<bool> returned{false};
  std::thread host([&] {
    loader.pause();
    returned = true;
  });
  // The host may destroy the heap as soon as pause returns, so it must not
  // return while the load still holds a block of it.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned.load());
  loader.Release();
  host.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(orvane_heap_info().totalFree, freeBefore) << "the load gave its block back before pause returned";

  // While paused nothing is installed or answered; after resume the stale
  // load is answered "/fail" with a log line, never installed.
  EXPECT_TRUE(Answers(loader, 0).empty());
  EXPECT_TRUE(ClientHeard().empty());
  loader.resume();
  EXPECT_EQ(Answers(loader, 1), std::vector<std::string>{Fail(2)});
  EXPECT_EQ(ClientHeard(), std::vector<std::string>{"/fail 2"});
  EXPECT_EQ(world->mBuffers[2].mData, nullptr);
  EXPECT_EQ(mLog.Count("[SampleLoader] discarded stale buf 2 (gen 0 != 1)"), 1) << mLog.All();

  // The new generation loads as usual.
  ASSERT_EQ(Send(OscMessage("/b_allocRead", 2, file.c_str())), 0);
  EXPECT_EQ(Answers(loader, 1), std::vector<std::string>{Done(2)});
  EXPECT_EQ(world->mBuffers[2].mFrames, 2000);
}

// A loader that cuts the file it reads to its first `kept` frames just before
// the first read, as another program might while the load runs.
class CuttingLoader : public SampleLoaderThread {
 public:
  CuttingLoader(LogSink log, std::string path, int64_t keptBytes)
      : SampleLoaderThread(std::move(log)), mPath(std::move(path)), mKeptBytes(keptBytes) {}
  ~CuttingLoader() override { stop(); }

 protected:
  int64_t readFrames(SNDFILE* file, float* dst, int64_t frames) override {
    if (!mCut) std::filesystem::resize_file(mPath, static_cast<uintmax_t>(mKeptBytes));
    mCut = true;
    return SampleLoaderThread::readFrames(file, dst, frames);
  }

 private:
  const std::string mPath;
  const int64_t mKeptBytes;
  bool mCut = false;
};

TEST_F(SampleLoaderTest, AFileCutWhileItLoadsIsLoadedWithTheFramesItHoldsAndALineSaysWhatIsMissing) {
  const std::string file = Path("cut.wav");
  WriteTestSoundFile(file, 1000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
  constexpr int64_t kHeaderBytes = 44;
  CuttingLoader loader(mLog.Sink(), file, kHeaderBytes + 300 * 2);
  SampleLoader::setInstance(&loader);
  ASSERT_TRUE(loader.start());

  ASSERT_EQ(Send(OscMessage("/b_allocRead", 3, file.c_str(), 100, 0)), 0);
  EXPECT_EQ(Answers(loader, 1), std::vector<std::string>{Done(3)});
  EXPECT_EQ(ClientHeard(), std::vector<std::string>{"/done 3"});
  const SoundBuffer& b = world->mBuffers[3];
  ASSERT_EQ(b.mFrames, 200) << "frames 100 to 299, all the cut file holds from frame 100";
  for (int32_t i = 0; i < b.mFrames; ++i) ASSERT_EQ(b.mData[i], TestFileValue(100 + i, 0)) << "frame " << i;
  EXPECT_EQ(mLog.Count("[SampleLoader] " + file +
                       " ended early: 700 of the 900 frames its header counts from frame 100 are missing"),
            1)
      << mLog.All();
}

// Whatever happens to the loader, every "b_allocRead" ends with exactly one
// "/done" or "/fail" to the client that sent it.
TEST_F(SampleLoaderTest, EveryAllocReadEndsWithOneAnswerToItsClient) {
  const std::string file = Path("ten.wav");
  WriteTestSoundFile(file, 10, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
  const std::string missing = Path("missing.wav");

  struct Case {
    const char* name;  // the fault it guards
    // Sends the commands with a loader made but not started, does to the
    // loader what the case is about, and starts it.
    std::function<void(SampleLoaderThread&)> run;
    std::vector<std::string> heard;
  };
  const Case cases[] = {
      {"a load answered only to the notify subscribers",
       [&](SampleLoaderThread& l) {
         ASSERT_EQ(Send(OscMessage("/b_allocRead", 1, file.c_str())), 0);
         ASSERT_TRUE(l.start());
       },
       {"/done 1"}},
      {"a failed load never reported to its client",
       [&](SampleLoaderThread& l) {
         ASSERT_EQ(Send(OscMessage("/b_allocRead", 1, missing.c_str())), 0);
         ASSERT_TRUE(l.start());
       },
       {"/fail 1"}},
      {"paused for a switch: the command reads in place and answers once",
       [&](SampleLoaderThread& l) {
         l.pause();
         ASSERT_EQ(Send(OscMessage("/b_allocRead", 1, missing.c_str())), 0);
         ASSERT_EQ(Send(OscMessage("/b_allocRead", 2, file.c_str())), 0);
         l.resume();
         ASSERT_TRUE(l.start());
       },
       {"/fail 1", "/done 2"}},
      {"a load made stale by a switch before it was read: dropped without an answer",
       [&](SampleLoaderThread& l) {
         ASSERT_EQ(Send(OscMessage("/b_allocRead", 1, file.c_str())), 0);
         l.pause();
         l.resume();
         ASSERT_TRUE(l.start());
       },
       {"/fail 1"}},
      {"a full queue: the next one reads in place, the queued ones are answered later",
       [&](SampleLoaderThread& l) {
         for (uint32_t i = 0; i < SampleLoaderThread::kMaxLoads; ++i)
           ASSERT_EQ(Send(OscMessage("/b_allocRead", 1, file.c_str())), 0);
         ASSERT_EQ(Send(OscMessage("/b_allocRead", 2, missing.c_str())), 0);
         EXPECT_EQ(ClientHeard(), std::vector<std::string>{"/fail 2"}) << "read in place at once";
         ASSERT_TRUE(l.start());
       },
       std::vector<std::string>(SampleLoaderThread::kMaxLoads, "/done 1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleLoaderThread loader(mLog.Sink());
    SampleLoader::setInstance(&loader);
    c.run(loader);
    EXPECT_EQ(HeardByClient(loader, c.heard.size()), c.heard);
    SampleLoader::setInstance(nullptr);
  }
}

// A loaded buffer behaves like one read in place: "/sync" answers after the
// loads its client sent before it (another client's sync does not wait for
// them), and the completion message runs once the buffer is there.
TEST_F(SampleLoaderTest, SyncWaitsForTheLoadsBeforeItAndTheCompletionRunsOnInstall) {
  const std::string file = Path("ten.wav");
  WriteTestSoundFile(file, 10, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
  SampleLoaderThread loader(mLog.Sink());
  SampleLoader::setInstance(&loader);

  // Nothing loading: answered at once.
  ASSERT_EQ(Send(OscMessage("/sync", 1)), 0);
  EXPECT_EQ(ClientHeard(), std::vector<std::string>{"/synced 1"});

  // Not started, so the loads wait: so do the syncs after them, in order.
  const std::string setBus = OscMessage("/c_set", 0, 0.5f);
  const osc::Blob completion(setBus.data(), static_cast<osc::osc_bundle_element_size_t>(setBus.size()));
  ASSERT_EQ(Send(OscMessage("/b_allocRead", 4, file.c_str(), 0, 0, completion)), 0);
  ASSERT_EQ(Send(OscMessage("/sync", 2)), 0);
  ASSERT_EQ(Send(OscMessage("/b_allocRead", 5, Path("missing.wav").c_str())), 0);
  ASSERT_EQ(Send(OscMessage("/sync", 3)), 0);
  for (int i = 0; i < 5; ++i) loader.pollCompleted();
  EXPECT_TRUE(ClientHeard().empty());
  EXPECT_EQ(world->mControlBuses[0], 0.f) << "no completion before the buffer is installed";
  ASSERT_EQ(Send(OscMessage("/sync", 9), 2), 0);
  const std::vector<CapturedReply> other = TakeReplies();
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].client, Route(2).mReplyData);
  EXPECT_EQ(Heard(other[0].bytes), "/synced 9");

  ASSERT_TRUE(loader.start());
  EXPECT_EQ(Answers(loader, 2), (std::vector<std::string>{Done(4), Fail(5)}));
  EXPECT_EQ(ClientHeard(), (std::vector<std::string>{"/done 4", "/synced 2", "/fail 5", "/synced 3"}));
  EXPECT_EQ(world->mBuffers[4].mFrames, 10);
  EXPECT_EQ(world->mControlBuses[0], 0.5f) << "the completion message ran";
}

// A loader that notes the thread each file is closed on.
class CloseWatchingLoader : public SampleLoaderThread {
 public:
  using SampleLoaderThread::SampleLoaderThread;
  ~CloseWatchingLoader() override { stop(); }
  std::vector<std::thread::id> ClosedOn() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mClosedOn;
  }

 protected:
  void closeFile(SNDFILE* file) override {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mClosedOn.push_back(std::this_thread::get_id());
    }
    SampleLoaderThread::closeFile(file);
  }

 private:
  std::mutex mMutex;
  std::vector<std::thread::id> mClosedOn;
};

TEST_F(SampleLoaderTest, AFileTheReplacedBufferHeldOpenIsClosedOffTheAudioThread) {
  const std::string file = Path("ten.wav");
  WriteTestSoundFile(file, 10, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
  // A buffer that keeps its file open, as "b_read" with keep-open leaves it.
  ASSERT_EQ(Send(OscMessage("/b_alloc", 6, 10, 1)), 0);
  ASSERT_EQ(Send(OscMessage("/b_read", 6, file.c_str(), 0, -1, 0, 1)), 0);
  ASSERT_NE(world->mBufferMirror[6].mSndFile, nullptr);
  ClientHeard();

  CloseWatchingLoader loader(mLog.Sink());
  SampleLoader::setInstance(&loader);
  ASSERT_TRUE(loader.start());
  ASSERT_EQ(Send(OscMessage("/b_allocRead", 6, file.c_str())), 0);
  // This thread plays the audio thread: it installs, the loader closes.
  ASSERT_EQ(Answers(loader, 1), std::vector<std::string>{Done(6)});
  EXPECT_EQ(world->mBufferMirror[6].mSndFile, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (loader.ClosedOn().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const std::vector<std::thread::id> closedOn = loader.ClosedOn();
  ASSERT_EQ(closedOn.size(), 1u);
  EXPECT_NE(closedOn[0], std::this_thread::get_id());
}

}  // namespace
}  // namespace orvane::test
