// A private JACK server for tests: "jackd -n <name> -d dummy" at 48 kHz with
// 256-frame periods, started by the test under a name of its own so that
// tests run in parallel and never touch a user's server.
//
//   orvane::test::JackDummyServer jack("orvane_mytest");
//   ASSERT_TRUE(jack.ready()) << jack.error();
//   // JACK clients of this process now reach it (JACK_DEFAULT_SERVER is set).
//
// The constructor waits until the server accepts clients (a server slow to
// come up is started afresh); the destructor stops it and reaps it. Needs jackd and jack_lsp (Debian jackd2).
#pragma once

#include <fcntl.h>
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
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvane::test {

class JackDummyServer {
 public:
  // namePrefix gets the process id appended, so that two runs never share it.
  explicit JackDummyServer(const std::string& namePrefix, int sampleRate = 48000, int period = 256)
      : mName(serverName(namePrefix)) {
    // Clients must find this server and must never start one of their own.
    ::setenv("JACK_DEFAULT_SERVER", mName.c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    const std::string rate = std::to_string(sampleRate);
    const std::string frames = std::to_string(period);
    // Servers that start at the same moment (tests in parallel, other
    // programs' servers) race for JACK's shared registry, and the loser
    // exits at once: such a start is tried again after a pause.
    // Starts are also taken one at a time across processes: JACK's shared
    // registry is not made for servers coming up together.
    const int lock = ::open("/tmp/orvane-jackd-start.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    struct Unlock {
      int fd;
      ~Unlock() {
        if (fd >= 0) ::close(fd);  // releases the lock
      }
    } unlock{lock};
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(150 * attempt + ::getpid() % 100));
      mError.clear();
      // Synchronous: each cycle waits for every client, so a client that
      // runs late on a loaded machine loses no MIDI event (the default
      // drops its cycle). A client that does not answer within the time-out
      // is thrown out for good; 10 s keeps every client in.
      if (start({"jackd", "-S", "-t", "10000", "-n", mName, "-d", "dummy", "-r", rate, "-p", frames})) return;
      if (mPid == 0) return;  // cannot be started at all
      if (mPid > 0) stop();   // slow to come up: start it afresh
    }
  }

  ~JackDummyServer() { stop(); }

  JackDummyServer(const JackDummyServer&) = delete;
  JackDummyServer& operator=(const JackDummyServer&) = delete;

  bool ready() const { return mReady; }
  const std::string& error() const { return mError; }
  const std::string& name() const { return mName; }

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

  void stop() {
    if (mPid > 0) {
      ::kill(mPid, SIGTERM);
      int status = 0;
      ::waitpid(mPid, &status, 0);
    }
    mPid = -1;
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
  // stdout (stderr discarded); empty when it cannot be started.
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
      char buffer[512];
      ssize_t n;
      while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    ::close(fds[0]);
    return text;
  }

  static constexpr int kStartSeconds = 20;

  std::string mName;
  pid_t mPid = -1;
  bool mReady = false;
  std::string mError;
};

}  // namespace orvane::test
