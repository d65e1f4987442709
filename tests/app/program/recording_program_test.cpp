// Recordings of the real program driven from outside: a take across a
// device switch to another rate, a disk that holds its writes (an ext4
// image of the test's own, loop-mounted and frozen with fsfreeze, as a
// stalled USB stick or a hung network share holds them) under a start, a
// stop and a shutdown, a start at 4 MHz and a shutdown while it fills its
// buffer, and the reasons a start is refused for its path. Files are read
// back with libsndfile.
#include <sched.h>
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fixtures/sanitizer_build.h"
#include "fixtures/temp_folder.h"
#include "fixtures/test_sound_file.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

// How long the test waits for what the program does while a disk holds the
// recording: far past the program's own bounds (a take's close gives up
// after two seconds), so that only a program that waits on the disk runs
// into it, however slow the machine.
constexpr auto kHeldDiskLimit = 60s;

std::string refusedPath(const std::string& why) {
  return "unsupported format/bitDepth (or unwritable path): wav/24: " + why;
}

// An ext4 file system in an image of the test's own, loop-mounted, that the
// test freezes and thaws. Unmounted and removed at the end, thawed first.
class FreezableDisk {
 public:
  FreezableDisk() {
    if (::geteuid() != 0) {
      mWhy = "mounting a loop device needs root";
      return;
    }
    if (std::system("command -v mkfs.ext4 fsfreeze mount umount >/dev/null 2>&1") != 0) {
      mWhy = "no mkfs.ext4, fsfreeze, mount or umount here";
      return;
    }
    if (mFolder.path().empty()) {
      mWhy = "no temporary folder";
      return;
    }
    mImage = mFolder.file("disk.img");
    mMount = mFolder.file("mnt");
    std::filesystem::create_directories(mMount);
    if (!run("truncate -s 64M '" + mImage + "' && mkfs.ext4 -q -F '" + mImage + "'")) {
      mWhy = "mkfs.ext4 failed on an image";
      return;
    }
    if (!run("mount -o loop '" + mImage + "' '" + mMount + "'")) {
      mWhy = "no loop device can be had here (mount -o loop failed)";
      return;
    }
    mMounted = true;
    if (!freeze() || !thaw()) mWhy = "fsfreeze does not work on the loop mount here";
  }
  ~FreezableDisk() {
    if (!mMounted) return;
    (void)thaw();
    (void)run("umount '" + mMount + "' || umount -l '" + mMount + "'");
  }
  FreezableDisk(const FreezableDisk&) = delete;
  FreezableDisk& operator=(const FreezableDisk&) = delete;

  [[nodiscard]] bool ready() const { return mMounted && mWhy.empty(); }
  [[nodiscard]] const std::string& why() const { return mWhy; }
  [[nodiscard]] std::string file(const std::string& name) const { return mMount + "/" + name; }
  bool freeze() {
    mFrozen = run("fsfreeze -f '" + mMount + "'");
    return mFrozen;
  }
  bool thaw() {
    if (!mFrozen) return true;
    mFrozen = !run("fsfreeze -u '" + mMount + "'");
    return !mFrozen;
  }

 private:
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

  TempFolder mFolder{"frozen"};
  std::string mImage, mMount, mWhy;
  bool mMounted = false;
  bool mFrozen = false;
};

bool answeredYet(const OscClient& client, const std::string& address) {
  for (const DecodedOscMessage& m : client.received())
    if (m.address == address) return true;
  return false;
}

// Whether the process has ended all it runs itself: reaped, or a zombie
// whose last thread the kernel still holds (a call on a frozen disk cannot
// be cut short, not even by the end of the process).
bool programEnded(ServerProcess& process) {
  if (!process.running()) return true;
  std::ifstream stat("/proc/" + std::to_string(process.pid()) + "/stat");
  std::string pid, name, state;
  stat >> pid >> name >> state;
  return state == "Z";
}

// Whether "/status.reply" came before the reply at `address` (or that reply
// has not come at all).
bool statusAnsweredBefore(const OscClient& client, const std::string& address) {
  for (const DecodedOscMessage& m : client.received()) {
    if (m.address == "/status.reply") return true;
    if (m.address == address) return false;
  }
  return false;
}

