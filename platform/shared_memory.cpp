#include "platform/shared_memory.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::platform {
namespace {

[[noreturn]] void fail(const char* what, const std::string& name, const std::string& why) {
  throw std::runtime_error(std::string(what) + name + ": " + why);
}

// True when `path` currently names the object open on fd.
bool nameRefersTo(const std::string& path, int fd) {
  struct stat mine {};
  if (fstat(fd, &mine) != 0) return false;
  const int other = shm_open(path.c_str(), O_RDONLY, 0);
  if (other < 0) return false;
  struct stat cur {};
  const bool same = fstat(other, &cur) == 0 && cur.st_dev == mine.st_dev && cur.st_ino == mine.st_ino;
  close(other);
  return same;
}

// What a refusal says of an object that another account owns: its owner,
// by number and, where the system knows it, by name.
std::string ownedByAnother(uid_t owner) {
  std::string text = "the object belongs to another account (uid " + std::to_string(owner);
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(owner, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
    text += ", " + std::string(found->pw_name);
  return text + ")";
}

// Gives up an object this process holds the lock on: removes the name while
// the lock is still held, so nobody takes the object over in between.
void giveUp(const std::string& path, int fd) {
  if (nameRefersTo(path, fd)) shm_unlink(path.c_str());
  close(fd);
}

}  // namespace

void createNamedSharedMemory(NamedSharedMemory& out, const std::string& name, size_t size) {
  constexpr const char* kCreate = "CreateFileMapping failed for ";
  if (name.empty() || name.find('/') != std::string::npos || name.size() >= NAME_MAX)
    fail(kCreate, name, "invalid name");
  if (size == 0) fail(kCreate, name, "size 0");
  const std::string path = "/" + name;

  // Open or create, then lock. The lock is what tells a live owner from a
  // stale object. Between our open and our lock the previous owner may have
  // removed the name (it unlinks before it unlocks); then the object we
  // hold is orphaned and we start again.
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    const int candidate = shm_open(path.c_str(), O_RDWR | O_CREAT, S_IRUSR | S_IWUSR);
    if (candidate < 0) {
      const int e = errno;
      // An object of another account that it keeps to itself: the refusal
      // names its owner rather than only the system's word for it.
      struct stat held {};
      if (e == EACCES && stat(("/dev/shm" + path).c_str(), &held) == 0 && held.st_uid != geteuid())
        fail(kCreate, name, ownedByAnother(held.st_uid));
      fail(kCreate, name, std::strerror(e));
    }
    if (flock(candidate, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      close(candidate);
      if (e == EWOULDBLOCK)
        throw SharedMemoryInUse(std::string(kCreate) + name + ": the segment is in use by another running server");
      fail(kCreate, name, std::strerror(e));
    }
    if (nameRefersTo(path, candidate))
      fd = candidate;
    else
      close(candidate);
  }
  if (fd < 0) fail(kCreate, name, "the name kept changing while it was being opened");

  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    giveUp(path, fd);
    fail(kCreate, name, std::strerror(e));
  }
  if (st.st_uid != geteuid()) {
    // Someone else's object under our name: neither use nor remove it.
    close(fd);
    fail(kCreate, name, ownedByAnother(st.st_uid));
  }
  if (fchmod(fd, S_IRUSR | S_IWUSR) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    const int e = errno;
    giveUp(path, fd);
    fail(kCreate, name, std::strerror(e));
  }

  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    const int e = errno;
    giveUp(path, fd);
    fail("MapViewOfFile failed for ", name, std::strerror(e));
  }

  out.base = base;
  out.size = size;
  out.handle = fd;
  out.name = name;
}

void releaseNamedSharedMemory(NamedSharedMemory& mem) {
  if (mem.base) munmap(mem.base, mem.size);
  if (mem.handle >= 0) giveUp("/" + mem.name, mem.handle);
  mem = NamedSharedMemory{};
}

}  // namespace orvane::platform
