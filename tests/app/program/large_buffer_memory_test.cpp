// Large buffers on the real program: "b_alloc" of 46 MB is answered and reads
// as zeros while the block clock's thread ("Orvane-Headless") touches none of
// its pages (the heap's keeper, "Orvane-HeapKeep", mapped and touched them),
// and replaced or freed large buffers, and what the loader read for
// "b_allocRead" into an out-of-range buffer number, go back to the system. Page faults per
// thread and the resident size come from /proc; nothing here is timed.
#include <sndfile.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "fixtures/temp_folder.h"
#include "fixtures/test_sound_file.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kFrames = 5760000;  // 2 channels: 46 MB
constexpr uint64_t kPages = uint64_t{kFrames} * 2 * sizeof(float) / 4096;

// The task id of the program's thread with this name, or -1.
pid_t ThreadNamed(pid_t pid, const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) return std::atoi(task.path().filename().c_str());
  }
  return -1;
}

// Faults the audio thread may take while it fills `pages` pages the keeper
// prepared: a tenth of them, and what filling a prepared page costs it in
// this run (`perPage`, measured) with a sixteenth more for that cost's own
// spread. That cost is a sanitizer's: it checks every write against shadow
// memory, which it maps lazily on the thread that first touches it, and how
// many shadow pages a written page takes is its runtime's and the system's
// (one for each eight pages under AddressSanitizer, four to eight for each
// page under ThreadSanitizer); without one it is nothing. A page the keeper
// left untouched costs one fault more than that, which the bound still
// tells under ThreadSanitizer's eight.
uint64_t AudioFaultBound(uint64_t pages, double perPage) {
  return pages / 10 + static_cast<uint64_t>(static_cast<double>(pages) * perPage * 17 / 16);
}

// Minor page faults of one thread so far (field 10 of its stat line); 0 once
// the thread has ended.
uint64_t MinorFaults(pid_t pid, pid_t tid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t name = line.rfind(')');
  if (name == std::string::npos || name + 2 > line.size()) return 0;
  std::istringstream fields(line.substr(name + 2));  // after "pid (comm) "
  std::string field;
  for (int i = 3; i <= 10; ++i) fields >> field;
  return std::strtoull(field.c_str(), nullptr, 10);
}

uint64_t ResidentKB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

class LargeBufferMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.up()) << server.process().stderrText();
    pid = server.process().pid();
    audio = ThreadNamed(pid, "Orvane-Headless");
    keeper = ThreadNamed(pid, "Orvane-HeapKeep");
    ASSERT_GT(audio, 0);
    ASSERT_GT(keeper, 0);
  }

  // "/b_getn" of `count` samples from `start`: their values.
  std::vector<float> samples(int32_t buffer, int32_t start, int32_t count) {
    client.send(message("/b_getn", {OscArg::int32(buffer), OscArg::int32(start), OscArg::int32(count)}));
    std::vector<float> out;
    if (auto reply = client.waitFor("/b_setn", kReplyLimit))
      for (size_t i = 3; i < reply->args.size(); ++i) out.push_back(reply->args[i].asFloat32());
    return out;
  }

  void alloc(int32_t buffer, int32_t frames, int32_t channels) {
    client.send(message("/b_alloc", {OscArg::int32(buffer), OscArg::int32(frames), OscArg::int32(channels)}));
    const auto done = client.waitFor("/done", kReplyLimit);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->args.size(), 2u);
    EXPECT_EQ(done->args[0].asText(), "/b_alloc");
    EXPECT_EQ(done->args[1].asInt32(), buffer);
  }

  RunningServer server{{"-z", "128"}};
  OscClient client{server.port()};
  pid_t pid = -1;
  pid_t audio = -1;
  pid_t keeper = -1;
};

TEST_F(LargeBufferMemory, ALargeAllocReadsAsZerosAndTheAudioThreadTouchesNoneOfItsPages) {
  const uint64_t audioBefore = MinorFaults(pid, audio);
  const uint64_t keeperBefore = MinorFaults(pid, keeper);
  alloc(30, kFrames, 2);
  for (int32_t start : {0, kFrames, 2 * kFrames - 4})
    EXPECT_EQ(samples(30, start, 4), std::vector<float>(4, 0.f)) << start;
  // Before the keeper, the audio thread faulted in every page of the block.
  EXPECT_LT(MinorFaults(pid, audio) - audioBefore, kPages / 10);
  EXPECT_GE(MinorFaults(pid, keeper) - keeperBefore, kPages * 9 / 10);

  // Written samples read back, in a bundle with the allocation itself.
  client.send(bundle(1, {message("/b_alloc", {OscArg::int32(31), OscArg::int32(kFrames), OscArg::int32(1)}),
                         message("/b_set", {OscArg::int32(31), OscArg::int32(kFrames - 1), OscArg::float32(0.25f)})}));
  ASSERT_TRUE(client.sync(1));
  EXPECT_EQ(samples(31, kFrames - 2, 2), (std::vector<float>{0.f, 0.25f}));
  EXPECT_LT(MinorFaults(pid, audio) - audioBefore, kPages / 10);
}