// A start and a stop of a take on a frozen disk hold only the reply to that
// start or stop: a "/status" sent behind it, from the same socket so that it
// reaches the server after it, is answered while the disk still holds the
// file, and the start or stop is answered once the disk lets go. (A server
// that did the file work where it answers clients would answer nothing
// until the thaw.)
TEST(RecordingProgram, AFrozenDiskHoldsOnlyTheRecordingsOwnClient) {
  FreezableDisk disk;
  if (!disk.ready()) GTEST_SKIP() << disk.why();
  RunningServer server;
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient asker(server.port());
  const std::string path = disk.file("x.wav");

  // The command on a frozen disk, a "/status" behind it, and the command's
  // reply once the disk is thawed.
  const auto heldByTheDisk = [&](const Bytes& command, const std::string& reply) {
    EXPECT_TRUE(disk.freeze());
    asker.send(command);
    asker.send(message("/status"));
    EXPECT_TRUE(asker.waitFor("/status.reply", kHeldDiskLimit)) << "the frozen disk held the next command";
    EXPECT_FALSE(answeredYet(asker, reply)) << "the disk let go of " << reply << " while frozen";
    EXPECT_TRUE(disk.thaw());
    return asker.waitFor(reply, kReplyLimit);
  };
  const auto started =
      heldByTheDisk(message("/orvane/record/start", {OscArg::string(path), OscArg::string("wav"), OscArg::int32(24)}),
                    "/orvane/record/start.reply");
  ASSERT_TRUE(started) << server.process().stderrText();
  EXPECT_EQ(argsText(started->args), argsText({OscArg::int32(1), OscArg::string(path)}));
  // More than a second of the take is on disk before the stop: waited for,
  // not slept for, as a loaded machine renders a second of audio in more
  // than a second (and a headless server drops what it fell far behind).
  // The take keeps at most two channels of 24 bits; its header is smaller
  // than the margin.
  constexpr std::uintmax_t kSecondAndMore = 48000u * 2u * 3u + 4096u;
  const auto bytesOnDisk = [&] {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? std::uintmax_t{0} : size;
  };
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (bytesOnDisk() <= kSecondAndMore && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_GT(bytesOnDisk(), kSecondAndMore) << server.process().stderrText();
  const auto stopped = heldByTheDisk(message("/orvane/record/stop"), "/orvane/record/stop.reply");
  ASSERT_TRUE(stopped) << server.process().stderrText();
  EXPECT_EQ(argsText(stopped->args), argsText({OscArg::int32(1), OscArg::string(path)}));

  bool opened = false;
  const SF_INFO info = ReadSoundFileInfo(path, &opened);
  ASSERT_TRUE(opened);
  EXPECT_EQ(info.samplerate, 48000);
  EXPECT_GT(info.frames, 48000) << "a second and more";
}

// SIGTERM while a start waits on a frozen disk: the program ends while the
// disk still holds the call, says what it left to the system, and exits 0
// once the kernel lets go of the call it could not cut short.
TEST(RecordingProgram, SigtermDuringAFrozenStartEndsTheProgram) {
  FreezableDisk disk;
  if (!disk.ready()) GTEST_SKIP() << disk.why();
  RunningServer server;
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient asker(server.port());
  ASSERT_TRUE(disk.freeze());
  asker.send(
      message("/orvane/record/start", {OscArg::string(disk.file("x.wav")), OscArg::string("wav"), OscArg::int32(24)}));
  std::this_thread::sleep_for(1s);
  server.process().sendSignal(SIGTERM);
  bool ended = false;
  if (ORVANE_ADDRESS_SANITIZER) {
    // The leak check at exit first stops every thread, which one inside the
    // frozen disk's call cannot be until the thaw: there the shutdown's own
    // line, written once its bound has passed, shows it did not wait.
    ended = server.process().waitForStderr("[recording] the disk still holds", kHeldDiskLimit);
  } else {
    const auto deadline = std::chrono::steady_clock::now() + kHeldDiskLimit;
    while (!programEnded(server.process()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ended = programEnded(server.process());
  }
  ASSERT_TRUE(disk.thaw());
  EXPECT_TRUE(ended) << "not ended while the disk held the start";
  EXPECT_EQ(server.process().waitForExit(kStartLimit), 0);
  EXPECT_NE(server.process().stderrText().find("[recording] the disk still holds"), std::string::npos)
      << server.process().stderrText();
}

// A start at 4 MHz fills a buffer of ten seconds (320 MB): that is the
// recording's thread's work, and a "/status" sent behind the start is
// answered before it. (A server that filled the buffer where it answers
// clients would answer the start first.)
TEST(RecordingProgram, AStartAtFourMegahertzHoldsNoOtherClient) {
#if ORVANE_THREAD_SANITIZER
  GTEST_SKIP() << "four million samples a second is more than a ThreadSanitizer build renders";
#endif
  TempFolder folder("fastrec");
  ASSERT_FALSE(folder.path().empty());
  RunningServer server({"-S", "4000000"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient asker(server.port());
  const std::string path = folder.file("fast.wav");
  asker.send(message("/orvane/record/start", {OscArg::string(path), OscArg::string("wav"), OscArg::int32(24)}));
  asker.send(message("/status"));
  // The fill itself may take many seconds on a loaded machine.
  const auto started = asker.waitFor("/orvane/record/start.reply", 6 * kReplyLimit);
  ASSERT_TRUE(started) << server.process().stderrText();
  EXPECT_EQ(argsText(started->args), argsText({OscArg::int32(1), OscArg::string(path)}));
  EXPECT_TRUE(statusAnsweredBefore(asker, "/orvane/record/start.reply")) << "the fill held the next command";
  asker.send(message("/orvane/record/stop"));
  ASSERT_TRUE(asker.waitFor("/orvane/record/stop.reply", kReplyLimit));
}

// A thread of another process held on one core of this process's: put in
// the idle class there beside a thread of the test's own that spins at the
// usual priority, so that the thread gets next to no time however quick the
// machine. Everything is put back by release() (at the latest when the hold
// is destroyed): the thread's class and cores as they were, the spinner
// stopped. A test releases the hold before it waits for the process to end,
// as a thread left in the idle class on a core that other work shares may
// get no time for as long as that work runs, and the process cannot end
// before its every thread has.
class IdleHold {
 public:
  explicit IdleHold(pid_t tid) : mTid(tid) {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) ++cpu;
    if (::sched_getaffinity(mTid, sizeof mCores, &mCores) != 0) return;
    mPolicy = ::sched_getscheduler(mTid);
    if (mPolicy < 0 || ::sched_getparam(mTid, &mParam) != 0) return;
    mSpinner = std::thread([this, cpu] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      (void)::sched_setaffinity(0, sizeof one, &one);
      while (!mStop.load(std::memory_order_relaxed)) {}
    });
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    const sched_param idle{};
    mHeld = ::sched_setaffinity(mTid, sizeof one, &one) == 0 && ::sched_setscheduler(mTid, SCHED_IDLE, &idle) == 0;
  }
  ~IdleHold() { release(); }
  IdleHold(const IdleHold&) = delete;
  IdleHold& operator=(const IdleHold&) = delete;

  [[nodiscard]] bool held() const { return mHeld; }
  // The thread's class and cores as they were, and the spinner stopped. A
  // thread that has ended meanwhile needs nothing.
  void release() {
    if (mPolicy >= 0) {
      (void)::sched_setscheduler(mTid, mPolicy, &mParam);
      (void)::sched_setaffinity(mTid, sizeof mCores, &mCores);
      mPolicy = -1;
    }
    mStop = true;
    if (mSpinner.joinable()) mSpinner.join();
  }

 private:
  pid_t mTid;
  cpu_set_t mCores{};
  int mPolicy = -1;
  sched_param mParam{};
  bool mHeld = false;
  std::atomic<bool> mStop{false};
  std::thread mSpinner;
};

// The thread of the process with that name (at most 15 characters, as the
// kernel keeps them), or 0.
pid_t threadNamed(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream comm(entry.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return 0;
}

// The minor page faults a thread has taken: every page of a buffer it
// fills for the first time is one.
long minorFaults(pid_t pid, pid_t tid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // After the name in parentheses: state, ppid, pgrp, session, tty, tpgid,
  // flags, then minflt.
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  std::string skipped;
  for (int i = 0; i < 7; ++i) fields >> skipped;
  long faults = -1;
  fields >> faults;
  return faults;
}

// SIGTERM while a start at 4 MHz fills its ten-second buffer (320 MB, no
// disk call): the shutdown does not wait for the fill, and its line says
// the buffer holds the start, not the disk. The recording's thread is held
// in the fill far longer than the shutdown's bound (IdleHold), and SIGTERM
// comes once the fill has begun, so the line is the same on any machine.
// The hold ends once the line is there: the program then ends, its thread
// let go, whatever else runs on the machine.
TEST(RecordingProgram, SigtermWhileAStartFillsItsBufferSaysTheBufferHoldsIt) {
#if ORVANE_THREAD_SANITIZER
  GTEST_SKIP() << "four million samples a second is more than a ThreadSanitizer build renders";
#endif
  TempFolder folder("fillrec");
  ASSERT_FALSE(folder.path().empty());
  RunningServer server({"-S", "4000000"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient asker(server.port());
  const auto start = [&](const std::string& path) {
    asker.send(message("/orvane/record/start", {OscArg::string(path), OscArg::string("wav"), OscArg::int32(24)}));
  };
  // A start refused for its path brings the recording's thread up.
  start(folder.path());
  ASSERT_TRUE(asker.waitFor("/orvane/record/start.reply", kReplyLimit)) << server.process().stderrText();
  const pid_t recorder = threadNamed(server.process().pid(), "Orvane-RecordIO");
  ASSERT_NE(recorder, 0);

  // Destroyed before the server: whatever fails below, the server's end is
  // never waited for while its thread is held.
  IdleHold hold(recorder);
  ASSERT_TRUE(hold.held());

  const long before = minorFaults(server.process().pid(), recorder);
  ASSERT_GE(before, 0);
  start(folder.file("fill.wav"));
  const auto deadline = std::chrono::steady_clock::now() + kHeldDiskLimit;
  while (minorFaults(server.process().pid(), recorder) < before + 100 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(minorFaults(server.process().pid(), recorder), before + 100) << "the fill never began";
  server.process().sendSignal(SIGTERM);
  EXPECT_TRUE(server.process().waitForStderr(
      "[recording] a recording being opened still fills its ten-second buffer in memory (no disk holds it): its "
      "start is left unfinished\n",
      kHeldDiskLimit))
      << server.process().stderrText();
  hold.release();
  EXPECT_EQ(server.process().waitForExit(kHeldDiskLimit), 0);
  EXPECT_EQ(server.process().stderrText().find("the disk still holds"), std::string::npos)
      << server.process().stderrText();
  EXPECT_EQ(server.process().stderrText().find("[recording] started"), std::string::npos)
      << "the fill ended before the shutdown: the test did not hold it";
}

// A start refused for its path keeps its text and says the system's reason;
// a server without outputs says that alone, for neither its format nor its
// path is at fault.
TEST(RecordingProgram, AStartRefusedForItsPathSaysTheRealCause) {
  TempFolder folder("refusedrec");
  ASSERT_FALSE(folder.path().empty());
  const std::string plain = folder.file("plain");
  std::ofstream(plain) << "a file, not a folder";
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::string path;
    std::string reason;
  };
  const Row rows[] = {
      {"a parent that is a file", {}, plain + "/x.wav", refusedPath("Not a directory")},
      {"a parent the system cannot make", {}, "/proc/nonexistent/x.wav", refusedPath("No such file or directory")},
      {"a server without outputs", {"-o", "0"}, folder.file("none.wav"), "no output channels to record"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RunningServer server(row.args);
    ASSERT_TRUE(server.up()) << server.process().stderrText();
    OscClient client(server.port());
    client.send(message("/orvane/record/start", {OscArg::string(row.path), OscArg::string("wav"), OscArg::int32(24)}));
    const auto answer = client.waitFor("/orvane/record/start.reply", kReplyLimit);
    ASSERT_TRUE(answer) << server.process().stderrText();
    EXPECT_EQ(argsText(answer->args), argsText({OscArg::int32(0), OscArg::string(row.reason)}));
    EXPECT_FALSE(std::filesystem::exists(row.path));
  }
}

// A take across a device switch to another rate ends at the switch: the
// file holds the frames played before it, at the rate its header says, the
// stop answers 0 with the reason and a line says it when it happens. The
// synth is made again after the switch, so frames at the new rate were
// played and would have gone in.
TEST(RecordingProgram, ATakeEndsWhereTheRateChangesWithATrueHeader) {
  TempFolder folder("raterec");
  ASSERT_FALSE(folder.path().empty());
  RunningServer server;
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  client.send(message("/orvane/notify"));
  ASSERT_TRUE(client.waitFor("/orvane/notify.reply", kReplyLimit));
  const std::string sine = std::string(ORVANE_SOURCE_DIR) + "/synthdefs/sine.hxsyndef";
  client.send(message("/d_load", {OscArg::string(sine)}));
  ASSERT_TRUE(client.waitFor("/done", kReplyLimit)) << server.process().stderrText();

  struct Row {
    const char* format;
    int32_t bits;
    int from, to;
  };
  const Row rows[] = {
      {"wav", 24, 48000, 44100},
      {"wav", 32, 44100, 96000},
      {"flac", 24, 96000, 48000},
  };
  int32_t node = 1000;
  for (const Row& row : rows) {
    const std::string path = folder.file(std::to_string(row.to) + "." + row.format);
    SCOPED_TRACE(path);
    client.send(message("/s_new", {OscArg::string("sine"), OscArg::int32(node++), OscArg::int32(0), OscArg::int32(0)}));
    client.send(
        message("/orvane/record/start", {OscArg::string(path), OscArg::string(row.format), OscArg::int32(row.bits)}));
    const auto started = client.waitFor("/orvane/record/start.reply", kReplyLimit);
    ASSERT_TRUE(started) << server.process().stderrText();
    ASSERT_EQ(argsText(started->args), argsText({OscArg::int32(1), OscArg::string(path)}));
    std::this_thread::sleep_for(1s);
    client.send(message("/orvane/devices/switch", {OscArg::string(""), OscArg::float32(static_cast<float>(row.to))}));
    const auto done = client.waitFor("/orvane/devices/switch.done", 2 * kReplyLimit);
    ASSERT_TRUE(done && done->args.size() == 10) << server.process().stderrText();
    ASSERT_EQ(done->args[0].asInt32(), 1) << done->args[5].asText();
    ASSERT_EQ(done->args[8].asFloat32(), static_cast<float>(row.to));
    client.send(message("/s_new", {OscArg::string("sine"), OscArg::int32(node++), OscArg::int32(0), OscArg::int32(0)}));
    std::this_thread::sleep_for(1s);
    client.send(message("/orvane/record/stop"));
    const auto stopped = client.waitFor("/orvane/record/stop.reply", kReplyLimit);
    ASSERT_TRUE(stopped && stopped->args.size() == 2) << server.process().stderrText();

    bool opened = false;
    const SF_INFO info = ReadSoundFileInfo(path, &opened);
    ASSERT_TRUE(opened);
    EXPECT_EQ(info.samplerate, row.from) << "the rate the frames were played at";
    const std::string reason = "the rate changed from " + std::to_string(row.from) + "Hz to " + std::to_string(row.to) +
                               "Hz: the take ended after " + std::to_string(info.frames) + " frames";
    EXPECT_EQ(argsText(stopped->args), argsText({OscArg::int32(0), OscArg::string(reason + ": " + path)}));
    EXPECT_TRUE(server.process().waitForStderr("[recording] " + reason + ": " + path + "\n", kReplyLimit))
        << server.process().stderrText();
  }
}

}  // namespace
}  // namespace orvane::test
