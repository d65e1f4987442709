// Recordings written by the record writer and read back with libsndfile: a
// known signal pushed from a test audio thread while the real time-slice
// thread writes, in every format of the format table; a take past 4 GiB; a
// stalled disk; and format, rate and path choices that must open no file.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "engine/runtime/record_writer.h"
#include "engine/runtime/time_slice_thread.h"
#include "engine/runtime/wav_plain_pcm.h"
#include "fixtures/captured_stderr.h"
#include "fixtures/temp_folder.h"
#include "platform/float_to_int.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kBlock = 256;
constexpr int32_t kRate = 48000;

// The signal: not periodic within a block, so a block written twice or left
// out shifts everything after it. Frame f of the recording, channel c.
float Signal(int64_t f, int32_t c) {
  return 0.9f * static_cast<float>(std::sin(0.0123 * static_cast<double>(f) * (c + 1) + 0.3 * c));
}

struct FileData {
  SF_INFO info{};
  std::vector<float> samples;
};

FileData ReadBack(const std::string& path) {
  FileData d;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &d.info);
  if (!f) {
    ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
    return d;
  }
  d.samples.resize(static_cast<size_t>(d.info.frames * d.info.channels));
  EXPECT_EQ(sf_readf_float(f, d.samples.data(), d.info.frames), d.info.frames);
  sf_close(f);
  return d;
}

// Pushes device buffers of kBlock frames whose frames are numbered by
// `block`; channel 1 of every block listed in `silentRight` is absent.
class BlockSource {
 public:
  explicit BlockSource(int32_t channels) : mData(channels, std::vector<float>(kBlock)) {}
  bool Push(RecordWriter& writer, int64_t block, bool rightAbsent = false) {
    std::vector<const float*> outputs;
    for (size_t c = 0; c < mData.size(); ++c) {
      for (int32_t i = 0; i < kBlock; ++i) mData[c][i] = Signal(block * kBlock + i, static_cast<int32_t>(c));
      outputs.push_back(c == 1 && rightAbsent ? nullptr : mData[c].data());
    }
    return writer.push(outputs.data(), static_cast<int32_t>(outputs.size()), kBlock, kRate);
  }

 private:
  std::vector<std::vector<float>> mData;
};

class RecordWriterTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return mDir.file(name); }

  // Waits (bounded) until the time-slice thread has written every pushed frame.
  static void WaitWritten(const RecordWriter& writer) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (writer.framesPending() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(writer.framesPending(), 0) << "the time-slice thread wrote nothing";
  }

  test::TempFolder mDir{"record"};
};

TEST_F(RecordWriterTest, ARecordingReadsBackCompleteInEveryFormat) {
  struct Case {
    const char* format;
    int32_t bits;
    int sfFormat;
    double tolerance;  // the format's quantisation, with libsndfile's scaling
  };
  const Case cases[] = {
      // Under 4 GiB a WAV take closes as RIFF, not RF64: plain PCM for
      // integers, the extensible format for floats.
      {"wav", 16, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2.0 / 32768},
      {"wav", 24, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2.0 / 8388608},
      {"wav", 32, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 0.0},
      {"flac", 16, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2.0 / 32768},
      {"flac", 24, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2.0 / 8388608},
  };
  constexpr int64_t kBlocks = 60;
  TimeSliceThread io("Orvane-RecordIO");
  ASSERT_EQ(io.start(), "");
  for (const Case& c : cases) {
    const std::string path = Path(std::string("take-") + c.format + std::to_string(c.bits));
    SCOPED_TRACE(path);
    {
      RecordOpening opening = RecordWriter::open(path.c_str(), c.format, c.bits, 48000.9, 2, &io, 48000 * 10);
      ASSERT_TRUE(opening.writer) << opening.refusal.text;
      RecordWriter& writer = *opening.writer;
      // The audio thread pushes; the writer thread writes meanwhile. Half
      // way the test waits until the thread has written everything, so the
      // file holds both what the thread wrote and what the stop writes.
      std::thread audio([&] {
        BlockSource source(2);
        for (int64_t b = 0; b < kBlocks / 2; ++b) ASSERT_TRUE(source.Push(writer, b, b % 3 == 1));
      });
      audio.join();
      WaitWritten(writer);
      audio = std::thread([&] {
        BlockSource source(2);
        for (int64_t b = kBlocks / 2; b < kBlocks; ++b) ASSERT_TRUE(source.Push(writer, b, b % 3 == 1));
      });
      audio.join();
    }  // the stop: everything pushed is in the file when the writer is gone
    const FileData d = ReadBack(path);
    EXPECT_EQ(d.info.format, c.sfFormat);
    EXPECT_EQ(d.info.samplerate, 48000) << "the rate truncated to an integer";
    ASSERT_EQ(d.info.channels, 2);
    ASSERT_EQ(d.info.frames, kBlocks * kBlock);
    for (int64_t f = 0; f < d.info.frames; ++f) {
      const bool rightAbsent = (f / kBlock) % 3 == 1;
      ASSERT_NEAR(d.samples[f * 2], Signal(f, 0), c.tolerance) << "frame " << f;
      ASSERT_NEAR(d.samples[f * 2 + 1], rightAbsent ? 0.f : Signal(f, 1), c.tolerance) << "frame " << f;
    }
  }
}

