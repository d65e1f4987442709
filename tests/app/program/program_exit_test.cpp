// The program's exits without serving: the informational options, the device
// listing, command lines that are refused, settings no World can be built
// from and a command port another program holds, each run as the real
// program.
// Texts are compared byte for byte where the program owns them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/console_output.h"
#include "fixtures/available_memory.h"
#include "fixtures/jack_dummy_server.h"
#include "fixtures/sanitizer_build.h"
#include "platform/socket_address.h"
#include "platform/udp_socket.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

struct ExitRow {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

const std::string kPickOne =
    "[orvane] ERROR: pick at most one of --tcp / --uds / --uds-dgram / --pipe / --shm-commands\n";

TEST(ProgramExit, InformationalAndRefusedCommandLines) {
  const std::string usage(usageText()), version = versionLine(), refusedUsage(usageLine());
  const std::vector<ExitRow> rows = {
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"-v"}, 0, version, ""},
      {{"-V"}, 0, version, ""},
      {{"-h", "-v"}, 0, usage, ""},
      {{"-v", "-h"}, 0, version, ""},
      // The informational pass comes before every check.
      {{"--tcp", "1", "--pipe", "p", "--list-devices", "-v"}, 0, version, ""},
      {{"--tcp", "9000", "--pipe", "p"}, 1, "", kPickOne},
      {{"--uds", "/tmp/a", "--shm-commands"}, 1, "", kPickOne},
      {{"--shm-commands", "-u", "0"},
       1,
       "",
       "[orvane] ERROR: --shm-commands needs -u > 0 (the port names the SHM segment)\n"},
      // A mistake in the options is refused before anything starts, with
      // its line and the usage line: a server never runs on options it
      // did not understand.
      {{"--headles", "-u", "0"}, 1, "", "[orvane] unknown flag: --headles\n" + refusedUsage},
      {{"-u", "abc", "--headless"}, 1, "", "[orvane] bad value for -u: 'abc'\n" + refusedUsage},
      {{"--headless", "--tcp"}, 1, "", "[orvane] --tcp needs a value\n" + refusedUsage},
      {{"--app-name", "-u", "0", "--headless"}, 1, "", "[orvane] --app-name needs a value\n" + refusedUsage},
      {{"-u", "-5", "--headless"}, 1, "", "[orvane] bad value for -u: '-5'\n" + refusedUsage},
      {{"--headless", "--tcp", "0"}, 1, "", "[orvane] bad value for --tcp: '0'\n" + refusedUsage},
      {{"--headless", "--pipe", ""}, 1, "", "[orvane] bad value for --pipe: ''\n" + refusedUsage},
      {{"-q", "1", "--zap", "--shm-commands", "-u", "0"}, 1, "", "[orvane] unknown flag: -q\n" + refusedUsage},
      // Numbers once taken for others (a buffer the device chooses, two
      // outputs, the nearest connection limit) and a driver no type has
      // (once the default driver instead) are refused as well.
      {{"--headless", "-Z", "-5"}, 1, "", "[orvane] bad value for -Z: '-5'\n" + refusedUsage},
      {{"--headless", "-o", "-2"}, 1, "", "[orvane] bad value for -o: '-2'\n" + refusedUsage},
      {{"--headless", "--max-connections", "0"},
       1,
       "",
       "[orvane] bad value for --max-connections: '0'\n" + refusedUsage},
      {{"--headless", "--max-connections", "-3"},
       1,
       "",
       "[orvane] bad value for --max-connections: '-3'\n" + refusedUsage},
      {{"--headless", "--max-connections", "1025"},
       1,
       "",
       "[orvane] bad value for --max-connections: '1025'\n" + refusedUsage},
      {{"--headless", "--audio-driver", "Nosuch"},
       1,
       "",
       "[orvane] bad value for --audio-driver: 'Nosuch'\n" + refusedUsage},
  };
  for (const ExitRow& row : rows) {
    std::string line;
    for (const std::string& a : row.args) line += a + " ";
    SCOPED_TRACE(line);
    const Finished f = runProgram(row.args);
    EXPECT_EQ(f.status, row.status);
    EXPECT_EQ(f.out, row.out);
    EXPECT_EQ(f.err, row.err);
  }
}

