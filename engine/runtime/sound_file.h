// A sound file of libsndfile on a descriptor this object owns, opened only
// when the path names a regular file (platform/regular_file.h).
//
// The engine's background threads open files that clients name: a path that
// names a pipe or a device would block them for ever, and whoever waits for
// them (a device switch waiting for the loader, the gateway thread starting a
// recording) with them. libsndfile reads and writes through this object's
// descriptor, so the file checked is the file used.
//
// Not copyable or movable: libsndfile keeps a pointer to it while open.
#pragma once

#include <sndfile.h>

#include <cstddef>

namespace orvane {

class SoundFile {
 public:
  SoundFile() = default;
  ~SoundFile() { close(); }
  SoundFile(const SoundFile&) = delete;
  SoundFile& operator=(const SoundFile&) = delete;

  // Opens path for reading (SFM_READ: info receives the file's shape, whose
  // frames may be unknown, server/sound_file_length.h) or writing
  // (SFM_WRITE: info describes the file to make; a shape libsndfile cannot
  // write, canWrite() false, is refused before the file is touched). Closes
  // what was open first. False on failure, with reason() saying why.
  bool open(const char* path, int mode, SF_INFO* info);

  // Whether libsndfile writes a file of this shape: its format, rate and
  // channels. An encoder refuses some rates the format check lets through
  // (FLAC's highest is 655350 Hz), so the file is opened for real, on a sink
  // that keeps nothing: no file is touched. reason (when not null, size
  // bytes) says why not.
  static bool canWrite(const SF_INFO& info, char* reason = nullptr, size_t size = 0);

  SNDFILE* get() const { return mFile; }
  bool isOpen() const { return mFile != nullptr; }
  // Why the last open failed ("" after a success).
  const char* reason() const { return mReason; }
  // The errno of the first write the system refused since the open (a full
  // disk, a file-size limit), or 0. libsndfile sees such a write only as a
  // short count and cannot say why.
  int writeError() const { return mWriteError; }
  // The end of the last write that went through whole before the first
  // refused one (-1 before any): where an encoder's last whole block ends,
  // since libsndfile hands each encoded block to one write.
  long long wholeWritesEnd() const { return mWholeWritesEnd; }

  // The file's size in bytes, or -1 (not open, or fstat failed).
  long long size() const;
  // Cuts the file to bytes (ftruncate); false when not open or refused.
  bool truncate(long long bytes);

  // sf_close, then the descriptor; nothing when not open.
  void close();

 private:
  static sf_count_t Length(void* self);
  static sf_count_t Seek(sf_count_t offset, int whence, void* self);
  static sf_count_t Read(void* dst, sf_count_t count, void* self);
  static sf_count_t Write(const void* src, sf_count_t count, void* self);
  static sf_count_t Tell(void* self);

  SNDFILE* mFile = nullptr;
  int mFd = -1;
  int mWriteError = 0;
  long long mWholeWritesEnd = -1;
  char mReason[160] = "";
};

}  // namespace orvane