// A take past 4 GiB, pushed as fast as the writer's thread writes it (stereo
// floats: the fewest frames for the bytes, and just past the limit, so the
// file is as small as the case allows). A RIFF header counts bytes in 32 bits
// and would count the take modulo 4 GiB, so readers saw seconds of it: the
// take closes as RF64, libsndfile counts every frame, and frames on either
// side of the 4 GiB mark and at the end read back as pushed. The file is
// removed as soon as it is read.
TEST_F(RecordWriterTest, ATakePastFourGiBClosesAsRf64AndReadsBackWhole) {
  constexpr int32_t kChannels = 2;
  constexpr int32_t kPush = 16384;
  constexpr int64_t kFrameBytes = kChannels * sizeof(float);
  constexpr int64_t kFourGiB = int64_t{1} << 32;
  constexpr int64_t kFrames = (kFourGiB / kFrameBytes / kPush + 16) * kPush;
  // Exact in a float, and not periodic in a push, so a push written twice
  // or left out shows.
  auto value = [](int64_t f, int32_t c) { return static_cast<float>((f * 2 + c) % 65521) / 65536.f; };

  const std::string path = Path("long.wav");
  struct Removed {
    std::string path;
    ~Removed() { std::filesystem::remove(path); }
  } removed{path};
  std::error_code spaceError;
  const std::filesystem::space_info space = std::filesystem::space(mDir.path(), spaceError);
  ASSERT_FALSE(spaceError) << spaceError.message();
  const auto needed = static_cast<uintmax_t>(kFrames * kFrameBytes + (int64_t{1} << 30));
  if (space.available < needed)
    GTEST_SKIP() << "the take needs " << (needed >> 20) << " MiB free beside " << mDir.path() << ", there are "
                 << (space.available >> 20) << " MiB";

  TimeSliceThread io("Orvane-RecordIO");
  ASSERT_EQ(io.start(), "");
  {
    RecordOpening opening = RecordWriter::open(path.c_str(), "wav", 32, 48000, kChannels, &io, kPush * 64);
    ASSERT_TRUE(opening.writer) << opening.refusal.text;
    RecordWriter& writer = *opening.writer;
    std::vector<float> left(kPush), right(kPush);
    const float* outputs[kChannels] = {left.data(), right.data()};
    for (int64_t f = 0; f < kFrames; f += kPush) {
      for (int32_t i = 0; i < kPush; ++i) {
        left[i] = value(f + i, 0);
        right[i] = value(f + i, 1);
      }
      // Room first: this test feeds as fast as the disk takes, and a buffer
      // refused for want of room would be a hole, not what is tested here.
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (writer.fifoCapacity() - writer.framesPending() < kPush && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(writer.push(outputs, kChannels, kPush, kRate))
          << "frame " << f << ": the writer thread wrote nothing";
    }
    EXPECT_EQ(writer.framesDropped(), 0);
  }  // the stop
  ASSERT_GT(static_cast<int64_t>(std::filesystem::file_size(path)), kFourGiB);

  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.format, SF_FORMAT_RF64 | SF_FORMAT_FLOAT);
  EXPECT_EQ(info.channels, kChannels);
  EXPECT_EQ(info.frames, kFrames) << "every frame written, not the count modulo 4 GiB";
  const int64_t aroundTheMark = kFourGiB / kFrameBytes - kPush / 2;
  std::vector<float> read(static_cast<size_t>(kPush) * kChannels);
  for (const int64_t start : {int64_t{0}, aroundTheMark, kFrames - kPush}) {
    SCOPED_TRACE(start);
    ASSERT_EQ(sf_seek(file, start, SEEK_SET), start);
    ASSERT_EQ(sf_readf_float(file, read.data(), kPush), kPush);
    for (int32_t i = 0; i < kPush; ++i)
      for (int32_t c = 0; c < kChannels; ++c)
        ASSERT_EQ(read[static_cast<size_t>(i) * kChannels + c], value(start + i, c)) << "frame " << start + i;
  }
  sf_close(file);
}

