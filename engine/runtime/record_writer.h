// Records what the device plays into a WAV or FLAC file.
//
// The audio thread pushes every device buffer into a FIFO of frames and
// never waits for the disk; the engine's "Orvane-RecordIO" time-slice thread
// writes what is ready to the file with libsndfile every 10 ms. A device
// buffer that does not fit whole (the disk stalled for longer than the FIFO
// holds) is dropped whole, so the file goes on with later audio instead of a
// torn buffer; the frames dropped are counted (framesDropped()) and told to
// the drop hook on the writer's thread, never on the audio thread.
// finish() (or destroying the writer) is the stop: it unregisters from the
// thread, writes everything still in the FIFO and closes the file.
//
// A WAV take is written as RF64 that closes as a plain RIFF WAV while it
// stays under 4 GiB: a RIFF header counts bytes in 32 bits and would count a
// longer take modulo 4 GiB, so readers would see minutes of a take of hours.
// libsndfile closes such a take with the extensible format tag, which
// readers that know only plain WAV refuse; an integer take gets the plain
// PCM tag at its close (wav_plain_pcm.h), so it reads everywhere. The header on the disk is brought up to date every
// kHeaderUpdateMs on the writer's thread, so a take whose program is killed
// reads to within that time of its end. (A FLAC header is the encoder's to
// write at the close: one cut by a kill leaves its length unknown, and
// decoders read it to its end.)
//
// A writer exists only for an open file: open() returns it, or a refusal
// with its kind and text. The header is on the disk before the writer is
// returned: one the system refuses (a disk full already) opens nothing, and
// the file is removed, so a start that cannot record leaves no empty file
// behind (RecordOpenRefusal::Kind::Header). A rate the format cannot hold
// (FLAC above 655350 Hz) opens nothing and touches no file (Kind::Rate).
//
// A write the system refuses (a full disk, a file-size limit) ends the
// recording's writing for good: the file is cut back to its last whole frame
// and closed, so its header counts exactly the frames it holds (a FLAC file
// to its last whole block, so it decodes to its end; its frames are counted
// by reading it and written into its STREAMINFO, flac_stream_info.h), one
// line gives the reason and the frames the file holds, and later buffers are
// no longer taken. writeError() keeps the reason for the stop's answer.
//
// Every frame in the file was played at the file's rate: a buffer pushed at
// another rate (the device was switched or reopened at another rate) ends
// the take instead, as a failed write does: the frames before it stay, the
// file is closed with a true header, one line says so, and writeError()
// gives the reason.
//
// The formats (fileFormat): "flac" (exactly these four characters) with 16 or
// 24 bits; anything else is WAV (RF64) with 16 or 24-bit integers or 32-bit
// floats. Any other bit depth opens no file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/runtime/sound_file.h"
#include "engine/runtime/time_slice_thread.h"
#include "platform/fifo_index.h"

namespace orvane {

// Why RecordWriter::open made no writer.
struct RecordOpenRefusal {
  enum class Kind {
    // (format, bits) names no file format.
    Format,
    // The format and bit depth are fine but the format cannot hold the rate:
    // no file was touched.
    Rate,
    // The file opened but the system refused its header: the file was
    // removed, and a line said so.
    Header,
    // The system would not open the file at the path (its reason in text).
    Unopened,
    // Nothing to record or nothing to record into, whatever the format and
    // path: no output channels, no usable rate, no memory for the FIFO. No
    // file was touched.
    Nothing,
  };
  Kind kind = Kind::Unopened;
  // What was refused ("no output channels to record", "header write failed:
  // <reason>"), or the system's reason for the path ("Not a directory").
  std::string text;
};

struct RecordOpening;

// The steps of an open, told as each begins on the opening thread: the
// FIFO's memory is filled (ten seconds of frames at a very high rate take
// seconds, with no disk call), then the file is opened and its header
// written (a disk call, which a disk may hold).
enum class RecordOpenStep { FillBuffer, OpenFile };

class RecordWriter final : public TimeSliceClient {
 public:
  // The FIFO never holds fewer frames.
  static constexpr int32_t kMinFifoFrames = 1024;
  // Milliseconds between two writes to the file.
  static constexpr int kWriteIntervalMs = 10;
  // Milliseconds between two updates of a WAV header while it records.
  static constexpr int kHeaderUpdateMs = 1000;

  // Told on the writer's thread, each time it writes, how many frames were
  // dropped since it was last told (0 included, so that a teller that holds
  // back its lines can let them out), and once more by finish().
  using DropHook = std::function<void(int64_t frames)>;
  // Told each step of the open as it begins.
  using OpenStepHook = std::function<void(RecordOpenStep step)>;

  // The libsndfile format for a format text and a bit depth; 0 for none.
  static int fileFormat(const char* format, int32_t bits);

