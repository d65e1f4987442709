/*
 * Runs libsndfile over callbacks instead of letting it open paths itself. open() tries a shape to
 * be written on a sink that stores no data, opens the descriptor, then gives libsndfile the
 * callbacks with this object as their user data. From then on the library's I/O comes back through
 * Length, Seek, Read, Write and Tell, which share the descriptor's own offset. Write also notes
 * the first refusal and where the whole writes before it ended.
 */
#include "engine/runtime/sound_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/regular_file.h"

namespace orvane {
namespace {

// A file of libsndfile that takes every write and keeps nothing but its
// length, for trying a shape before a real file is touched.
struct DiscardingFile {
  sf_count_t position = 0;
  sf_count_t length = 0;

  static DiscardingFile& Of(void* self) { return *static_cast<DiscardingFile*>(self); }
  static sf_count_t Length(void* self) { return Of(self).length; }
  static sf_count_t Seek(sf_count_t offset, int whence, void* self) {
    // With length 100, SEEK_END and -20 give 80. A target below 0 leaves the position alone, and
    // one past the end does not change the length until something is written there.
    DiscardingFile& f = Of(self);
    const sf_count_t base = whence == SEEK_CUR ? f.position : whence == SEEK_END ? f.length : 0;
    if (base + offset < 0) return -1;
    f.position = base + offset;
    return f.position;
  }
  static sf_count_t Read(void*, sf_count_t, void*) { return 0; }
  static sf_count_t Write(const void*, sf_count_t count, void* self) {
    DiscardingFile& f = Of(self);
    f.position += count;
    // Going back to rewrite a header must not shorten the file: at length 1000, 44 bytes written
    // at 0 leave position 44 and length 1000.
    f.length = std::max(f.length, f.position);
    return count;
  }
  static sf_count_t Tell(void* self) { return Of(self).position; }
};

}  // namespace

bool SoundFile::canWrite(const SF_INFO& info, char* reason, size_t size) {
  // A copy, since libsndfile takes a pointer it may write through.
  SF_INFO tried = info;
  const char* why = nullptr;
  if (!sf_format_check(&tried)) {
    why = sf_error_number(SF_ERR_UNRECOGNISED_FORMAT);
  } else {
    SF_VIRTUAL_IO io{};
    io.get_filelen = &DiscardingFile::Length;
    io.seek = &DiscardingFile::Seek;
    io.read = &DiscardingFile::Read;
    io.write = &DiscardingFile::Write;
    io.tell = &DiscardingFile::Tell;
    DiscardingFile sink;
    // The sink has to outlive the handle, as sf_close may still write through it.
    if (SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &tried, &sink)) {
      sf_close(file);
    } else {
      why = sf_strerror(nullptr);
    }
  }
  if (why && reason && size > 0) std::snprintf(reason, size, "%s", why);
  return why == nullptr;
}

bool SoundFile::open(const char* path, int mode, SF_INFO* info) {
  // Leaves no handle or descriptor behind, so every failure below returns with the object closed.
  close();
  mReason[0] = '\0';
  mWriteError = 0;
  mWholeWritesEnd = -1;
  if (mode != SFM_READ && mode != SFM_WRITE) {
    std::snprintf(mReason, sizeof mReason, "unsupported open mode");
    return false;
  }
  // Checked first, so an existing file is not emptied for a refused shape.
  if (mode == SFM_WRITE && !canWrite(*info, mReason, sizeof mReason)) return false;
  // libsndfile wants the format zeroed before it opens a file for reading.
  if (mode == SFM_READ) std::memset(info, 0, sizeof *info);
  int error = 0;
  mFd = platform::open_regular_file(
      path, mode == SFM_READ ? platform::RegularFileMode::kRead : platform::RegularFileMode::kWrite, &error);
  if (mFd < 0) {
    if (error == EINVAL) {
      std::snprintf(mReason, sizeof mReason, "not a regular file");
    } else {
      char text[128];
      // The returned pointer is printed, as this strerror_r need not put its text in the buffer.
      std::snprintf(mReason, sizeof mReason, "%s", strerror_r(error, text, sizeof text));
    }
    return false;
  }
  SF_VIRTUAL_IO io{};
  io.get_filelen = &SoundFile::Length;
  io.seek = &SoundFile::Seek;
  io.read = &SoundFile::Read;
  io.write = &SoundFile::Write;
  io.tell = &SoundFile::Tell;
  // mFd must be set by now: libsndfile already calls back while opening, to read a header for
  // instance.
  mFile = sf_open_virtual(&io, mode, info, this);
  if (!mFile) {
    std::snprintf(mReason, sizeof mReason, "%s", sf_strerror(nullptr));
    ::close(mFd);
    // Otherwise a later close() would close this number again, perhaps by then another file's.
    mFd = -1;
    return false;
  }
  return true;
}

void SoundFile::close() {
  // Goes before the descriptor, because sf_close may still write the last data and the header
  // through it. mWriteError can therefore still change here, and stays readable until the next
  // open().
  if (mFile) sf_close(mFile);
  mFile = nullptr;
  if (mFd >= 0) ::close(mFd);
  mFd = -1;
}

long long SoundFile::size() const {
  struct stat st {};
  return mFd >= 0 && ::fstat(mFd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

bool SoundFile::truncate(long long bytes) { return mFd >= 0 && ::ftruncate(mFd, static_cast<off_t>(bytes)) == 0; }

sf_count_t SoundFile::Length(void* self) { return static_cast<sf_count_t>(static_cast<SoundFile*>(self)->size()); }

sf_count_t SoundFile::Seek(sf_count_t offset, int whence, void* self) {
  return static_cast<sf_count_t>(::lseek(static_cast<SoundFile*>(self)->mFd, static_cast<off_t>(offset), whence));
}

sf_count_t SoundFile::Read(void* dst, sf_count_t count, void* self) {
  auto* p = static_cast<char*>(dst);
  sf_count_t done = 0;
  // One read may bring less than asked: after 1000 of 4096 bytes, the next asks for 3096 at p +
  // 1000.
  while (done < count) {
    const ssize_t n = ::read(static_cast<SoundFile*>(self)->mFd, p + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file or an error: libsndfile sees a short read
    done += n;
  }
  return done;
}

sf_count_t SoundFile::Write(const void* src, sf_count_t count, void* self) {
  auto* file = static_cast<SoundFile*>(self);
  const auto* p = static_cast<const char*>(src);
  sf_count_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(file->mFd, p + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    // A count of 0 sets no errno, so it is noted as ENOSPC.
    if (n <= 0) {
      // A full disk or a file-size limit: libsndfile sees a short write, and
      // the reason is kept for whoever reports it.
      if (file->mWriteError == 0) file->mWriteError = n < 0 ? errno : ENOSPC;
      break;
    }
    done += n;
  }
  // A whole write of 4096 bytes at 8192 gives 12288; if the next is refused partway, the value
  // stays 12288 until the next open().
  if (done == count && file->mWriteError == 0) file->mWholeWritesEnd = ::lseek(file->mFd, 0, SEEK_CUR);
  return done;
}

sf_count_t SoundFile::Tell(void* self) {
  return static_cast<sf_count_t>(::lseek(static_cast<SoundFile*>(self)->mFd, 0, SEEK_CUR));
}

}  // namespace orvane
