// A private JACK server for tests: "jackd -n <name> -d dummy" at 48 kHz with
// 256-frame periods, started by the test under a name of its own so that
// tests run in parallel and never touch a user's server.
//
//   orvane::test::JackDummyServer jack("orvane_mytest");
//   ASSERT_TRUE(jack.ready()) << jack.error();
//   // JACK clients of this process now reach it (JACK_DEFAULT_SERVER is set).
//
// The constructor waits (at most 10 s) until the server accepts clients; the
// destructor stops it and reaps it. Needs jackd and jack_wait (Debian jackd2).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace orvane::test {

class JackDummyServer {
 public:
  // namePrefix gets the process id appended, so that two runs never share it.
  explicit JackDummyServer(const std::string& namePrefix, int sampleRate = 48000, int period = 256)
      : mName(namePrefix + "_" + std::to_string(::getpid())) {
    // Clients must find this server and must never start one of their own.
    ::setenv("JACK_DEFAULT_SERVER", mName.c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    const std::string rate = std::to_string(sampleRate);
    const std::string frames = std::to_string(period);
    // Two servers starting at the same moment (tests run in parallel) can
    // trip over each other while they set up JACK's shared registry; the
    // loser exits at once, so a quick failure is tried again.
    for (int attempt = 0; attempt < 5 && !mReady; ++attempt) {
      if (attempt > 0) ::usleep(static_cast<useconds_t>(150000 * attempt + (::getpid() % 7) * 20000));
      mError.clear();
      mPid = spawn({"jackd", "-n", mName, "-d", "dummy", "-r", rate, "-p", frames});
      if (mPid <= 0) {
        mError = "cannot start jackd (is the jackd2 package installed?)";
        return;
      }
      const pid_t waiter = spawn({"jack_wait", "-w", "-s", mName, "-t", "10"});
      int status = 0;
      if (waiter <= 0 || ::waitpid(waiter, &status, 0) != waiter || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        mError = "jackd '" + mName + "' did not come up within 10 s";
        Stop();
        continue;
      }
      // jackd may also have died straight away (for example a name clash).
      if (::waitpid(mPid, &status, WNOHANG) == mPid) {
        mPid = -1;
        mError = "jackd '" + mName + "' exited at start";
        continue;
      }
      mReady = true;
    }
  }

  ~JackDummyServer() { Stop(); }

  JackDummyServer(const JackDummyServer&) = delete;
  JackDummyServer& operator=(const JackDummyServer&) = delete;

  bool ready() const { return mReady; }
  const std::string& error() const { return mError; }
  const std::string& name() const { return mName; }

 private:
  void Stop() {
    if (mPid > 0) {
      ::kill(mPid, SIGTERM);
      int status = 0;
      ::waitpid(mPid, &status, 0);
    }
    mPid = -1;
  }

  // Starts a program found on PATH with stdout and stderr discarded (jackd
  // reports every dummy-driver xrun). Returns its pid, or -1.
  static pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  std::string mName;
  pid_t mPid = -1;
  bool mReady = false;
  std::string mError;
};

}  // namespace orvane::test
