// The Unix datagram socket takes datagrams from its own user only: one sent
// by another user (who was let through the file's mode) is thrown away and
// reported as refused, and the owner's next datagram still arrives. A send
// says why it was not sent: a receiver whose queue is full (it takes again
// once the receiver reads), or no receiver at the path.
#include "platform/unix_datagram_socket.h"
#include "fixtures/temp_folder.h"
#include "platform/unix_receiver_queue.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

class UnixDatagramSocketTest : public testing::Test {
 protected:
  test::TempFolder folder{"ud"};
};

// Sends one datagram to `to` from an unbound socket; the exit status says how
// it went (0 sent).
[[noreturn]] void sendAndExit(const std::string& to, const std::string& text) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, to.c_str(), to.size());
  const ssize_t n =
      sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 11);
}

TEST_F(UnixDatagramSocketTest, ADatagramFromAnotherUserIsRefusedAndTheOwnersStillArrive) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;

  std::string error;
  auto socket = UnixDatagramSocket::bind(folder.file("d"), &error);
  ASSERT_TRUE(socket) << error;
  // The file's mode would stop the other user before the check we test.
  ASSERT_EQ(chmod(folder.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(socket->path().c_str(), 0666), 0);

  const std::string path = socket->path();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the parent has other threads.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(10);
    sendAndExit(path, "intruder");
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "10: could not become nobody, 11: could not send";

  std::vector<uint8_t> buffer(64);
  const auto refused = socket->receiveFrom(buffer, 2000ms);
  EXPECT_EQ(refused.status, UnixDatagramSocket::ReceiveStatus::Refused);

  const pid_t own = fork();
  ASSERT_GE(own, 0);
  if (own == 0) sendAndExit(path, "owner");
  ASSERT_EQ(waitpid(own, &status, 0), own);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const auto got = socket->receiveFrom(buffer, 2000ms);
  ASSERT_EQ(got.status, UnixDatagramSocket::ReceiveStatus::Datagram);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got.size)), "owner");
}

// A peer may bind a path that fills the whole address record, with no NUL
// after it: its datagram names it so, and it is answered there like any
// other, and its queue is found.
TEST_F(UnixDatagramSocketTest, APeerBoundAtAPathThatFillsTheWholeRecordIsAnsweredThere) {
  auto server = UnixDatagramSocket::bind(folder.file("s"));
  ASSERT_TRUE(server);
  sockaddr_un own{};
  own.sun_family = AF_UNIX;
  std::string path = folder.file("p");
  ASSERT_LT(path.size(), sizeof own.sun_path);
  path.append(sizeof own.sun_path - path.size(), 'x');
  std::memcpy(own.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own), 0) << std::strerror(errno);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, server->path().c_str(), server->path().size());
  ASSERT_EQ(sendto(fd, "hi", 2, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 2);

  std::vector<uint8_t> buffer(64);
  const auto got = server->receiveFrom(buffer, 2000ms);
  ASSERT_EQ(got.status, UnixDatagramSocket::ReceiveStatus::Datagram);
  EXPECT_EQ(got.peerPath, path);
  EXPECT_EQ(server->sendTo(got.peerPath, std::vector<uint8_t>{1, 2, 3}).status(), UnixDatagramSocket::SendStatus::Sent);
  char answer[8];
  EXPECT_EQ(recv(fd, answer, sizeof answer, MSG_DONTWAIT), 3);
  EXPECT_EQ(receiverAt(got.peerPath).state, ReceiverAt::State::Open);
  close(fd);
  unlink(path.c_str());
}