TEST(ProgramExit, ListDevicesWinsOverEveryOtherOptionAndServesNothing) {
  const uint16_t port = pickUdpPort();
  const Finished f = runProgram({"-u", std::to_string(port), "--tcp", "9000", "--pipe", "p", "--list-devices"});
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(
      f.out.rfind(
          "\n  Audio Devices\n  \u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\n\n", 0),
      0u)
      << f.out;
  EXPECT_EQ(f.err.find("ERROR"), std::string::npos) << "the transport options were never read";
  EXPECT_EQ(f.err.find("UDP port"), std::string::npos) << "no banner: nothing is served";
  EXPECT_FALSE(sharedSegmentExists(port));
}

// What a program that cannot serve must leave behind: an exit with status 1
// (not a server that runs on unreachable), its error line, no banner, no
// "running" state and no shared segment of its port.
void expectRefusedBoot(const Finished& f, uint16_t port, const std::string& line) {
  EXPECT_EQ(f.status, 1) << f.err;
  EXPECT_NE(f.err.find(line), std::string::npos) << "expected the line: " << line << "\n" << f.err;
  EXPECT_EQ(f.err.find("  UDP port " + std::to_string(port) + "\n"), std::string::npos) << "no banner\n" << f.err;
  EXPECT_EQ(f.err.find("-> running"), std::string::npos) << f.err;
  const bool segmentLeft = sharedSegmentExists(port);
  EXPECT_FALSE(segmentLeft);
  if (segmentLeft) removeSharedSegment(port);
}

