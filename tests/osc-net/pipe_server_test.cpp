// The named-pipe server on its Unix-domain sockets: names and paths, the
// owner-only socket file, a second server refused, stale files taken over,
// the pipe threads' limit, and clients of another user refused.
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/frame_client.h"
#include "osc-net/src/pipe/pipe_name.h"
#include "osc-net/src/pipe/pipe_server.h"

namespace orvane::osc_net::test {
namespace {

TEST(PipeName, FullNames) {
  struct Case {
    const char* name;
    const char* full;
  };
  const Case cases[] = {
      {"orvane", "\\\\.\\pipe\\orvane"},
      {"\\\\.\\pipe\\orvane", "\\\\.\\pipe\\orvane"},               // the exact prefix is kept
      {"\\\\.\\PIPE\\orvane", "\\\\.\\pipe\\\\\\.\\PIPE\\orvane"},  // other letter case: no prefix
      {"\\\\.\\pipe", "\\\\.\\pipe\\\\\\.\\pipe"},                  // the prefix cut short
  };
  for (const Case& c : cases) EXPECT_EQ(pipe_full_name(c.name), c.full) << c.name;
}

TEST(PipeName, SocketPathsStayInTheFolder) {
  struct Case {
    const char* fullName;
    const char* path;  // empty: none
  };
  const Case cases[] = {
      {"\\\\.\\pipe\\orvane", "/run/u/orvane-pipe-orvane"},
      {"\\\\.\\pipe\\My_Pipe-2.0", "/run/u/orvane-pipe-My_Pipe-2.0"},
      {"\\\\.\\pipe\\../../etc/x", "/run/u/orvane-pipe-..%2F..%2Fetc%2Fx"},
      {"\\\\.\\pipe\\a b%c", "/run/u/orvane-pipe-a%20b%25c"},
      {"\\\\.\\pipe\\\\\\.\\PIPE\\x", "/run/u/orvane-pipe-%5C%5C.%5CPIPE%5Cx"},
      {"\\\\.\\pipe\\\xc3\xbc", "/run/u/orvane-pipe-%C3%BC"},
      {"\\\\.\\pipe\\", ""},  // nothing after the prefix
      {"orvane", ""},         // not a full name
  };
  for (const Case& c : cases) EXPECT_EQ(pipe_socket_path(c.fullName, "/run/u"), c.path) << c.fullName;
  // A path longer than a socket takes is still given, so that the refusal
  // can name it.
  const std::string folder = "/f";
  const std::string fits(107 - std::string("/f/orvane-pipe-").size(), 'n');
  EXPECT_EQ(pipe_socket_path(std::string(kPipePrefix) + fits, folder).size(), 107u);
  EXPECT_EQ(pipe_socket_path(std::string(kPipePrefix) + fits + "n", folder), "/f/orvane-pipe-" + fits + "n");
}

class PipeServerTest : public testing::Test {
 protected:
  void TearDown() override { server.reset(); }

  CommandServer* start(uint32_t maxConnections = 4) {
    server = PipeServer::start("command", {.maxConnections = maxConnections, .runtimeFolder = folder.path()},
                               recorder.handlers());
    recorder.echoTo = server.get();
    return server.get();
  }
  std::string path() const { return pipe_socket_path(pipe_full_name("command"), folder.path()); }
  FrameClient connect() const { return FrameClient::unixSocket(path()); }