  // Opens path for writing when channels > 0, the rate truncated to an
  // integer is above 0, and (format, bits) has a file format; the FIFO holds
  // max(fifoFrames, 1024) frames; the writer is registered with thread (none:
  // the FIFO is only written out at destruction). The writer, or (none) why
  // no file opened. onDropped (may be empty) hears of frames dropped;
  // onStep (may be empty) of each step of the open.
  [[nodiscard]] static RecordOpening open(const char* path, const char* format, int32_t bits, double sampleRate,
                                          int32_t channels, TimeSliceThread* thread, int32_t fifoFrames,
                                          DropHook onDropped = {}, const OpenStepHook& onStep = {});
  ~RecordWriter() override;
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  int32_t channels() const { return mChannels; }
  int32_t fifoCapacity() const { return mFifo.capacity(); }
  // Frames pushed and not yet written to the file.
  int32_t framesPending() const { return mFifo.ready(); }
  // Frames of the buffers push refused for want of room in the FIFO.
  int64_t framesDropped() const { return mFramesDropped.load(std::memory_order_relaxed); }

  // The rate the file says, the one asked for truncated to an integer.
  int32_t sampleRate() const { return mRate; }

  // Audio thread: appends numSamples frames of outputs[0 .. numOutputs - 1]
  // (a missing or null channel records zeros), played at `rate` frames a
  // second. False, and nothing recorded, without a file, after a failed
  // write, for numSamples < 1, when the FIFO lacks room for the whole buffer
  // (the frames counted as dropped), or when rate is not the file's: from
  // then on the take ends (see above) and no later buffer is taken.
  bool push(const float* const* outputs, int32_t numOutputs, int32_t numSamples, int32_t rate);

  // Registers with the thread that writes the file, when the constructor was
  // given none (so that a writer opened on that very thread is served by it
  // only once its owner says so).
  void registerWith(TimeSliceThread* thread);
  // Unregisters from that thread (finish() does it too), so that what is
  // left of the stop touches the thread no more.
  void unregister();

  // Time-slice thread: writes every frame ready, brings a WAV header up to
  // date once kHeaderUpdateMs passed, tells the drop hook; asks again in
  // 10 ms.
  int useTimeSlice() override;

  // The stop: unregisters from the thread, writes what the FIFO still holds
  // (unless a write failed before) and closes the file. Not on the audio
  // thread, and only once no push can come any more; later calls do
  // nothing.
  void finish();
  // After finish(): why writing stopped early ("write failed after N
  // frames: <reason>", "the rate changed from 48000Hz to 44100Hz: the take
  // ended after N frames"), or "" when every frame pushed reached the file.
  const char* writeError() const { return mWriteError; }

 private:
  RecordWriter(int32_t fifoFrames, DropHook onDropped);
  // The open's steps on a writer that has none yet: nothing when the file is
  // open and its header written, else why not.
  std::optional<RecordOpenRefusal> openFile(const char* path, const char* format, int32_t bits, double sampleRate,
                                            int32_t channels, const OpenStepHook& onStep);
  void writeReady();
  // Tells the drop hook what was dropped since it was last told.
  void tellDrops();
  // Writes frames frames of the FIFO from start; false on a short write.
  bool writeFrames(int32_t start, int32_t frames);
  // The first failed write: the line, the file cut to whole frames and
  // closed, and no more frames taken.
  void stopAfterFailedWrite();
  // A buffer came at another rate: what came before it is written, the file
  // closed, the line; no more frames taken.
  void endAtRateChange();
  // Closes the file; an integer WAV take that closed as RIFF gets the plain
  // PCM tag.
  void closeFile();

  SoundFile mFile;
  std::string mPath;
  // An encoder's file (FLAC): its frame count is in its STREAMINFO.
  bool mFlac = false;
  // Bytes of one frame for a format of fixed width, 0 for a compressed one.
  int32_t mFrameBytes = 0;
  // The file's size once its header was written: where the frames start.
  long long mDataStart = 0;
  int64_t mFramesWritten = 0;
  // Counted by push on the audio thread.
  std::atomic<int64_t> mFramesDropped{0};
  // What the drop hook was told (the writer's thread, then finish()).
  int64_t mDropsTold = 0;
  DropHook mOnDropped;
  // Steady-clock milliseconds of the last header update.
  int64_t mHeaderUpdatedMs = 0;
  // Set by the writing thread after a failed write; push reads it.
  std::atomic<bool> mFailed{false};
  // The rate of the first buffer pushed at a rate not the file's (0: none
  // yet). Written by the audio thread only.
  std::atomic<int32_t> mOtherRate{0};
  int32_t mRate = 0;
  // An integer WAV take: closes with the plain PCM tag under 4 GiB.
  bool mPlainPcm = false;
  bool mRegistered = false;
  char mWriteError[256] = "";
  TimeSliceThread* mThread = nullptr;
  int32_t mChannels = 0;
  FifoIndex mFifo;
  std::unique_ptr<float[]> mStorage;  // capacity x channels, frame by frame
};

// What RecordWriter::open gives: the writer, or (writer empty) the refusal.
struct RecordOpening {
  std::unique_ptr<RecordWriter> writer;
  RecordOpenRefusal refusal;
};

}  // namespace orvane