TEST(ProgramExit, SettingsNoWorldCanBeBuiltFromEndTheBootWithStatus1) {
  struct Row {
    std::vector<std::string> args;
    std::string line;  // after "[orvane] ERROR: "
  };
  const std::vector<Row> rows = {
      {{"-n", "0"}, "the World cannot come up: max nodes (-n) is 0; at least 1 is needed"},
      {{"-a", "1", "-o", "2"},
       "the World cannot come up: audio bus channels (-a) 1 cannot hold 0 inputs (-i) and 2 outputs (-o)"},
      {{"-m", "0"}, "the World cannot come up: real-time memory in KB (-m) is 0; at least 1 is needed"},
      {{"-a", "0"}, "the World cannot come up: audio bus channels (-a) is 0; at least 1 is needed"},
      {{"-c", "0"}, "the World cannot come up: control bus channels (-c) is 0; at least 1 is needed"},
      {{"-w", "0"}, "the World cannot come up: max wire buffers (-w) is 0; at least 1 is needed"},
      {{"-o", "100000"},
       "the World cannot come up: audio bus channels (-a) 1024 cannot hold 0 inputs (-i) and 100000 outputs (-o)"},
      {{"-S", "0"}, "the World cannot come up: sample rate (-S) 0 Hz is below 8000 Hz"},
      // Too little for the World's tables: no check foresees it, the
      // World's own bring-up refuses it, and the line names every value.
      {{"-m", "1"},
       "the World did not come up (FAILURE IN SERVER: HashTable allocation failed: out of memory!) with -S 48000 "
       "-z 128 -i 0 -o 2 -a 1024 -c 16384 -b 1024 -n 1024 -m 1 -w 64"},
  };
  for (const Row& row : rows) {
    const uint16_t port = pickUdpPort();
    std::vector<std::string> args{"-u", std::to_string(port), "--headless", "-z", "128"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    SCOPED_TRACE(row.args[0] + " " + row.args[1]);
    expectRefusedBoot(runProgram(args, kStartLimit), port, "[orvane] ERROR: " + row.line + "\n");
  }
}

// The port's shared segment name held by an object of another account: the
// boot ends with status 1, and both its first line and its last name the
// object and its owner (the last once blamed the settings); the object is
// left as it was, neither used nor removed.
// Counts whose memory is more than the machine can give now are refused
// before the World is asked for it, naming the options, as a count of 0 is:
// one alone, and several that each fit but not together (the counts were
// once weighed one at a time, each against all of the machine's memory, so
// that 45 GB of them passed on a machine of 24). The figure is taken from
// the machine here: counts of twice what it has available alone, and of 0.6
// times each for two together, so that the rows hold as other programs
// come and go meanwhile. The last row makes the machine smaller by a limit
// on the program's address space: "-c 2147483647" (16 GiB of buses) once
// had the boot fill pages for minutes, deaf to SIGTERM.
TEST(ProgramExit, CountsPastWhatTheMachineCanGiveAreRefusedAloneAndTogetherNamingTheirOptions) {
  const uint64_t available = availableMemoryNow();
  ASSERT_GT(available, 0u) << "/proc/meminfo says nothing of the memory available";
  // Bytes each at "-z 128": an audio bus channel 128 samples and a stamp, a
  // buffer two records of 56 bytes and two words.
  constexpr uint64_t kAudioBusBytes = 128 * 4 + 4;
  constexpr uint64_t kBufferBytes = 2 * 56 + 2 * 4;
  auto count = [](double bytes, uint64_t each) {
    return std::to_string(std::min<uint64_t>(static_cast<uint64_t>(bytes) / each, 2147483647));
  };
  const std::string alone = count(2.0 * static_cast<double>(available), kBufferBytes);
  const std::string audio = count(0.6 * static_cast<double>(available), kAudioBusBytes);
  const std::string buffers = count(0.6 * static_cast<double>(available), kBufferBytes);
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // in the refusal, in this order
    rlim_t addressSpace = RLIM_INFINITY;
  };
  const std::vector<Row> rows = {
      {{"-b", alone},
       {"buffers (-b) " + alone + " take more than the ", " bytes this machine can give now (120 each)\n"}},
      {{"-a", audio, "-b", buffers},
       {"control bus channels (-c) 16384, audio bus channels (-a) " + audio + ", buffers (-b) " + buffers +
            " and max wire buffers (-w) 64 take ",
        " bytes together, more than the ", " bytes this machine can give now\n"}},
      {{"-c", "2147483647"}, {"control bus channels (-c) 2147483647 take more than the "}, rlim_t{8} << 30},
      // Just under what the limit leaves when the counts are weighed: the
      // rest of the boot takes the difference, and the count once passed and
      // failed later with "engine heap exhausted", naming no option.
      {{"-c", "320000000"}, {"control bus channels (-c) 320000000 take more than the "}, rlim_t{3} << 30},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.args[1]);
    const bool limited = row.addressSpace != RLIM_INFINITY;
#if ORVANE_ADDRESS_SANITIZER || ORVANE_THREAD_SANITIZER
    // The sanitizer reserves far more address space than any limit on it
    // leaves room for.
    if (limited) continue;
#endif
    const uint16_t port = pickUdpPort();
    std::vector<std::string> args{"-u", std::to_string(port), "--headless", "-z", "128"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
    ASSERT_TRUE(!limited || before.rlim_max == RLIM_INFINITY || before.rlim_max >= row.addressSpace);
    // The program inherits the limit when it is started; this process keeps
    // it only meanwhile.
    std::unique_ptr<ServerProcess> program;
    {
      const rlimit during{limited ? row.addressSpace : before.rlim_cur, before.rlim_max};
      ASSERT_EQ(::setrlimit(RLIMIT_AS, &during), 0);
      program = std::make_unique<ServerProcess>(args);
      ASSERT_EQ(::setrlimit(RLIMIT_AS, &before), 0);
    }
    Finished f;
    f.status = program->waitForExit(kStartLimit);
    f.err = program->stderrText();
    const std::string refusal = "[orvane] ERROR: the World cannot come up: ";
    expectRefusedBoot(f, port, refusal + row.lines.front());
    size_t at = f.err.find(refusal);
    for (const std::string& line : row.lines) {
      at = at == std::string::npos ? at : f.err.find(line, at);
      EXPECT_NE(at, std::string::npos) << "expected in order: " << line << "\n" << f.err;
    }
  }
}