  TempFolder folder;
  Recorder recorder;
  std::unique_ptr<PipeServer> server;
};

TEST_F(PipeServerTest, TheSocketFileIsOwnerOnly) {
  const mode_t old = umask(0);  // a careless umask must not widen the file
  const bool started = start() != nullptr;
  umask(old);
  ASSERT_TRUE(started);
  struct stat st {};
  ASSERT_EQ(lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(server->localPort(), 0u);
}

TEST_F(PipeServerTest, ASecondServerOnALivePipeIsRefused) {
  ASSERT_TRUE(start());
  FrameClient a = connect();
  ASSERT_EQ(greet(a, recorder, "a"), 1u);

  Recorder other;
  StderrCapture err;
  EXPECT_EQ(PipeServer::start("command", {.runtimeFolder = folder.path()}, other.handlers()), nullptr);
  EXPECT_EQ(err.take(),
            "[osc] named pipe create \\\\.\\pipe\\command failed: socket " + path() + ": in use by a running server\n");
  // The first server keeps its file and its clients.
  EXPECT_TRUE(echoes(a, bytesOf("still mine")));
  FrameClient b = connect();
  EXPECT_EQ(greet(b, recorder, "b"), 2u);
  EXPECT_TRUE(other.messages().empty());
}

// A name too long for a socket path is refused naming the socket file it
// would be and why, not guessed to be in use.
TEST_F(PipeServerTest, ANameTooLongForASocketPathIsRefusedWithThePathAndWhy) {
  const std::string name(200, 'n');
  const std::string socket = pipe_socket_path(pipe_full_name(name), folder.path());
  Recorder other;
  StderrCapture err;
  EXPECT_EQ(PipeServer::start(name, {.runtimeFolder = folder.path()}, other.handlers()), nullptr);
  EXPECT_EQ(err.take(), "[osc] named pipe create \\\\.\\pipe\\" + name + " failed: socket " + socket +
                            ": not a usable socket path (at most 107 bytes)\n");
}

// A server that died leaves its socket file (and lock file) behind; nobody
// listens there, so the next server replaces them.
TEST_F(PipeServerTest, AStaleSocketFileIsTakenOver) {
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path().c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    close(fd);
    std::ofstream(path() + ".lock") << "";
  }
  ASSERT_TRUE(start());
  FrameClient a = connect();
  EXPECT_EQ(greet(a, recorder, "a"), 1u);
}

TEST_F(PipeServerTest, AFileThatIsNotASocketIsNeverRemoved) {
  std::ofstream(path()) << "precious";
  StderrCapture err;
  EXPECT_EQ(start(), nullptr);
  EXPECT_NE(err.take().find(": a file that is not a socket is in the way\n"), std::string::npos);
  std::ifstream in(path());
  std::string content;
  in >> content;
  EXPECT_EQ(content, "precious");
}

// With two pipe threads two clients are served at once; a third waits until
// one of them ends, then it is served.
TEST_F(PipeServerTest, AThirdClientWaitsForAFreePipeThread) {
  ASSERT_TRUE(start(2));
  FrameClient a = connect();
  ASSERT_EQ(greet(a, recorder, "a"), 1u);
  FrameClient b = connect();
  ASSERT_EQ(greet(b, recorder, "b"), 2u);

  FrameClient c = connect();
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.sendFrame(bytesOf("waiting")));
  EXPECT_FALSE(c.readFrame(kAbsent)) << "no pipe thread is free yet";
  EXPECT_FALSE(c.closedWithin(milliseconds(0)));

