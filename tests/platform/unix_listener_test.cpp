// The owner-only Unix-domain listener: what it refuses to take over, what it
// removes and what it leaves alone. The pipe server's tests cover the mode,
// the second server, stale files and other users' clients.
#include "platform/unix_listener.h"
#include "fixtures/temp_folder.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

class UnixListenerTest : public testing::Test {
 protected:
  test::TempFolder folder{"ul"};
  const std::string path = folder.file("s");
};

// A listener that knows nothing of our lock file still owns its path.
TEST_F(UnixListenerTest, ALiveForeignListenerIsNotTakenOver) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 4), 0);

  std::string error;
  EXPECT_EQ(UnixListener::listen(path, 4, &error), nullptr);
  EXPECT_EQ(error, "in use by a live listener");
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << "the foreign socket file stays";
  EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
  close(fd);
}

TEST_F(UnixListenerTest, RefusedPaths) {
  std::string error;
  EXPECT_EQ(UnixListener::listen(folder.file(std::string(108 - folder.path().size(), 'x')), 4, &error), nullptr);
  EXPECT_NE(error.find("not a usable socket path"), std::string::npos) << error;
  EXPECT_EQ(UnixListener::listen(folder.file("missing/s"), 4, &error), nullptr);
  EXPECT_NE(error.find("(os error 2)"), std::string::npos) << error;
  // A link planted where the lock file goes is not followed.
  ASSERT_EQ(symlink(folder.file("target").c_str(), (path + ".lock").c_str()), 0);
  EXPECT_EQ(UnixListener::listen(path, 4, &error), nullptr);
  EXPECT_FALSE(std::filesystem::exists(folder.file("target")));
}

// Destruction removes the socket file only while the path still names it.
TEST_F(UnixListenerTest, OnlyItsOwnFileIsRemoved) {
  auto listener = UnixListener::listen(path, 4);
  ASSERT_NE(listener, nullptr);
  ASSERT_EQ(unlink(path.c_str()), 0);
  std::ofstream(path) << "someone else's";
  listener.reset();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".lock"));

  std::filesystem::remove(path);
  listener = UnixListener::listen(path, 4);
  ASSERT_NE(listener, nullptr);
  listener.reset();
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST_F(UnixListenerTest, AClientOfTheSameUserIsAccepted) {
  auto listener = UnixListener::listen(path, 4);
  ASSERT_NE(listener, nullptr);
  StreamSocket client = StreamSocket::connectUnix(path);
  ASSERT_TRUE(client.isOpen());
  auto accepted = listener->accept(std::chrono::milliseconds(5000));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->peerUid(), static_cast<uint32_t>(geteuid()));
  EXPECT_FALSE(listener->accept(std::chrono::milliseconds(10)).has_value()) << "nobody else is waiting";
}

}  // namespace
}  // namespace orvane::platform
