// A private JACK server for tests: "jackd -n <name> -d dummy" at 48 kHz with
// 256-frame periods, started by the test under a name of its own so that
// tests run in parallel and never touch a user's server.
//
//   orvane::test::JackDummyServer jack("orvane_mytest");
//   ASSERT_TRUE(jack.ready()) << jack.error();
//   // JACK clients of this process now reach it (JACK_DEFAULT_SERVER is set).
//
// The constructor waits until the server accepts clients (a server slow to
// come up is started afresh); the destructor stops it and reaps it. A server
// that does not stop within a few seconds (on a loaded machine jackd can hang
// for minutes throwing out a client) is killed, and what a killed server
// leaves behind is cleared, so that a test never waits long for its server
// and never costs later tests a place in JACK's registry of servers. Needs
// jackd and jack_lsp (Debian jackd2).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvane::test {

class JackDummyServer {
 public:
  // namePrefix gets the process id appended, so that two runs never share it.
  explicit JackDummyServer(const std::string& namePrefix, int sampleRate = 48000, int period = 256)
      : mName(serverName(namePrefix)), mRate(std::to_string(sampleRate)), mFrames(std::to_string(period)) {
    // Clients must find this server and must never start one of their own.
    ::setenv("JACK_DEFAULT_SERVER", mName.c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    // Servers that start at the same moment (tests in parallel, other
    // programs' servers) race for JACK's shared registry, and the loser
    // exits at once: such a start is tried again after a pause.
    const StartLock lock;
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(150 * attempt + ::getpid() % 100));
      mError.clear();
      // Synchronous: each cycle waits for every client, so a client that
      // runs late on a loaded machine loses no MIDI event (the default
      // drops its cycle). A client that does not answer within the time-out
      // is thrown out for good; 10 s keeps every client in.
      if (start({"jackd", "-S", "-t", "10000", "-n", mName, "-d", "dummy", "-r", mRate, "-p", mFrames})) return;
      if (mPid == 0) return;      // cannot be started at all
      if (mPid > 0) stop(&lock);  // slow to come up: start it afresh
    }
  }

  ~JackDummyServer() { stop(); }

  // Ends the server with the signal and reaps it: SIGTERM as a user's stop
  // does (the server unpatches and drops its clients first), SIGKILL as a
  // crash does.
  // The test restarts it under the same name, which frees its place in
  // JACK's registry; one that does not end in time is killed.
  void stop(int signal) {
    if (mPid > 0) {
      ::kill(mPid, signal);
      if (!reap(mPid, kStopLimit)) {
        ::kill(mPid, SIGKILL);
        (void)reap(mPid, kStopLimit);
      }
    }
    mPid = -1;
    mReady = false;
  }

  JackDummyServer(const JackDummyServer&) = delete;
  JackDummyServer& operator=(const JackDummyServer&) = delete;

  bool ready() const { return mReady; }
  const std::string& error() const { return mError; }
  const std::string& name() const { return mName; }
  // The jackd process.
  pid_t pid() const { return mPid; }

  // The names ("client:port") of the server's ports.
  std::vector<std::string> ports() const {
    std::vector<std::string> names;
    const std::string text = output({"jack_lsp", "-s", mName});
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('\n', at), text.size());
      if (end > at) names.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return names;
  }

  // Disconnects two ports from outside, as a patchbay does; false when
  // jack_disconnect fails.
  bool disconnect(const std::string& from, const std::string& to) const {
    const pid_t pid = spawn({"jack_disconnect", "-s", mName, from, to});
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  // JACK 1.9.21's clients abort in malloc when the server's name is 24, 40,
  // 56, ... characters long (8 past a multiple of 16): such a name is
  // lengthened by one.
  static std::string serverName(const std::string& prefix) {
    std::string name = prefix + "_" + std::to_string(::getpid());
    if (name.size() % 16 == 8) name += "_";
    return name;
  }

  // Starts are taken one at a time across processes: JACK's shared
  // registry is not made for servers coming up together.
  class StartLock {
   public:
    StartLock() : mFd(::open("/tmp/orvane-jackd-start.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
      if (mFd >= 0) ::flock(mFd, LOCK_EX);
    }
    ~StartLock() {
      if (mFd >= 0) ::close(mFd);  // releases the lock
    }
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;

   private:
    int mFd;
  };

  // Reaps the child within the limit; false when it still runs.
  static bool reap(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      int status = 0;
      const pid_t ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == pid || (ended < 0 && errno != EINTR)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Asks the server to stop, and kills it when it has not within the limit.
  // False when it had to be killed.
  static bool end(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (reap(pid, kStopLimit)) return true;
    ::kill(pid, SIGKILL);
    (void)reap(pid, kStopLimit);
    return false;
  }

  // held: the start lock when the caller holds it already (a second lock of
  // the same process would wait for the first).
  void stop(const StartLock* held = nullptr) {
    if (mPid > 0) {
      if (!end(mPid)) takeOverPlace(held);
      removeFiles();
    }
    mPid = -1;
  }

  // A killed server keeps its place in JACK's registry of servers, which
  // holds eight for all of a user's servers and frees a place only when a
  // server of the same name registers again. A server of the same name,
  // started and stopped cleanly, takes the place over and gives it up.
  void takeOverPlace(const StartLock* held) {
    std::optional<StartLock> lock;
    if (held == nullptr) lock.emplace();
    const pid_t again = spawn({"jackd", "-n", mName, "-d", "dummy", "-r", mRate, "-p", mFrames});
    if (again <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(again, &status, WNOHANG) == again) return;
      if (output({"jack_lsp", "-s", mName}).find("system:playback_1") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)end(again);
  }

  // The files of the server's name in /dev/shm: the semaphores of its
  // clients, which neither they nor the server remove when the server ends
  // first, and the socket and semaphores of a server that was killed.
  void removeFiles() const {
    const std::string uid = std::to_string(::getuid());
    const std::string prefixes[] = {"jack_sem." + uid + "_" + mName + "_", "jack_" + mName + "_"};
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
      const std::string file = entry.path().filename().string();
      for (const std::string& prefix : prefixes)
        if (file.rfind(prefix, 0) == 0) std::filesystem::remove(entry.path(), ignored);
    }
  }

  // Starts jackd and waits until it serves. False with mError set; mPid is
  // -1 when jackd exited at start (worth another try), else it stays set or
  // 0 for a failure that another try will not mend.
  bool start(const std::vector<std::string>& command) {
    mPid = spawn(command);
    if (mPid <= 0) {
      mPid = 0;
      mError = "cannot start jackd (is the jackd2 package installed?)";
      return false;
    }
    // Ready once a client lists every port of the dummy driver (two capture,
    // two playback): a server that accepts clients may still be registering
    // them, and "jack_wait -w" gives up after one failed connect when the
    // server is not listening yet, as happens when two tests start at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
    while (true) {
      int status = 0;
      // jackd may have died (for example a name clash).
      if (::waitpid(mPid, &status, WNOHANG) == mPid) {
        mPid = -1;
        mError = "jackd '" + mName + "' exited at start";
        return false;
      }
      const std::string ports = output({"jack_lsp", "-s", mName});
      bool all = true;
      for (const char* port : {"system:capture_1", "system:capture_2", "system:playback_1", "system:playback_2"})
        all = all && ports.find(port) != std::string::npos;
      if (all) break;
      if (std::chrono::steady_clock::now() > deadline) {
        mError = "jackd '" + mName + "' did not come up within " + std::to_string(kStartSeconds) + " s";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    mReady = true;
    return true;
  }

  // Starts a program found on PATH with stdout and stderr discarded (jackd
  // reports every dummy-driver xrun). Returns its pid, or -1. The program is
  // ended with the test process: a test that dies (a failed assertion that
  // aborts, a sanitizer report, a time-out) would otherwise leave its server
  // running, and JACK serves only a few servers at once, so the next tests'
  // servers would not start.
  static pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid > 0 ? pid : -1;
    // The child: only calls that are safe after fork until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the test ended before prctl
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) {
      ::dup2(devNull, STDOUT_FILENO);
      ::dup2(devNull, STDERR_FILENO);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }

  // Runs a program found on PATH to its end and returns what it wrote on
  // stdout (stderr discarded); empty when it cannot be started. A program
  // still running after kStopLimit (a JACK client of a server that hangs)
  // is killed, and what it wrote so far returned.
  static std::string output(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string text;
    if (rc == 0) {
      const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
      char buffer[512];
      while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fds[0], POLLIN, 0};
        const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) {
          ::kill(pid, SIGKILL);
          break;
        }
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
          text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    ::close(fds[0]);
    return text;
  }

  static constexpr int kStartSeconds = 20;
  // How long a server (or a JACK client run to its end) may take to stop.
  static constexpr std::chrono::milliseconds kStopLimit{5000};

  std::string mName;
  std::string mRate;
  std::string mFrames;
  pid_t mPid = -1;
  bool mReady = false;
  std::string mError;
};

}  // namespace orvane::test