  a.close();
  ASSERT_TRUE(recorder.waitForDisconnect(1));
  EXPECT_EQ(c.readFrame(), bytesOf("waiting"));
  EXPECT_EQ(recorder.idOf(bytesOf("waiting")), 3u);
  EXPECT_TRUE(echoes(b, bytesOf("b too")));
}

// A client that ends its side while answers are owed to it frees its pipe
// thread at once: with one pipe thread, the next client is served while the
// first still waits for what it is owed, and gets it afterwards.
TEST_F(PipeServerTest, AClientThatEndedItsSideFreesItsPipeThreadWhileItsAnswersAreOwed) {
  // Shared with the handler, which a connection thread may call after this
  // body (the fixture stops the server later).
  const auto ended = std::make_shared<std::atomic<int>>(0);
  CommandServer::Handlers handlers = recorder.handlers();
  handlers.onEndOfStream = [ended](uint32_t) {
    ++*ended;
    return true;
  };
  server = PipeServer::start("command", {.maxConnections = 1, .runtimeFolder = folder.path()}, handlers);
  ASSERT_TRUE(server);
  recorder.echoTo = server.get();

  FrameClient a = connect();
  ASSERT_EQ(greet(a, recorder, "a"), 1u);
  a.shutdownSending();
  FrameClient b = connect();
  EXPECT_EQ(greet(b, recorder, "b"), 2u) << "served while a's answers are owed";
  EXPECT_EQ(ended->load(), 1);
  EXPECT_FALSE(a.closedWithin(kAbsent)) << "a waits for what it is owed";
  ASSERT_TRUE(server->send(1, bytesOf("owed to a")));
  ASSERT_TRUE(server->finish(1));
  EXPECT_EQ(a.readFrame(), bytesOf("owed to a"));
  EXPECT_TRUE(a.closedWithin(kArrive));
  ASSERT_TRUE(recorder.waitForDisconnect(1));
  EXPECT_TRUE(echoes(b, bytesOf("b stays")));
}

TEST_F(PipeServerTest, PeerUsersAllowed) {
  const uint32_t me = 1000;
  EXPECT_TRUE(platform::peerUidAllowed(me, me));
  EXPECT_TRUE(platform::peerUidAllowed(0, me));  // the system's own account
  EXPECT_FALSE(platform::peerUidAllowed(65534, me));
  EXPECT_FALSE(platform::peerUidAllowed(me + 1, me));
  EXPECT_FALSE(platform::peerUidAllowed(me, 0));
}

// The socket file and its folder are opened to everybody here, so that only
// the server's own check of the client's user stands in the way.
TEST_F(PipeServerTest, AClientOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root; PeerUsersAllowed checks the rule";
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  ASSERT_EQ(chmod(folder.path().c_str(), 0711), 0);
  ASSERT_TRUE(start());
  ASSERT_EQ(chmod(path().c_str(), 0666), 0);
  const std::string socketPath = path();
  const Bytes frame = encode_stream_frame(bytesOf("intruder"));

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the parent has other threads.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(10);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(11);
    (void)send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t buffer[64];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) _exit(0);  // closed by the server
    _exit(n > 0 ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not become nobody, 11: could not connect, 1: got a reply, "
                                       "2: never closed";

  // The refused client took no id and reached no callback.
  FrameClient own = connect();
  EXPECT_EQ(greet(own, recorder, "own"), 1u);
  EXPECT_TRUE(recorder.disconnects().empty());
  EXPECT_TRUE(recorder.payloadsFrom(1).size() == 1);
}

// The public start finds the runtime folder itself; a client finds the
// socket by the pipe's name, with or without the prefix.
TEST(PipePublicStart, UsesTheRuntimeFolderAndBadNamesGiveNull) {
  TempFolder folder;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);

  Recorder recorder;
  const std::string name = "orvane-test";
  std::unique_ptr<PipeServer> server =
      PipeServer::start(name, {.maxConnections = 1, .runtimeFolder = {}}, recorder.handlers());
  recorder.echoTo = server.get();
  const std::string prefixed = std::string(kPipePrefix) + name;
  const std::string path = PipeServer::socketPath(name);
  EXPECT_EQ(path, folder.path() + "/orvane-pipe-orvane-test");
  EXPECT_EQ(PipeServer::socketPath(prefixed), path);
  if (server) {
    FrameClient client = FrameClient::unixSocket(path);
    EXPECT_EQ(greet(client, recorder, "public"), 1u);
    server.reset();
  } else {
    ADD_FAILURE() << "the pipe did not start";
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

  StderrCapture err;
  EXPECT_EQ(PipeServer::start(std::string_view(), {.maxConnections = 1, .runtimeFolder = {}}, recorder.handlers()),
            nullptr);
  EXPECT_EQ(PipeServer::start("", {.maxConnections = 1, .runtimeFolder = {}}, recorder.handlers()), nullptr);
  EXPECT_EQ(PipeServer::start("\xc0\xaf", {.maxConnections = 1, .runtimeFolder = {}}, recorder.handlers()), nullptr);
  EXPECT_EQ(err.take(), "");

  if (old)
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace orvane::osc_net::test