TEST_F(RecordWriterTest, AStalledDiskDropsWholeBuffersAndTheFileGoesOnWithLaterAudio) {
  const std::string path = Path("stalled.wav");
  // The thread not running stands for a disk that takes no data.
  TimeSliceThread io("Orvane-RecordIO");
  std::unique_ptr<RecordWriter> writer = RecordWriter::open(path.c_str(), "wav", 32, 48000, 1, &io, 100).writer;
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->fifoCapacity(), 1024) << "at least 1024 frames";
  EXPECT_EQ(RecordWriter::open(Path("big.wav").c_str(), "wav", 32, 48000, 1, nullptr, 4096).writer->fifoCapacity(),
            4096);

  BlockSource source(1);
  for (int64_t b = 0; b < 4; ++b) EXPECT_TRUE(source.Push(*writer, b)) << b;
  EXPECT_FALSE(source.Push(*writer, 4)) << "the fifo is full";
  EXPECT_FALSE(source.Push(*writer, 5));
  EXPECT_EQ(writer->framesPending(), 4 * kBlock) << "nothing of a refused buffer went in";
  EXPECT_FALSE(writer->push(nullptr, 0, 0, kRate));
  EXPECT_EQ(writer->framesDropped(), 2 * kBlock) << "the refused buffers are counted, the empty one is not";

  ASSERT_EQ(io.start(), "");
  WaitWritten(*writer);
  EXPECT_TRUE(source.Push(*writer, 6));
  EXPECT_TRUE(source.Push(*writer, 7));
  writer.reset();  // the stop writes what the thread has not

  const FileData d = ReadBack(path);
  const std::vector<int64_t> kept = {0, 1, 2, 3, 6, 7};
  ASSERT_EQ(d.info.frames, static_cast<sf_count_t>(kept.size()) * kBlock);
  for (size_t k = 0; k < kept.size(); ++k)
    for (int32_t i = 0; i < kBlock; ++i)
      ASSERT_EQ(d.samples[k * kBlock + i], Signal(kept[k] * kBlock + i, 0)) << "block " << kept[k] << " frame " << i;
}

// A take many times longer than its FIFO, pushed in buffers whose length
// does not divide the FIFO's, and written out after a few buffers each time:
// the buffers that reach past the FIFO's end go on at its start, and the
// writes that find the ready frames in two parts write both, in order. The
// file reads back as one continuous signal, frame for frame. The writes run
// on the test's own thread (no time-slice thread), so every row wraps where
// its numbers say, on any machine.
TEST_F(RecordWriterTest, ATakeLongerThanItsFifoReadsBackContinuousAcrossEveryWrap) {
  struct Row {
    const char* format;
    int32_t bits;
    int32_t channels;
    int32_t bufferFrames;     // frames of one push
    int32_t buffersPerWrite;  // pushes between two writes
    double tolerance;
  };
  const Row rows[] = {
      {"wav", 32, 2, 300, 3, 0.0},
      {"wav", 32, 1, 1000, 1, 0.0},
      {"wav", 16, 2, 700, 1, 2.0 / 32768},
      {"flac", 24, 2, 333, 2, 2.0 / 8388608},
  };
  constexpr int32_t kFifoFrames = 1024;
  constexpr int64_t kTakeFrames = 30 * kFifoFrames;
  for (const Row& row : rows) {
    const std::string path = Path(std::string("wrapped-") + std::to_string(row.bufferFrames) + "." + row.format);
    SCOPED_TRACE(path);
    int64_t pushed = 0;
    int wrappedWrites = 0;
    {
      RecordOpening opening =
          RecordWriter::open(path.c_str(), row.format, row.bits, kRate, row.channels, nullptr, kFifoFrames);
      ASSERT_TRUE(opening.writer) << opening.refusal.text;
      RecordWriter& writer = *opening.writer;
      ASSERT_EQ(writer.fifoCapacity(), kFifoFrames);
      std::vector<std::vector<float>> data(row.channels, std::vector<float>(row.bufferFrames));
      std::vector<const float*> outputs;
      for (const std::vector<float>& channel : data) outputs.push_back(channel.data());
      int64_t written = 0;
      while (pushed < kTakeFrames) {
        for (int32_t b = 0; b < row.buffersPerWrite; ++b, pushed += row.bufferFrames) {
          for (int32_t c = 0; c < row.channels; ++c)
            for (int32_t i = 0; i < row.bufferFrames; ++i) data[c][i] = Signal(pushed + i, c);
          ASSERT_TRUE(writer.push(outputs.data(), row.channels, row.bufferFrames, kRate)) << "at frame " << pushed;
        }
        // The ready frames run past the FIFO's end: this write takes them in
        // two parts.
        if (written % kFifoFrames + (pushed - written) > kFifoFrames) ++wrappedWrites;
        (void)writer.useTimeSlice();
        ASSERT_EQ(writer.framesPending(), 0);
        written = pushed;
      }
      EXPECT_EQ(writer.framesDropped(), 0);
    }  // the stop closes the file
    EXPECT_GT(wrappedWrites, 5) << "the row's numbers make writes that wrap";
    const FileData d = ReadBack(path);
    ASSERT_EQ(d.info.channels, row.channels);
    ASSERT_EQ(d.info.frames, pushed);
    for (int64_t f = 0; f < d.info.frames; ++f)
      for (int32_t c = 0; c < row.channels; ++c)
        ASSERT_NEAR(d.samples[f * row.channels + c], Signal(f, c), row.tolerance) << "frame " << f << " channel " << c;
  }
}