TEST_F(UnixDatagramSocketTest, ASendSaysWhetherTheReceiverIsFullOrAbsentAndAFullOneTakesAgainOnceRead) {
  auto sender = UnixDatagramSocket::bind(folder.file("s"));
  auto receiver = UnixDatagramSocket::bind(folder.file("r"));
  ASSERT_TRUE(sender && receiver);
  const std::vector<uint8_t> datagram(4096, 7);

  // However large its buffer, the receiver's queue fills after a few
  // datagrams (net.unix.max_dgram_qlen); nothing is ever sent in part.
  int sent = 0;
  UnixDatagramSocket::SendStatus status = UnixDatagramSocket::SendStatus::Sent;
  while (sent < 100000) {
    status = sender->sendTo(receiver->path(), datagram).status();
    if (status != UnixDatagramSocket::SendStatus::Sent) break;
    ++sent;
  }
  EXPECT_EQ(status, UnixDatagramSocket::SendStatus::Full) << "after " << sent;
  EXPECT_GT(sent, 0);

  // One taken makes room for one more, in order behind the rest.
  std::vector<uint8_t> buffer(8192);
  const auto first = receiver->receiveFrom(buffer, 2000ms);
  ASSERT_EQ(first.status, UnixDatagramSocket::ReceiveStatus::Datagram);
  EXPECT_EQ(first.size, datagram.size());
  EXPECT_EQ(first.peerPath, sender->path());
  EXPECT_TRUE(sender->sendTo(receiver->path(), std::vector<uint8_t>{1, 2, 3}));
  int taken = 0;
  size_t last = 0;
  while (true) {
    const auto r = receiver->receiveFrom(buffer, 0ms);
    if (r.status != UnixDatagramSocket::ReceiveStatus::Datagram) break;
    ++taken;
    last = r.size;
  }
  EXPECT_EQ(taken, sent);
  EXPECT_EQ(last, 3u);

  // Nobody at the path: none bound there, or the receiver gone.
  EXPECT_EQ(sender->sendTo(folder.file("nobody"), datagram).status(), UnixDatagramSocket::SendStatus::NoReceiver);
  const std::string gone = receiver->path();
  receiver.reset();
  EXPECT_EQ(sender->sendTo(gone, datagram).status(), UnixDatagramSocket::SendStatus::NoReceiver);
}

// Receivers that hold what they were sent unread fill the sender's one send
// buffer between them, each within its own queue's few datagrams: then a
// send to any receiver, even an empty one, is refused for the buffer, not
// for the receiver, until they read or close.
TEST_F(UnixDatagramSocketTest, ASendRefusedForTheSendersFullBufferSaysSoAndPassesOnceTheHoldersClose) {
  auto sender = UnixDatagramSocket::bind(folder.file("s"));
  auto reader = UnixDatagramSocket::bind(folder.file("reader"));
  ASSERT_TRUE(sender && reader);
  // 60 KB datagrams, a receiver's queue full of them after a few: 64
  // receivers hold far more than the largest buffer a socket is given here
  // (net.core.wmem_max doubled, 8 MiB at most as bind asks for it).
  const std::vector<uint8_t> datagram(60000, 7);
  std::vector<std::unique_ptr<UnixDatagramSocket>> silent;
  UnixDatagramSocket::SendStatus status = UnixDatagramSocket::SendStatus::Sent;
  for (int r = 0; r < 64 && status != UnixDatagramSocket::SendStatus::BufferFull; ++r) {
    silent.push_back(UnixDatagramSocket::bind(folder.file("silent" + std::to_string(r))));
    ASSERT_TRUE(silent.back());
    do {
      status = sender->sendTo(silent.back()->path(), datagram).status();
    } while (status == UnixDatagramSocket::SendStatus::Sent);
    ASSERT_TRUE(status == UnixDatagramSocket::SendStatus::Full || status == UnixDatagramSocket::SendStatus::BufferFull)
        << static_cast<int>(status);
  }
  ASSERT_EQ(status, UnixDatagramSocket::SendStatus::BufferFull) << silent.size() << " receivers";
  EXPECT_EQ(sender->sendTo(reader->path(), std::vector<uint8_t>{1, 2, 3}).status(),
            UnixDatagramSocket::SendStatus::BufferFull);

  silent.clear();
  EXPECT_EQ(sender->sendTo(reader->path(), std::vector<uint8_t>{1, 2, 3}).status(),
            UnixDatagramSocket::SendStatus::Sent);
}

