// Telling whether a JACK server runs from its socket alone, and the MIDI
// probe that relies on it leaving libjack's shared files alone when no
// server runs.
#include "platform/jack_server_socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "fixtures/jack_dummy_server.h"
#include "fixtures/temp_folder.h"
#include "platform/midi_port_choice.h"
#include "platform/midi_ports.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

void makeSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);  // the socket file stays behind, as a crashed server's does
}

TEST(JackServerSocket, FoundByServerNameAmongOtherEntries) {
  const test::TempFolder folder("jack-sock");
  makeSocket(folder.file("jack_orv_1000_0"));
  makeSocket(folder.file("jack_orv_x_1000_0"));
  makeSocket(folder.file("jack_side_0_1"));  // not the request socket
  {
    std::FILE* f = std::fopen(folder.file("jack_plain_0_0").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }

  const struct {
    const char* server;
    JackServerSocket expected;
  } cases[] = {
      {"orv", JackServerSocket::kPresent},   {"orv_x", JackServerSocket::kPresent},
      {"or", JackServerSocket::kAbsent},     // a prefix of another server's name
      {"side", JackServerSocket::kAbsent},   // only a socket that is not the server's request socket
      {"plain", JackServerSocket::kAbsent},  // a regular file under the socket's name
      {"nobody", JackServerSocket::kAbsent},
  };
  for (const auto& c : cases) EXPECT_EQ(findJackServerSocket(folder.path(), c.server), c.expected) << c.server;
  EXPECT_EQ(findJackServerSocket(folder.file("missing"), "orv"), JackServerSocket::kUnknown);
}

TEST(JackServerSocket, ARealServerIsFoundWhileItRuns) {
  auto jack = std::make_unique<test::JackDummyServer>("orvane_socket");
  ASSERT_TRUE(jack->ready()) << jack->error();
  const std::string name = jack->name();
  EXPECT_EQ(jackServerName(), name);  // the test server sets JACK_DEFAULT_SERVER
  EXPECT_EQ(findJackServerSocket(kJackServerFolder, name), JackServerSocket::kPresent);
  jack.reset();
  EXPECT_EQ(findJackServerSocket(kJackServerFolder, name), JackServerSocket::kAbsent);
}

// The JACK test programs run in a JACK world of their own (their main,
// tests/fixtures/private_jack_world_main.cpp): tests in parallel once broke
// each other's clients through JACK's one registry for all of a user's
// servers. A server this process starts is seen here and not by the program
// that started the test, which has another IPC namespace and /dev/shm.
TEST(JackTestWorld, AServerOfATestIsNotSeenOutsideItsProcess) {
  auto jack = std::make_unique<test::JackDummyServer>("orvane_world");
  ASSERT_TRUE(jack->ready()) << jack->error();
  const std::string parent = "/proc/" + std::to_string(::getppid());
  const auto link = [](const std::string& path) {
    std::error_code error;
    const fs::path target = fs::read_symlink(path, error);
    return error ? "unreadable: " + error.message() : target.string();
  };
  EXPECT_NE(link("/proc/self/ns/ipc"), link(parent + "/ns/ipc"));
  EXPECT_NE(link("/proc/self/ns/mnt"), link(parent + "/ns/mnt"));
  EXPECT_EQ(findJackServerSocket(kJackServerFolder, jack->name()), JackServerSocket::kPresent);
  // Without root the parent's folder may be unreadable (kUnknown).
  EXPECT_NE(findJackServerSocket(parent + "/root" + kJackServerFolder, jack->name()), JackServerSocket::kPresent);
}

// Many servers booting at once on a fresh machine once crashed inside
// libjack, which creates a database in the server folder before it looks for
// a server. In a mount namespace of its own with an empty server folder, a
// probe for a JACK server that is not there, and the later lists that look
// for it again, must leave that folder empty and find no port.
TEST(JackServerSocket, AProbeWithoutAServerLeavesJacksFilesAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private /dev/shm needs root";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", kJackServerFolder, "tmpfs", 0, "size=16m") != 0) {
      std::fprintf(stderr, "private %s: %s\n", kJackServerFolder, std::strerror(errno));
      ::_exit(2);
    }
    ::setenv("ORVANE_MIDI_API", "jack", 1);
    ::setenv("JACK_DEFAULT_SERVER", "orvane_nobody", 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    const auto ports = openMidiPorts("orvane-probe-test");
    for (const MidiDirection direction : {MidiDirection::Input, MidiDirection::Output, MidiDirection::Input}) {
      const auto listed = ports->list(direction);
      if (!listed || !listed->empty()) ::_exit(3);
    }
    if (ports->openInput("t:Beat", "in", [](uint64_t, const uint8_t*, size_t) {}) ||
        ports->openOutput("t:Synth", "out", {}))
      ::_exit(3);
    int left = 0;
    for (const auto& entry : fs::directory_iterator(kJackServerFolder)) {
      std::fprintf(stderr, "left behind: %s\n", entry.path().c_str());
      ++left;
    }
    ::_exit(left == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: files left in the server folder, 2: no namespace, 3: a port was found";
}

}  // namespace
}  // namespace orvane::platform
