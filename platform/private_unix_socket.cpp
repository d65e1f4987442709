#include "platform/private_unix_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "platform/io_error.h"
#include "platform/unix_socket_path.h"

namespace orvane::platform {
namespace {

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

struct Failure {
  std::string text;
};

bool samePathTarget(const std::string& path, dev_t device, ino_t inode) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// Takes the lock file beside the socket. Between our open and our lock the
// previous owner may have removed the file (it unlinks before it unlocks);
// then the lock we hold is on an orphan and we start again.
int takeLock(const std::string& lockPath, Failure& failure) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
    if (fd < 0) {
      failure.text = std::string("lock file ") + lockPath + ": " + ioErrorFromCode(errno).text;
      return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      failure.text = e == EWOULDBLOCK ? "in use by a running server" : std::string("lock: ") + ioErrorFromCode(e).text;
      return -1;
    }
    struct stat mine {};
    if (::fstat(fd, &mine) == 0 && samePathTarget(lockPath, mine.st_dev, mine.st_ino)) return fd;
    ::close(fd);
  }
  failure.text = "the lock file kept changing while it was being opened";
  return -1;
}

// Whether a socket of the type is bound at path by a live process: a
// connection (stream) or an association (datagram) to it succeeds.
bool answers(const std::string& path, int socketType) {
  sockaddr_un address{};
  if (!fillUnixAddress(path, address)) return false;
  const int fd = ::socket(AF_UNIX, socketType | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// With our lock held, a socket file at the path belongs to no cooperating
// server. It is still refused when something answers on it; a socket file
// nobody listens on is stale and removed. Gives whether the bind may be tried
// again.
bool clearStaleSocket(const std::string& path, int socketType, Failure& failure) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;  // gone meanwhile: try again
  if (!S_ISSOCK(st.st_mode)) {
    failure.text = "a file that is not a socket is in the way";
    return false;
  }
  if (answers(path, socketType)) {
    failure.text = "in use by a live listener";
    return false;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    failure.text = std::string("stale socket file: ") + ioErrorFromCode(errno).text;
    return false;
  }
  return true;
}

}  // namespace

std::optional<PrivateUnixSocket> bindPrivateUnixSocket(const std::string& path, int socketType, std::string* error) {
  Failure failure;
  const auto fail = [&](int fd, int lockFd) -> std::optional<PrivateUnixSocket> {
    if (fd >= 0) ::close(fd);
    if (lockFd >= 0) {
      ::unlink((path + ".lock").c_str());
      ::close(lockFd);
    }
    if (error) *error = failure.text;
    return std::nullopt;
  };
  sockaddr_un address{};
  if (!fillUnixAddress(path, address)) {
    failure.text = "not a usable socket path (at most " + std::to_string(kUnixSocketPathMax) + " bytes)";
    return fail(-1, -1);
  }

  const int lockFd = takeLock(path + ".lock", failure);
  if (lockFd < 0) {
    if (error) *error = failure.text;
    return std::nullopt;  // the lock file is another server's, or not ours to remove
  }

  const int fd = ::socket(AF_UNIX, socketType | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    failure.text = ioErrorFromCode(errno).text;
    return fail(fd, lockFd);
  }
  // The file takes the socket's mode when it is bound, so it never exists
  // with a wider one; it is set again on the file below all the same.
  (void)::fchmod(fd, kOwnerOnly);
  bool bound = false;
  for (int attempt = 0; attempt < 3 && !bound; ++attempt) {
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      bound = true;
    } else if (errno != EADDRINUSE) {
      failure.text = ioErrorFromCode(errno).text;
      return fail(fd, lockFd);
    } else if (!clearStaleSocket(path, socketType, failure)) {
      return fail(fd, lockFd);
    }
  }
  if (!bound) {
    failure.text = "the socket file kept coming back";
    return fail(fd, lockFd);
  }
  struct stat st {};
  if (::chmod(path.c_str(), kOwnerOnly) != 0 || ::lstat(path.c_str(), &st) != 0) {
    failure.text = ioErrorFromCode(errno).text;
    ::unlink(path.c_str());
    return fail(fd, lockFd);
  }
  return PrivateUnixSocket{fd, lockFd, st.st_dev, st.st_ino};
}

void releasePrivateUnixSocket(const std::string& path, const PrivateUnixSocket& socket) {
  // Removed while the lock is still held, so no new owner's file goes.
  if (samePathTarget(path, socket.device, socket.inode)) ::unlink(path.c_str());
  ::unlink((path + ".lock").c_str());
  ::close(socket.lockFd);
  if (socket.fd >= 0) ::close(socket.fd);
}

}  // namespace orvane::platform