TEST(ProgramExit, ASegmentNameAnotherAccountHoldsIsNamedWithItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "an object of another account can be made by root only";
  constexpr uid_t kOther = 65534;
  const uint16_t port = pickUdpPort();
  const std::string path = "/dev/shm/Orvane_" + std::to_string(port);
  std::ofstream(path) << "another account's";
  ASSERT_EQ(::chown(path.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const Finished f = runProgram({"-u", std::to_string(port), "--headless", "-z", "128"}, kStartLimit);
  const std::string refusal = "CreateFileMapping failed for Orvane_" + std::to_string(port) +
                              ": the object belongs to another account (uid 65534";
  EXPECT_EQ(f.status, 1) << f.err;
  EXPECT_NE(f.err.find("[orvane] shared memory creation failed: " + refusal), std::string::npos) << f.err;
  EXPECT_NE(f.err.find("[orvane] ERROR: the World did not come up (" + refusal), std::string::npos) << f.err;
  EXPECT_EQ(f.err.find("World_New returned null"), std::string::npos) << f.err;
  struct stat held {};
  EXPECT_EQ(::stat(path.c_str(), &held), 0) << "the object was removed";
  EXPECT_EQ(held.st_uid, kOther);
  EXPECT_EQ(held.st_size, 17) << "the object was changed";
  ::unlink(path.c_str());
}

// On a device the inputs the World needs room for are those the boot
// opened ("-i"), not all the device has: the test's JACK server has two
// capture ports, and "-i 1" with "-o 2" fits three audio bus channels (and
// the device then reports one input), not two.
TEST(ProgramExit, OnADeviceTheBusesMustHoldTheInputsAskedForNotTheDevices) {
  JackDummyServer jack("orvane_exit_inputs");
  ASSERT_TRUE(jack.ready()) << jack.error();
  struct Row {
    std::vector<std::string> args;
    std::string line;  // after "[orvane] ERROR: "; empty: the boot is accepted
  };
  const std::vector<Row> rows = {
      {{"-a", "3", "-i", "1", "-o", "2"}, ""},
      {{"-a", "2", "-i", "1", "-o", "2"},
       "the World cannot come up: audio bus channels (-a) 2 cannot hold 1 inputs (-i) and 2 outputs (-o)"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{"--audio-driver", "JACK", "-z", "128"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    SCOPED_TRACE("-a " + row.args[1]);
    if (!row.line.empty()) {
      const uint16_t port = pickUdpPort();
      args.insert(args.begin(), {"-u", std::to_string(port)});
      expectRefusedBoot(runProgram(args, kStartLimit), port, "[orvane] ERROR: " + row.line + "\n");
      continue;
    }
    RunningServer server(args, {}, false);
    ASSERT_TRUE(server.up()) << server.process().stderrText();
    OscClient client(server.port());
    client.send(message("/orvane/devices/current"));
    const auto current = client.waitFor("/orvane/devices/current.reply", kReplyLimit);
    ASSERT_TRUE(current) << server.process().stderrText();
    ASSERT_EQ(current->args.size(), 6u) << argsText(current->args);
    EXPECT_EQ(argsText({current->args[4], current->args[5]}), argsText({OscArg::int32(2), OscArg::int32(1)}))
        << "two outputs, one input";
    server.process().sendSignal(SIGTERM);
    EXPECT_EQ(server.process().waitForExit(kStartLimit), 0) << server.process().stderrText();
  }
}

// Threads that keep busy, until destroyed, every core this process (and so
// the programs it starts) may run on: one spinner per core of its affinity,
// not of the machine, as more than that only slows every boot further.
class BusyCores {
 public:
  BusyCores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    for (int i = 0; i < std::max(cores, 1); ++i)
      mThreads.emplace_back([this] {
        uint64_t spins = 0;
        while (!mStop.load(std::memory_order_relaxed)) ++spins;
        mSpins.fetch_add(spins, std::memory_order_relaxed);
      });
  }
  ~BusyCores() {
    mStop = true;
    for (std::thread& t : mThreads) t.join();
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::atomic<bool> mStop{false};
  std::atomic<uint64_t> mSpins{0};
  std::vector<std::thread> mThreads;
};

// Gives the program's console writer thread the least share of the CPU
// (nice 19), as a loaded machine can leave it behind the program's other
// threads; true once done, false while the thread is not there yet.
bool lowerConsoleWriterShare(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool done = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(tasks + "/" + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "ov-console") done = ::setpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(e->d_name)), 19) == 0;
  }
  closedir(dir);
  return done;
}

// The line that says why the program stops reaches the console before it
// ends, however long its console writer waits for the CPU: the end waits
// for the writer while the console takes text. With every core busy and
// the writer behind the other threads, the end used to give the writer
// 300 ms and exit with status 1 without the line. Two boots refused for
// different settings, at once, say it as well as many: each costs seconds
// on busy cores, more in a sanitizer build.
TEST(ProgramExit, TheErrorLineOfARefusedBootIsWrittenWithEveryCoreBusy) {
  const std::vector<std::string> settings[] = {{"-n", "0"}, {"-o", "100000"}};
  const BusyCores busy;
  std::vector<std::unique_ptr<ServerProcess>> boots;
  std::vector<uint16_t> ports;
  for (const std::vector<std::string>& row : settings) {
    ports.push_back(pickUdpPort());
    std::vector<std::string> args{"-u", std::to_string(ports.back()), "--headless", "-z", "128"};
    args.insert(args.end(), row.begin(), row.end());
    boots.push_back(std::make_unique<ServerProcess>(args));
  }
  // The writer starts with the program's first line; the error follows.
  std::vector<bool> lowered(boots.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (bool pending = true; pending && std::chrono::steady_clock::now() < deadline;) {
    pending = false;
    for (size_t i = 0; i < boots.size(); ++i) {
      if (!lowered[i] && boots[i]->running()) lowered[i] = lowerConsoleWriterShare(boots[i]->pid());
      pending = pending || (!lowered[i] && boots[i]->running());
    }
  }
  for (size_t i = 0; i < boots.size(); ++i) {
    SCOPED_TRACE(settings[i][0] + " " + settings[i][1]);
    const std::optional<int> status = boots[i]->waitForExit(kStartLimit);
    EXPECT_EQ(status, 1);
    EXPECT_NE(boots[i]->stderrText().find("[orvane] ERROR: the World cannot come up: "), std::string::npos)
        << boots[i]->stderrText();
    if (sharedSegmentExists(ports[i])) removeSharedSegment(ports[i]);
  }
}

TEST(ProgramExit, ACommandPortAnotherProgramHoldsEndsTheProgramWithStatus1) {
  const auto holder = platform::UdpSocket::bind(platform::ipv4Loopback(0), false);
  ASSERT_TRUE(holder.isOpen());
  const uint16_t port = holder.localAddress()->port;
  const std::string number = std::to_string(port);
  const Finished f = runProgram({"-u", number, "--headless"}, kStartLimit);
  expectRefusedBoot(f, port, "[osc] failed to bind control port " + number + "\n");
  EXPECT_NE(f.err.find("[orvane] ERROR: command transport failed to start (UDP port " + number + ")\n"),
            std::string::npos)
      << f.err;
}

}  // namespace
}  // namespace orvane::test