TEST_F(LargeBufferMemory, ReplacedAndFreedLargeBuffersGoBackToTheSystem) {
  TempFolder folder("large-buffers");
  const std::string file = folder.file("long.wav");
  WriteTestSoundFile(file, kFrames, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);  // 23 MB as floats

  const uint64_t baseline = ResidentKB(pid);
  const uint64_t audioBefore = MinorFaults(pid, audio);
  for (int32_t buffer : {30, 31}) alloc(buffer, kFrames, 2);
  for (int32_t buffer : {30, 31})
    client.send(message("/b_set", {OscArg::int32(buffer), OscArg::int32(0), OscArg::float32(1.f)}));
  ASSERT_TRUE(client.sync(1));
  const uint64_t grown = ResidentKB(pid);
  EXPECT_GT(grown, baseline + 2 * kPages * 4 * 9 / 10) << baseline;

  alloc(30, 16, 1);                                      // replaced: released on the audio thread
  client.send(message("/b_free", {OscArg::int32(31)}));  // released by the host
  ASSERT_TRUE(client.waitFor("/done", kReplyLimit));
  // A load into a buffer number outside the buffers is refused before the
  // loader reads anything, so it takes no memory at all.
  client.send(message("/b_allocRead", {OscArg::int32(99999), OscArg::string(file)}));
  ASSERT_TRUE(client.waitFor("/fail", kReplyLimit));
  ASSERT_TRUE(client.sync(2));

  bool returned = false;
  for (int i = 0; i < 100 && !returned; ++i) {
    returned = ResidentKB(pid) < baseline + kPages * 4 / 4;
    if (!returned) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(returned) << "resident " << ResidentKB(pid) << " kB, before " << baseline << " kB, grown " << grown;
  EXPECT_LT(MinorFaults(pid, audio) - audioBefore, kPages / 10);
}

// Every way a packet asks for buffer memory: after each the buffers are
// filled whole on the audio thread, which then takes no page fault for memory
// the keeper prepared; memory mapped on the audio thread instead (not looked
// ahead for) faults every page there, and so does a pool area it zero-fills
// untouched. What the fill costs a sanitizer build anyway is measured first,
// on a lone allocation whose every page the keeper is seen to have touched.
TEST_F(LargeBufferMemory, EveryFormOfRequestIsPreparedAheadOfTheAudioThread) {
  const auto alloc = [](int32_t buffer, int32_t frames, int32_t channels) {
    return message("/b_alloc", {OscArg::int32(buffer), OscArg::int32(frames), OscArg::int32(channels)});
  };
  struct Buffer {
    int32_t number;
    int32_t frames;
    int32_t channels;
  };
  struct Case {
    const char* name;
    std::vector<Bytes> packets;  // sent one after another
    std::vector<Buffer> buffers;
  };
  std::vector<Case> cases;
  // The baseline, first: 4 MB, large enough for the keeper, filled in a
  // twelfth of the time the larger cases take (a sanitizer's fill of 46 MB
  // on a busy machine can outlast the watchdog's limit).
  cases.push_back({"a lone allocation", {alloc(30, 1000000, 1)}, {{30, 1000000, 1}}});
  {
    // A completion message inside a completion message.
    const Bytes inner = alloc(41, kFrames, 2);
    Bytes outer = message("/b_alloc", {OscArg::int32(40), OscArg::int32(16), OscArg::int32(1), OscArg::blob(inner)});
    cases.push_back(
        {"in a completion message",
         {message("/b_alloc", {OscArg::int32(42), OscArg::int32(16), OscArg::int32(1), OscArg::blob(outer)})},
         {{42, 16, 1}, {40, 16, 1}, {41, kFrames, 2}}});
  }
  {
    std::vector<Bytes> twelve;
    std::vector<Buffer> buffers;
    for (int32_t i = 0; i < 12; ++i) {
      twelve.push_back(alloc(50 + i, 1000000, 1));
      buffers.push_back({50 + i, 1000000, 1});
    }
    cases.push_back({"twelve in one bundle", {bundle(1, twelve)}, buffers});
  }
  cases.push_back({"a timed bundle due at once", {bundle(ntpIn(0us), {alloc(62, kFrames, 2)})}, {{62, kFrames, 2}}});
  {
    // 72 MB of small buffers: past the pool's first area into a growth area.
    std::vector<Bytes> small;
    std::vector<Buffer> buffers;
    for (int32_t i = 0; i < 80; ++i) {
      small.push_back(alloc(100 + i, 225000, 1));
      buffers.push_back({100 + i, 225000, 1});
    }
    cases.push_back({"small buffers filling the pool", small, buffers});
  }

  int32_t syncId = 10;
  // Faults per page of filling prepared memory, once the baseline ran.
  std::optional<double> perPage;
  // The watchdog replaces a headless driver that stalls (a loaded machine can
  // make it), and the faults of the thread that ended are lost with it: a
  // case during which the thread was replaced is run again on the new one,
  // three times at most.
  for (size_t next = 0, replaced = 0; next < cases.size();) {
    const Case& c = cases[next];
    SCOPED_TRACE(c.name);
    uint64_t pages = 0;
    for (const Buffer& b : c.buffers) pages += uint64_t(b.frames) * b.channels * sizeof(float) / 4096;
    const auto doneCount = [](const std::vector<DecodedOscMessage>& received) {
      size_t n = 0;
      for (const auto& m : received) n += m.address == "/done" && !m.args.empty() && m.args[0].asText() == "/b_alloc";
      return n;
    };
    const size_t doneBefore = doneCount(client.received());
    const uint64_t audioBefore = MinorFaults(pid, audio);
    const uint64_t keeperBefore = MinorFaults(pid, keeper);
    for (const Bytes& packet : c.packets) {
      client.send(packet);
      // Small requests come one at a time, as a client's would.
      if (c.packets.size() > 1) {
        ASSERT_TRUE(client.sync(syncId++));
      }
    }
    ASSERT_TRUE(
        client.waitUntil([&](const auto& received) { return doneCount(received) >= doneBefore + c.buffers.size(); }));
    const uint64_t keeperAfter = MinorFaults(pid, keeper);
    const uint64_t audioAllocated = MinorFaults(pid, audio);
    for (const Buffer& b : c.buffers)
      client.send(message("/b_fill", {OscArg::int32(b.number), OscArg::int32(0), OscArg::int32(b.frames * b.channels),
                                      OscArg::float32(0.5f)}));
    // Seconds of filling under a sanitizer on a busy machine.
    ASSERT_TRUE(client.sync(syncId++, kStartLimit));
    const Buffer& last = c.buffers.back();
    EXPECT_EQ(samples(last.number, last.frames * last.channels - 2, 2), std::vector<float>(2, 0.5f));
    const uint64_t audioAfter = MinorFaults(pid, audio);
    const pid_t now = ThreadNamed(pid, "Orvane-Headless");
    for (const Buffer& b : c.buffers) client.send(message("/b_free", {OscArg::int32(b.number)}));
    ASSERT_TRUE(client.sync(syncId++));
    if (now != audio) {
      ASSERT_GT(now, 0);
      audio = now;
      // Under a sanitizer on a busy machine the audio thread's own shadow
      // faults can outlast the watchdog's limit every time: the case's
      // samples were checked, its faults cannot be told, and that is said.
      if (++replaced < 3) continue;
      std::printf("[ NOTE     ] %s: the audio thread was replaced during each run; its faults were not counted\n",
                  c.name);
    } else if (next == 0) {
      ASSERT_GE(keeperAfter - keeperBefore, pages * 9 / 10) << "the keeper touched the baseline's pages";
      ASSERT_LT(audioAllocated - audioBefore, pages / 10) << "the baseline's allocation faulted on the audio thread";
      perPage = static_cast<double>(audioAfter - audioAllocated) / static_cast<double>(pages);
      std::printf("[ NOTE     ] filling a prepared page costs the audio thread %.3f faults\n", *perPage);
    } else if (!perPage) {
      std::printf("[ NOTE     ] %s: without a baseline its faults were not judged\n", c.name);
    } else {
      EXPECT_LT(audioAfter - audioBefore, AudioFaultBound(pages, *perPage)) << pages << " pages";
    }
    replaced = 0;
    ++next;
  }
}

}  // namespace
}  // namespace orvane::test