TEST_F(RecordWriterTest, FormatsOutsideTheTableAndUnusablePathsOpenNoFile) {
  const std::string fifo = Path("pipe.wav");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    const char* format;
    int32_t bits;
    double rate;
    int32_t channels;
    bool rateRefused = false;
  };
  // An earlier take of the name stays as it was when a start is refused.
  const std::string earlier = Path("earlier.flac");
  std::FILE* e = std::fopen(earlier.c_str(), "w");
  ASSERT_NE(e, nullptr);
  std::fputs("an earlier take", e);
  std::fclose(e);
  const Case cases[] = {
      {"wav with 8 bits", Path("a.wav"), "wav", 8, 48000, 2},
      {"flac with 32 bits", Path("b.flac"), "flac", 32, 48000, 2},
      {"no channels", Path("c.wav"), "wav", 24, 48000, 0},
      {"no rate", Path("d.wav"), "wav", 24, 0.5, 2},
      {"a rate that is not a number", Path("e.wav"), "wav", 24, NAN, 2},
      {"a folder", mDir.path(), "wav", 24, 48000, 2},
      // Opening a pipe for writing would wait for a reader.
      {"a pipe", fifo, "wav", 24, 48000, 2},
      // FLAC holds at most 655350 Hz; its format check lets 1 MHz through.
      {"flac at a rate it cannot hold", Path("f.flac"), "flac", 24, 1000000, 2, true},
      {"flac at a rate it cannot hold, over an earlier take", earlier, "flac", 16, 655351, 1, true},
  };
  TimeSliceThread io("Orvane-RecordIO");
  ASSERT_EQ(io.start(), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordOpening opening = RecordWriter::open(c.path.c_str(), c.format, c.bits, c.rate, c.channels, &io, 1024);
    EXPECT_FALSE(opening.writer);
    EXPECT_EQ(opening.refusal.kind == RecordOpenRefusal::Kind::Rate, c.rateRefused) << opening.refusal.text;
    if (c.path == earlier) {
      EXPECT_EQ(std::filesystem::file_size(earlier), 15u) << "the earlier take was not emptied";
    } else if (c.path != mDir.path() && c.path != fifo) {
      EXPECT_FALSE(std::filesystem::exists(c.path)) << "no file was made";
    }
  }

  // The table itself: exactly "flac" selects FLAC; every other text is WAV.
  struct Row {
    const char* format;
    int32_t bits;
    int expected;
  };
  const Row rows[] = {
      {"flac", 16, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {"flac", 24, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
      {"flac", 32, 0},
      {"wav", 16, SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
      {"wav", 24, SF_FORMAT_RF64 | SF_FORMAT_PCM_24},
      {"wav", 32, SF_FORMAT_RF64 | SF_FORMAT_FLOAT},
      {"wav", 8, 0},
      {"FLAC", 16, SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
      {"flac ", 24, SF_FORMAT_RF64 | SF_FORMAT_PCM_24},
      {nullptr, 32, SF_FORMAT_RF64 | SF_FORMAT_FLOAT},
  };
  for (const Row& r : rows)
    EXPECT_EQ(RecordWriter::fileFormat(r.format, r.bits), r.expected)
        << (r.format ? r.format : "(none)") << " " << r.bits;
}

TEST_F(RecordWriterTest, LoudOutputIsRecordedAtFullScaleNotWrappedRound) {
  const std::string path = Path("loud.wav");
  {
    RecordOpening opening = RecordWriter::open(path.c_str(), "wav", 16, 48000, 1, nullptr, 1024);
    ASSERT_TRUE(opening.writer) << opening.refusal.text;
    RecordWriter& writer = *opening.writer;
    const float loud[4] = {1.5f, -1.5f, 4.f, 0.5f};
    const float* outputs[1] = {loud};
    ASSERT_TRUE(writer.push(outputs, 1, 4, kRate));
  }
  const FileData d = ReadBack(path);
  ASSERT_EQ(d.info.frames, 4);
  EXPECT_NEAR(d.samples[0], 1.f, 1e-4);
  EXPECT_NEAR(d.samples[1], -1.f, 1e-4);
  EXPECT_NEAR(d.samples[2], 1.f, 1e-4);
  EXPECT_NEAR(d.samples[3], 0.5f, 1e-4);
}

// What Python's own `wave` module (a reader that knows only plain WAV) makes
// of a file: "channels sample-bytes rate frames first-sample", or the
// error it raised; nullopt when this machine has no python3 with `wave`.
std::optional<std::string> PythonWaveReads(const std::string& path) {
  static const bool kHasWave = std::system("python3 -c 'import wave' >/dev/null 2>&1") == 0;
  if (!kHasWave) return std::nullopt;
  const std::string command =
      "python3 -c 'import sys, wave\n"
      "try:\n"
      " w = wave.open(sys.argv[1])\n"
      " f = w.readframes(1)\n"
      " print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(),"
      " int.from_bytes(f[:w.getsampwidth()], \"little\", signed=True))\n"
      "except Exception as e:\n"
      " print(\"refused:\", e)' '" +
      path + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe)) out += chunk;
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An integer WAV take that closes under 4 GiB reads as plain PCM, to
// libsndfile and to a reader that knows only plain WAV (Python's `wave`
// refused the extensible tag libsndfile closes such a take with), with
// every frame as written. A float take keeps the extensible form, and a
// file that closed as RF64 (a take past 4 GiB) is left as it is.
TEST_F(RecordWriterTest, AnIntegerWavTakeUnderFourGiBReadsAsPlainPcmEverywhere) {
  constexpr int64_t kBlocks = 8;
  struct Case {
    int32_t bits;
    int32_t channels;
    int sfFormat;
    int64_t fullScale;
  };
  const Case cases[] = {
      {16, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32767},
      {24, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 8388607},
      {24, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 8388607},
  };
  TimeSliceThread io("Orvane-RecordIO");
  ASSERT_EQ(io.start(), "");
  for (const Case& c : cases) {
    const std::string path = Path("plain-" + std::to_string(c.bits) + "-" + std::to_string(c.channels) + ".wav");
    SCOPED_TRACE(path);
    {
      RecordOpening opening = RecordWriter::open(path.c_str(), "wav", c.bits, kRate, c.channels, &io, kRate);
      ASSERT_TRUE(opening.writer) << opening.refusal.text;
      RecordWriter& writer = *opening.writer;
      BlockSource source(c.channels);
      // Frame 0 is silent by the signal; the first frame read back is frame 0.
      for (int64_t b = 0; b < kBlocks; ++b) ASSERT_TRUE(source.Push(writer, b));
    }
    const FileData d = ReadBack(path);
    EXPECT_EQ(d.info.format, c.sfFormat);
    EXPECT_EQ(d.info.samplerate, kRate);
    ASSERT_EQ(d.info.frames, kBlocks * kBlock);
    for (int64_t f = 0; f < d.info.frames; ++f)
      ASSERT_NEAR(d.samples[f * c.channels], Signal(f, 0), 2.0 / static_cast<double>(c.fullScale)) << "frame " << f;

    const std::optional<std::string> python = PythonWaveReads(path);
    if (!python) {
      std::printf("[ note     ] no python3 with its wave module here: the plain reader's view is not checked\n");
      continue;
    }
    const auto first = static_cast<int64_t>(std::lround(Signal(0, 0) * static_cast<double>(c.fullScale)));
    EXPECT_EQ(*python, std::to_string(c.channels) + " " + std::to_string(c.bits / 8) + " " + std::to_string(kRate) +
                           " " + std::to_string(kBlocks * kBlock) + " " + std::to_string(first));
  }

  // A float take stays extensible; one that closed as RF64 is not touched.
  const std::string floats = Path("float.wav");
  {
    RecordOpening opening = RecordWriter::open(floats.c_str(), "wav", 32, kRate, 2, &io, kRate);
    ASSERT_TRUE(opening.writer);
    RecordWriter& writer = *opening.writer;
    BlockSource source(2);
    ASSERT_TRUE(source.Push(writer, 0));
  }
  EXPECT_EQ(ReadBack(floats).info.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
  const std::string before = FileBytes(floats);
  EXPECT_FALSE(wav_plain_pcm(floats.c_str()));
  EXPECT_EQ(FileBytes(floats), before);

  // An extensible 24-bit file as libsndfile writes it is patched; the same
  // bytes under the "RF64" a take past 4 GiB begins with are not.
  const std::string riff = Path("riff.wav");
  const std::string rf64 = Path("rf64.wav");
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
  SNDFILE* written = sf_open(riff.c_str(), SFM_WRITE, &info);
  ASSERT_NE(written, nullptr) << sf_strerror(nullptr);
  const float frame[2] = {0.25f, -0.25f};
  ASSERT_EQ(sf_writef_float(written, frame, 1), 1);
  sf_close(written);
  std::string bytes = FileBytes(riff);
  ASSERT_EQ(bytes.substr(0, 4), "RIFF");
  bytes.replace(0, 4, "RF64");
  std::ofstream(rf64, std::ios::binary) << bytes;
  EXPECT_TRUE(wav_plain_pcm(riff.c_str()));
  EXPECT_EQ(ReadBack(riff).info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  EXPECT_FALSE(wav_plain_pcm(rf64.c_str()));
  EXPECT_EQ(FileBytes(rf64), bytes) << "a file that is not RIFF is left alone";
}

// A buffer played at another rate (the device switched to 44.1 kHz under a
// 48 kHz take) ends the take: the frames before it are in the file, whose
// header says the rate they were played at; nothing after it is taken, not
// even at the old rate again; the stop says why, and one line says it
// while the take runs.
TEST_F(RecordWriterTest, ABufferAtAnotherRateEndsTheTakeWithATrueHeader) {
  struct Case {
    const char* format;
    int32_t bits;
    // Without its thread the stop finds the change; with it, whichever
    // comes first, the same take.
    bool threadRuns;
  };
  const Case cases[] = {
      {"wav", 24, true},
      {"wav", 32, false},
      {"flac", 24, true},
      {"flac", 16, false},
  };
  for (const Case& c : cases) {
    const std::string path = Path(std::string("switched-") + std::to_string(c.bits) + "." + c.format);
    SCOPED_TRACE(path);
    TimeSliceThread io("Orvane-RecordIO");
    if (c.threadRuns) {
      ASSERT_EQ(io.start(), "");
    }
    captureStderr();
    std::string error;
    {
      RecordOpening opening = RecordWriter::open(path.c_str(), c.format, c.bits, kRate, 2, &io, kRate);
      ASSERT_TRUE(opening.writer) << opening.refusal.text;
      RecordWriter& writer = *opening.writer;
      BlockSource source(2);
      for (int64_t b = 0; b < 4; ++b) ASSERT_TRUE(source.Push(writer, b));
      std::vector<float> other(kBlock, 0.5f);
      const float* outputs[2] = {other.data(), other.data()};
      EXPECT_FALSE(writer.push(outputs, 2, kBlock, 44100));
      EXPECT_FALSE(source.Push(writer, 4)) << "nothing after the change, even at the file's rate";
      EXPECT_EQ(writer.framesDropped(), 0) << "not a disk that fell behind";
      writer.finish();
      error = writer.writeError();
    }
    const std::string lines = capturedStderr();
    const std::string reason =
        "the rate changed from 48000Hz to 44100Hz: the take ended after " + std::to_string(4 * kBlock) + " frames";
    EXPECT_EQ(error, reason);
    EXPECT_NE(lines.find("[recording] " + reason + ": " + path + "\n"), std::string::npos) << lines;
    const FileData d = ReadBack(path);
    EXPECT_EQ(d.info.samplerate, kRate);
    ASSERT_EQ(d.info.frames, 4 * kBlock);
    for (int64_t f = 0; f < d.info.frames; ++f) ASSERT_NEAR(d.samples[f * 2], Signal(f, 0), 1e-4) << "frame " << f;
  }
}

}  // namespace
}  // namespace orvane::test