// A receiver connected to the sender is found so at its address alone, named
// by the system, and its queue seen: empty, holding (the oldest datagram's
// length, whatever it holds behind), empty again once read, gone once
// closed. What the receivers hold unread is the sender's to see. A receiver
// that is not connected is found open and not named; a path nobody is bound
// to holds none.
TEST_F(UnixDatagramSocketTest, AConnectedReceiverIsNamedAndItsQueueSeenFromEmptyToGone) {
  auto sender = UnixDatagramSocket::bind(folder.file("s"));
  auto unconnected = UnixDatagramSocket::bind(folder.file("u"));
  ASSERT_TRUE(sender && unconnected);
  const std::string path = folder.file("c");
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un own{}, to{};
  own.sun_family = to.sun_family = AF_UNIX;
  std::memcpy(own.sun_path, path.c_str(), path.size());
  std::memcpy(to.sun_path, sender->path().c_str(), sender->path().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own), 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);

  const ReceiverAt at = receiverAt(path);
  EXPECT_EQ(at.state, ReceiverAt::State::Connected);
  ASSERT_TRUE(at.file);
  const ReceiverAt open = receiverAt(unconnected->path());
  EXPECT_EQ(open.state, ReceiverAt::State::Open);
  EXPECT_EQ(receiverAt(folder.file("nobody")).state, ReceiverAt::State::None);
  const auto receivers = sender->connectedReceivers({{path, at.file}, {unconnected->path(), open.file}});
  ASSERT_TRUE(receivers) << "no socket diagnostics";
  ASSERT_EQ(receivers->size(), 1u);
  ASSERT_TRUE(receivers->contains(path));
  const uint32_t id = receivers->at(path);
  EXPECT_EQ(receiverQueue(id).state, ReceiverQueue::State::Empty);
  EXPECT_EQ(sender->unreadBytes(), size_t{0});

  // Far more than the system lets an unconnected receiver's queue take.
  for (int n = 0; n < 50; ++n) ASSERT_TRUE(sender->sendTo(path, std::vector<uint8_t>(n == 0 ? 100 : 200, 1))) << n;
  ReceiverQueue queue = receiverQueue(id);
  EXPECT_EQ(queue.state, ReceiverQueue::State::Holds);
  EXPECT_EQ(queue.oldestLength, 100u);
  const std::optional<size_t> held = sender->unreadBytes();
  ASSERT_TRUE(held);
  EXPECT_GE(*held, size_t{100 + 49 * 200});
  std::vector<uint8_t> buffer(1024);
  ASSERT_EQ(::recv(fd, buffer.data(), buffer.size(), 0), 100);
  queue = receiverQueue(id);
  EXPECT_EQ(queue.state, ReceiverQueue::State::Holds);
  EXPECT_EQ(queue.oldestLength, 200u);
  EXPECT_LT(sender->unreadBytes().value_or(0), *held);
  while (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {}
  EXPECT_EQ(receiverQueue(id).state, ReceiverQueue::State::Empty);
  EXPECT_EQ(sender->unreadBytes(), size_t{0});

  ::close(fd);
  EXPECT_EQ(receiverQueue(id).state, ReceiverQueue::State::Gone);
  const auto after = sender->connectedReceivers({{path, at.file}});
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

// A receiver is its socket, not only its path: a connected socket whose file
// was removed and another socket bound at its path (the first left open) is
// not the socket at the path. The new one is found open, or, once it
// connects too, named by its own number.
TEST_F(UnixDatagramSocketTest, ASocketBoundAgainAtAPathIsTheOneFoundThere) {
  auto sender = UnixDatagramSocket::bind(folder.file("s"));
  ASSERT_TRUE(sender);
  const std::string path = folder.file("c");
  sockaddr_un own{}, to{};
  own.sun_family = to.sun_family = AF_UNIX;
  std::memcpy(own.sun_path, path.c_str(), path.size());
  std::memcpy(to.sun_path, sender->path().c_str(), sender->path().size());
  const auto connected = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own), 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    return fd;
  };
  const int old = connected();
  const ReceiverAt first = receiverAt(path);
  ASSERT_EQ(first.state, ReceiverAt::State::Connected);
  const auto firstIds = sender->connectedReceivers({{path, first.file}});
  ASSERT_TRUE(firstIds && firstIds->contains(path));

  ASSERT_EQ(::unlink(path.c_str()), 0);
  const int fresh = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(fresh, reinterpret_cast<const sockaddr*>(&own), sizeof own), 0);
  const ReceiverAt open = receiverAt(path);
  EXPECT_EQ(open.state, ReceiverAt::State::Open);
  EXPECT_NE(open.file, first.file);
  ::close(fresh);

  ASSERT_EQ(::unlink(path.c_str()), 0);
  const int again = connected();
  const ReceiverAt second = receiverAt(path);
  EXPECT_EQ(second.state, ReceiverAt::State::Connected);
  EXPECT_NE(second.file, first.file);
  const auto secondIds = sender->connectedReceivers({{path, second.file}});
  ASSERT_TRUE(secondIds && secondIds->contains(path));
  EXPECT_NE(secondIds->at(path), firstIds->at(path));
  ::close(again);
  ::close(old);
}

}  // namespace
}  // namespace orvane::platform
