// Records what the device plays into a WAV or FLAC file.
//
// The audio thread pushes every device buffer into a FIFO of frames and
// never waits for the disk; the engine's "Orvane-RecordIO" time-slice thread
// writes what is ready to the file with libsndfile every 10 ms. A device
// buffer that does not fit whole (the disk stalled for longer than the FIFO
// holds) is dropped whole, so the file goes on with later audio instead of a
// torn buffer. finish() (or destroying the writer) is the stop: it
// unregisters from the thread, writes everything still in the FIFO and
// closes the file.
//
// The header is on the disk before the writer counts as open: one the system
// refuses (a disk full already) opens nothing, and the file is removed, so a
// start that cannot record leaves no empty file behind (headerRefused()).
//
// A write the system refuses (a full disk, a file-size limit) ends the
// recording's writing for good: the file is cut back to its last whole frame
// and closed, so its header counts exactly the frames it holds (a FLAC file
// to its last whole block, so it decodes to its end; its frames are counted
// by reading it and written into its STREAMINFO, flac_stream_info.h), one
// line gives the reason and the frames the file holds, and later buffers are
// no longer taken. writeError() keeps the reason for the stop's answer.
//
// The formats (fileFormat): "flac" (exactly these four characters) with 16 or
// 24 bits; anything else is WAV with 16 or 24-bit integers or 32-bit floats.
// Any other bit depth opens no file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/runtime/sound_file.h"
#include "engine/runtime/time_slice_thread.h"
#include "platform/fifo_index.h"

namespace orvane {

class RecordWriter final : public TimeSliceClient {
 public:
  // The FIFO never holds fewer frames.
  static constexpr int32_t kMinFifoFrames = 1024;
  // Milliseconds between two writes to the file.
  static constexpr int kWriteIntervalMs = 10;

  // The libsndfile format for a format text and a bit depth; 0 for none.
  static int fileFormat(const char* format, int32_t bits);

  // Opens path for writing when channels > 0, the rate truncated to an
  // integer is above 0, and (format, bits) has a file format; the FIFO holds
  // max(fifoFrames, 1024) frames; registers with thread (none: the FIFO is
  // only written out at destruction). A writer without an open file
  // (isOpen() false) records nothing: the caller treats it as a failed start.
  RecordWriter(const char* path, const char* format, int32_t bits, double sampleRate, int32_t channels,
               TimeSliceThread* thread, int32_t fifoFrames);
  ~RecordWriter() override;
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Whether the constructor opened the file (it stays true once the file is
  // closed by finish() or a failed write).
  bool isOpen() const { return mOpened; }
  // Why the file did not open ("" when it did).
  const char* openError() const { return mOpenError; }
  // Whether the file opened but the system refused its header ("header
  // write failed: <reason>" in openError(), and the file removed).
  bool headerRefused() const { return mHeaderRefused; }
  int32_t channels() const { return mChannels; }
  int32_t fifoCapacity() const { return mFifo.capacity(); }
  // Frames pushed and not yet written to the file.
  int32_t framesPending() const { return mFifo.ready(); }

  // Audio thread: appends numSamples frames of outputs[0 .. numOutputs - 1]
  // (a missing or null channel records zeros). False, and nothing recorded,
  // without a file, after a failed write, for numSamples < 1, or when the
  // FIFO lacks room for the whole buffer.
  bool push(const float* const* outputs, int32_t numOutputs, int32_t numSamples);

  // Time-slice thread: writes every frame ready; asks again in 10 ms.
  int useTimeSlice() override;

  // The stop: unregisters from the thread, writes what the FIFO still holds
  // (unless a write failed before) and closes the file. Not on the audio
  // thread, and only once no push can come any more; later calls do
  // nothing.
  void finish();
  // After finish(): why writing stopped early ("write failed after N
  // frames: <reason>"), or "" when every frame pushed reached the file.
  const char* writeError() const { return mWriteError; }

 private:
  void writeReady();
  // Writes frames frames of the FIFO from start; false on a short write.
  bool writeFrames(int32_t start, int32_t frames);
  // The first failed write: the line, the file cut to whole frames and
  // closed, and no more frames taken.
  void stopAfterFailedWrite();

  SoundFile mFile;
  std::string mPath;
  bool mOpened = false;
  bool mHeaderRefused = false;
  // An encoder's file (FLAC): its frame count is in its STREAMINFO.
  bool mFlac = false;
  // Bytes of one frame for a format of fixed width, 0 for a compressed one.
  int32_t mFrameBytes = 0;
  // The file's size once its header was written: where the frames start.
  long long mDataStart = 0;
  int64_t mFramesWritten = 0;
  // Set by the writing thread after a failed write; push reads it.
  std::atomic<bool> mFailed{false};
  bool mRegistered = false;
  char mWriteError[256] = "";
  TimeSliceThread* mThread = nullptr;
  int32_t mChannels = 0;
  FifoIndex mFifo;
  std::unique_ptr<float[]> mStorage;  // capacity x channels, frame by frame
  char mOpenError[160] = "";
};

}  // namespace orvane
