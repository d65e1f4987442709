// Buffer commands with sound files: files written with "b_write" and read back
// with libsndfile, read in again with the reading commands, and files from
// clients that cannot be used.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "command_test_support.h"
#include "engine/services/sample_loader.h"
#include "fixtures/shell_command.h"
#include "fixtures/temp_folder.h"
#include "fixtures/test_sound_file.h"

namespace orvane::test {
namespace {

std::string FailN(const char* cmd, const std::string& text, int32_t n) { return M("/fail", cmd, text.c_str(), n); }

struct FileData {
  int64_t frames = 0;
  int32_t channels = 0;
  int32_t sampleRate = 0;
  int32_t format = 0;
  std::vector<float> samples;
};

// Reads a whole file with libsndfile, independently of the server.
FileData ReadFile(const std::string& path) {
  FileData d;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
    return d;
  }
  d.frames = info.frames;
  d.channels = info.channels;
  d.sampleRate = info.samplerate;
  d.format = info.format;
  d.samples.resize(static_cast<size_t>(info.frames * info.channels));
  EXPECT_EQ(sf_readf_float(f, d.samples.data(), info.frames), info.frames);
  sf_close(f);
  return d;
}

// libsndfile's own text for a file it cannot open for reading.
std::string OpenError(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f) sf_close(f);
  return f ? "<opened>" : sf_strerror(nullptr);
}

class BufferFileTest : public CommandsTest {
 protected:
  std::string Path(const std::string& name) const { return mDir.file(name); }

  // Buffer b: frames x channels of TestFileValue() at 48 kHz.
  void FillBuffer(int32_t b, int32_t frames, int32_t channels) {
    ASSERT_EQ(Send(M("/b_alloc", b, frames, channels)), 0);
    SoundBuffer& buf = world->mBuffers[b];
    for (int32_t i = 0; i < frames; ++i)
      for (int32_t c = 0; c < channels; ++c) buf.mData[static_cast<size_t>(i) * channels + c] = TestFileValue(i, c);
    Replies();
  }

  // The buffer's samples (the record the units read).
  std::vector<float> Samples(int32_t b) {
    const SoundBuffer& buf = world->mBuffers[b];
    return std::vector<float>(buf.mData, buf.mData + buf.mSamples);
  }

  test::TempFolder mDir{"bufcmd"};
};

TEST_F(BufferFileTest, WavAndFlacWrittenReadBackAndReadInAgain) {
  FillBuffer(1, 1000, 2);
  const std::string wav = Path("out.wav");
  const std::string flac = Path("out.flac");
  ASSERT_EQ(Send(M("/b_write", 1, wav.c_str(), "WAV", "float")), 0);
  ASSERT_EQ(Send(M("/b_write", 1, flac.c_str(), "flac", "int24")), 0);
  ExpectReplies({Done("/b_write", 1), Done("/b_write", 1)});

  for (const std::string& path : {wav, flac}) {
    SCOPED_TRACE(path);
    const FileData d = ReadFile(path);
    EXPECT_EQ(d.frames, 1000);
    EXPECT_EQ(d.channels, 2);
    EXPECT_EQ(d.sampleRate, 48000);
    EXPECT_EQ(d.samples, Samples(1));
  }
  EXPECT_EQ(ReadFile(wav).format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  EXPECT_EQ(ReadFile(flac).format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);

  // "b_read" at an offset: file frames 100 .. 149 into buffer frames 10 .. 59.
  for (const std::string& path : {wav, flac}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(Send(M("/b_alloc", 2, 80, 2)), 0);
    ASSERT_EQ(Send(M("/b_read", 2, path.c_str(), 100, 50, 10)), 0);
    ExpectReplies({Done("/b_alloc", 2), Done("/b_read", 2)});
    const std::vector<float> got = Samples(2);
    for (int32_t f = 0; f < 80; ++f) {
      for (int32_t c = 0; c < 2; ++c) {
        const float expected = (f >= 10 && f < 60) ? TestFileValue(f - 10 + 100, c) : 0.f;
        ASSERT_EQ(got[static_cast<size_t>(f) * 2 + c], expected) << "frame " << f << " channel " << c;
      }
    }
  }

  // "b_allocRead" from frame 4 to the end, at the file's rate.
  ASSERT_EQ(Send(M("/b_allocRead", 3, flac.c_str(), 4)), 0);
  ExpectReplies({Done("/b_allocRead", 3)});
  EXPECT_EQ(world->mBuffers[3].mFrames, 996);
  EXPECT_EQ(world->mBuffers[3].mSampleRate, 48000.0);
  const std::vector<float> all = Samples(1);
  EXPECT_EQ(Samples(3), std::vector<float>(all.begin() + 8, all.end()));
}

TEST_F(BufferFileTest, FrameRangesOfReadingAndWriting) {
  const std::string ten = Path("ten.wav");
  WriteTestSoundFile(ten, 10, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);

  // A range past the end reads to the end; an empty one fails with its
  // reason (there is no buffer of 0 frames) and leaves the buffer as it was.
  ASSERT_EQ(Send(M("/b_allocRead", 0, ten.c_str(), 4, 0)), 0);
  ExpectReplies({Done("/b_allocRead", 0)});
  EXPECT_EQ(world->mBuffers[0].mFrames, 6);
  EXPECT_EQ(world->mBuffers[0].mSampleRate, 44100.0);
  EXPECT_EQ(world->mBuffers[0].mData[0], TestFileValue(4, 0));
  ASSERT_EQ(Send(M("/b_allocRead", 0, ten.c_str(), 20, 0)), 0);
  ExpectReplies({FailN("/b_allocRead", "Nothing to read from '" + ten + "' at frame 10.", 0)});
  EXPECT_EQ(world->mBuffers[0].mFrames, 6);
  TakeLog();

  // "b_read" into a 100-frame buffer from frame 90 reads what is left of the buffer.
  ASSERT_EQ(Send(M("/b_alloc", 1, 100, 1)), 0);
  ASSERT_EQ(Send(M("/b_read", 1, ten.c_str(), 0, -1, 95)), 0);
  ASSERT_EQ(Send(M("/b_read", 1, ten.c_str(), 0, -1, 100)), 0);  // nothing to read: still done
  ExpectReplies({Done("/b_alloc", 1), Done("/b_read", 1), Done("/b_read", 1)});
  const std::vector<float> got = Samples(1);
  for (int32_t f = 0; f < 100; ++f) ASSERT_EQ(got[f], f >= 95 ? TestFileValue(f - 95, 0) : 0.f) << f;
  EXPECT_EQ(world->mBuffers[1].mSampleRate, 44100.0);
  // A frame count of 0 reads nothing (only a negative count reads to the
  // end of the file); the command is still done.
  ASSERT_EQ(Send(M("/b_read", 1, ten.c_str(), 0, 0, 0)), 0);
  ExpectReplies({Done("/b_read", 1)});
  EXPECT_EQ(Samples(1), got);

  // "b_write" of 100 frames from frame 30 with count 200 writes 70.
  const std::string part = Path("part.aiff");
  ASSERT_EQ(Send(M("/b_write", 1, part.c_str(), "aiff", "int16", 200, 30)), 0);
  ExpectReplies({Done("/b_write", 1)});
  EXPECT_EQ(ReadFile(part).frames, 70);
  // From a start frame of a 2-channel buffer: whole frames from that frame on.
  FillBuffer(2, 50, 2);
  const std::string tail = Path("tail.wav");
  ASSERT_EQ(Send(M("/b_write", 2, tail.c_str(), "wav", "float", -1, 20)), 0);
  ExpectReplies({Done("/b_write", 2)});
  const FileData written = ReadFile(tail);
  EXPECT_EQ(written.frames, 30);
  EXPECT_EQ(written.channels, 2);
  std::vector<float> fromFrame20;
  for (int32_t f = 20; f < 50; ++f)
    for (int32_t c = 0; c < 2; ++c) fromFrame20.push_back(TestFileValue(f, c));
  EXPECT_EQ(written.samples, fromFrame20);
  // Only a buffer number and a path: AIFF of 16-bit samples.
  ASSERT_EQ(Send(M("/b_write", 1, part.c_str())), 0);
  ExpectReplies({Done("/b_write", 1)});
  EXPECT_EQ(ReadFile(part).format, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
  // Kept open, then closed.
  ASSERT_EQ(Send(M("/b_write", 1, Path("open.wav").c_str(), "wav", "float", -1, 0, 1)), 0);
  EXPECT_NE(world->mBufferMirror[1].mSndFile, nullptr);
  ASSERT_EQ(Send(M("/b_close", 1)), 0);
  EXPECT_EQ(world->mBufferMirror[1].mSndFile, nullptr);
  ExpectReplies({Done("/b_write", 1), Done("/b_close", 1)});
}

// A write of no frames, or a file kept open that gets none before it is
// closed, leaves a file that libsndfile and the server open, in every
// container: libsndfile writes a FLAC stream's header with its first frames,
// and an empty FLAC file opened nowhere.
TEST_F(BufferFileTest, AFileOfNoFramesOpensInEveryContainer) {
  FillBuffer(1, 100, 2);
  for (const char* header : {"aiff", "wav", "wavex", "flac", "caf", "w64", "rf64"}) {
    for (const bool keptOpen : {false, true}) {
      const std::string path = Path(std::string("none-") + (keptOpen ? "open." : "") + header);
      SCOPED_TRACE(path);
      if (keptOpen) {
        ASSERT_EQ(Send(M("/b_write", 1, path.c_str(), header, "int16", 0, 0, 1)), 0);
        ASSERT_EQ(Send(M("/b_close", 1)), 0);
        ExpectReplies({Done("/b_write", 1), Done("/b_close", 1)});
      } else {
        ASSERT_EQ(Send(M("/b_write", 1, path.c_str(), header, "int16", 0)), 0);
        ExpectReplies({Done("/b_write", 1)});
      }
      SF_INFO info{};
      SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
      ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
      EXPECT_EQ(info.channels, 2);
      EXPECT_EQ(info.samplerate, 48000);
      float frame[2];
      EXPECT_EQ(sf_readf_float(f, frame, 1), 0);
      sf_close(f);
      // sox opens every container of no frames but AIFF, which it refuses
      // ("Missing SSND chunk"), as the command reference says.
      // (The name has no extension: sox is told the one container it cannot
      // tell by its first bytes.)
      const std::string type = std::string(header) == "w64" ? "-t w64 " : "";
      const ShellRun sox = runShellCommand("timeout 30 sox " + type + "'" + path + "' -n stat 2>&1");
      if (std::string(header) == "aiff") {
        EXPECT_NE(sox.status, 0) << sox.out;
      } else {
        EXPECT_EQ(sox.status, 0) << sox.out;
      }
      // The server reads it as it reads any file of no frames.
      ASSERT_EQ(Send(M("/b_allocRead", 3, path.c_str())), 0);
      ExpectReplies({FailN("/b_allocRead", "Nothing to read from '" + path + "' at frame 0.", 3)});
      TakeLog();
    }
  }
}

// Samples past full scale or not numbers, as clients may put them in a buffer
// with "b_set" or "b_fill", beside the full-scale values they stand for in a
// file whose encoding cannot hold them.
struct OutOfRangeSample {
  float value;
  float asWritten;
};
const OutOfRangeSample kOutOfRange[] = {
    {1e30f, 1.f},
    {-1e30f, -1.f},
    {std::numeric_limits<float>::infinity(), 1.f},
    {-std::numeric_limits<float>::infinity(), -1.f},
    {std::numeric_limits<float>::quiet_NaN(), 0.f},
    {1.5f, 1.f},
    {-7.f, -1.f},
    {0.5f, 0.5f},
    {-0.25f, -0.25f},
    {1.f, 1.f},
};

// mu-law and A-law look samples up in a table that libsndfile's clipping does
// not guard: samples past full scale once read outside it (a crash for
// 1e30). They are written as full scale, NaN as silence, and the buffer keeps
// its values.
TEST_F(BufferFileTest, LawEncodingsWriteSamplesPastFullScaleAsFullScale) {
  constexpr int32_t kFrames = 3000;  // more than one slice of the write
  ASSERT_EQ(Send(M("/b_alloc", 1, kFrames, 2)), 0);
  Replies();
  std::vector<float> clipped;
  SoundBuffer& buf = world->mBuffers[1];
  for (int32_t i = 0; i < buf.mSamples; ++i) {
    const OutOfRangeSample& s = kOutOfRange[i % std::size(kOutOfRange)];
    buf.mData[i] = s.value;
    clipped.push_back(s.asWritten);
  }
  const std::vector<float> before = Samples(1);

  for (const char* sampleFormat : {"mulaw", "alaw"}) {
    SCOPED_TRACE(sampleFormat);
    const int32_t subtype = std::strcmp(sampleFormat, "mulaw") == 0 ? SF_FORMAT_ULAW : SF_FORMAT_ALAW;
    const std::string path = Path(std::string(sampleFormat) + ".wav");
    ASSERT_EQ(Send(M("/b_write", 1, path.c_str(), "WAV", sampleFormat)), 0);
    ExpectReplies({Done("/b_write", 1)});

    // What libsndfile makes of the full-scale values, written directly.
    const std::string reference = Path(std::string(sampleFormat) + "-reference.wav");
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE* f = sf_open(reference.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(sf_writef_float(f, clipped.data(), kFrames), kFrames);
    sf_close(f);

    const FileData written = ReadFile(path);
    EXPECT_EQ(written.format, SF_FORMAT_WAV | subtype);
    EXPECT_EQ(written.frames, kFrames);
    EXPECT_EQ(written.samples, ReadFile(reference).samples);
  }
  // The buffer is not changed by writing it (NaN compared by its bits).
  const std::vector<float> after = Samples(1);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(std::memcmp(after.data(), before.data(), after.size() * sizeof(float)), 0);
}

// A file left open by "b_write" belongs to the command-side record; a later
// "b_alloc" installs a unit-side copy that names it too. After "b_close" no
// record names the closed file, so the World's cleanup does not close it a
// second time (under the sanitizers that was a use after free).
TEST_F(BufferFileTest, AFileLeftOpenIsClosedOnce) {
  FillBuffer(1, 100, 1);
  const std::string path = Path("open.wav");
  ASSERT_EQ(Send(M("/b_write", 1, path.c_str(), "wav", "float", 0, 0, 1)), 0);
  ASSERT_EQ(Send(M("/b_alloc", 1, 50, 1)), 0);
  ASSERT_EQ(Send(M("/b_close", 1)), 0);
  ExpectReplies({Done("/b_write", 1), Done("/b_alloc", 1), Done("/b_close", 1)});
  EXPECT_EQ(world->mBuffers[1].mSndFile, nullptr);
  EXPECT_EQ(world->mBufferMirror[1].mSndFile, nullptr);
  harness().Cleanup();
  world = nullptr;
}

TEST_F(BufferFileTest, ChosenChannels) {
  const std::string stereo = Path("stereo.wav");
  WriteTestSoundFile(stereo, 300, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24);

  ASSERT_EQ(Send(M("/b_allocReadChannel", 4, stereo.c_str(), 0, 0, 1, 0, -1)), 0);
  ExpectReplies({Done("/b_allocReadChannel", 4)});
  ASSERT_EQ(world->mBuffers[4].mChannels, 3);
  ASSERT_EQ(world->mBuffers[4].mFrames, 300);
  const std::vector<float> swapped = Samples(4);
  for (int32_t f = 0; f < 300; ++f) {
    ASSERT_EQ(swapped[f * 3 + 0], TestFileValue(f, 1)) << f;
    ASSERT_EQ(swapped[f * 3 + 1], TestFileValue(f, 0)) << f;
    ASSERT_EQ(swapped[f * 3 + 2], 0.f) << f;
  }

  // "b_readChannel": channel 1 of frames 10 .. 19 into a mono buffer from frame 5.
  ASSERT_EQ(Send(M("/b_alloc", 5, 20, 1)), 0);
  ASSERT_EQ(Send(M("/b_readChannel", 5, stereo.c_str(), 10, 10, 5, 0, 1)), 0);
  ExpectReplies({Done("/b_alloc", 5), Done("/b_readChannel", 5)});
  const std::vector<float> mono = Samples(5);
  for (int32_t f = 0; f < 20; ++f) ASSERT_EQ(mono[f], f >= 5 && f < 15 ? TestFileValue(f + 5, 1) : 0.f) << f;

  // Channel 2 of a stereo file.
  const SoundBuffer before = world->mBufferMirror[4];
  ASSERT_EQ(Send(M("/b_allocReadChannel", 4, stereo.c_str(), 0, 0, 2)), 0);
  ExpectReplies({FailN("/b_allocReadChannel", "Channel index out of range.", 4)});
  EXPECT_EQ(std::memcmp(&world->mBufferMirror[4], &before, sizeof before), 0);
  TakeLog();
}

// --- Files and arguments that cannot be used ---------------------------------------

struct BadCase {
  BadCase(const char* w, std::string m, int32_t c, std::vector<std::string> r, const char* rc = nullptr,
          std::string rp = {})
      : what(w), message(std::move(m)), code(c), replies(std::move(r)), readCommand(rc), readPath(std::move(rp)) {}
  const char* what;
  std::string message;
  int32_t code;
  std::vector<std::string> replies;
  // Instead of exact replies: one "/fail" readCommand "File '<readPath>'
  // could not be read: ..." 0 (the reason is libsndfile's and varies).
  const char* readCommand;
  std::string readPath;
};

TEST_F(BufferFileTest, UnusableFilesAndHostileArgumentsChangeNothing) {
  const std::string missing = Path("missing.wav");
  const std::string text = Path("text.wav");
  std::ofstream(text) << "this is not a sound file, only a line of text\n";
  const std::string cutHeader = Path("cut-header.wav");
  WriteTestSoundFile(cutHeader, 100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  ASSERT_EQ(truncate(cutHeader.c_str(), 30), 0);
  // Noise does not compress, so the cut lands inside the audio data.
  const std::string cutFlac = Path("cut.flac");
  {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(cutFlac.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> noise(20000);
    uint32_t x = 12345;
    for (float& v : noise) {
      x = x * 1664525u + 1013904223u;
      v = static_cast<float>(static_cast<int32_t>(x >> 16) - 32768) / 32768.f;
    }
    ASSERT_EQ(sf_writef_float(f, noise.data(), 20000), 20000);
    sf_close(f);
    ASSERT_EQ(truncate(cutFlac.c_str(), 8000), 0);
  }
  const std::string stereo = Path("stereo.wav");
  WriteTestSoundFile(stereo, 50, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const std::string fifo = Path("fifo.wav");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string inFile = text + "/x.wav";  // below a file: cannot be written
  const std::string dir = mDir.path();
  const std::string existing = Path("keep.wav");
  WriteTestSoundFile(existing, 10, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);

  auto opened = [](const std::string& path, const std::string& reason) {
    return "File '" + path + "' could not be opened: " + reason + "";
  };

  const BadCase cases[] = {
      {"missing file",
       M("/b_allocRead", 0, missing.c_str()),
       0,
       {FailN("/b_allocRead", opened(missing, OpenError(missing)), 0)}},
      {"not audio", M("/b_read", 0, text.c_str()), 0, {FailN("/b_read", opened(text, OpenError(text)), 0)}},
      {"header cut short",
       M("/b_allocReadChannel", 0, cutHeader.c_str(), 0, 0, 0),
       0,
       {FailN("/b_allocReadChannel", opened(cutHeader, OpenError(cutHeader)), 0)}},
      {"data cut short", M("/b_allocRead", 0, cutFlac.c_str()), 0, {}, "/b_allocRead", cutFlac},
      {"data cut short, into the buffer", M("/b_read", 0, cutFlac.c_str(), 15000), 0, {}, "/b_read", cutFlac},
      {"data cut short, chosen channels",
       M("/b_readChannel", 0, cutFlac.c_str(), 10000, -1, 0, 0, 0),
       0,
       {},
       "/b_readChannel",
       cutFlac},
      {"a pipe is not read",
       M("/b_readChannel", 0, fifo.c_str()),
       0,
       {FailN("/b_readChannel", opened(fifo, "Not a regular file."), 0)}},
      {"a folder is not written",
       M("/b_write", 0, dir.c_str(), "wav"),
       0,
       {FailN("/b_write", opened(dir, "Not a regular file."), 0)}},
      {"unwritable path",
       M("/b_write", 0, inFile.c_str(), "wav", "int16"),
       0,
       {FailN("/b_write", opened(inFile, "System error : Not a directory."), 0)}},
      {"a format libsndfile cannot write leaves the file",
       M("/b_write", 0, existing.c_str(), "flac", "float"),
       0,
       {FailN("/b_write", opened(existing, "Format not recognised."), 0)}},
      {"unknown header format",
       M("/b_write", 0, Path("x.wav").c_str(), "WAVE64X", "int16"),
       1,
       {Fail("/b_write", "failed")}},
      {"unknown sample format",
       M("/b_write", 0, Path("x.wav").c_str(), "WAV", "int12"),
       1,
       {Fail("/b_write", "failed")}},
      {"empty sample format", M("/b_write", 0, Path("x.wav").c_str(), "WAV", ""), 1, {Fail("/b_write", "failed")}},
      {"path missing", M("/b_read", 0), 7, {Fail("/b_read", "wrong argument type")}},
      {"path not a string", M("/b_allocRead", 0, 42), 7, {Fail("/b_allocRead", "wrong argument type")}},
      {"path not UTF-8",
       M("/b_read", 0, "bad\xff\xfe.wav"),
       0,
       {FailN("/b_read", opened("bad\xff\xfe.wav", "bad conversion"), 0)}},
      {"channel mismatch",
       M("/b_read", 0, stereo.c_str()),
       0,
       {FailN("/b_read", "Channel mismatch. File '" + stereo + "' has 2 channels. Buffer has 1 channels.", 0)}},
      {"negative buffer start frame",
       M("/b_read", 0, missing.c_str(), 0, -1, -5),
       0,
       {FailN("/b_read", "Buffer start frame -5 is out of range.", 0)}},
      {"negative buffer start frame, channels",
       M("/b_readChannel", 0, missing.c_str(), 0, -1, -2147483647 - 1),
       0,
       {FailN("/b_readChannel", "Buffer start frame -2147483648 is out of range.", 0)}},
      // It once answered libsndfile's "Format not recognised.".
      {"a buffer that holds no data is not written",
       M("/b_write", 5, Path("empty.wav").c_str(), "wav"),
       0,
       {FailN("/b_write", "Buffer 5 holds no data.", 5)}},
      {"negative write start frame",
       M("/b_write", 0, Path("y.wav").c_str(), "wav", "float", -1, -3),
       0,
       {FailN("/b_write", "Start frame -3 is out of range.", 0)}},
      {"wider than the buffer (all file channels)",
       M("/b_readChannel", 0, stereo.c_str()),
       0,
       {FailN("/b_readChannel", "Channel mismatch. Reading 2 channels of '" + stereo + "'. Buffer has 1 channels.",
              0)}},
      {"wider than the buffer (channel list)",
       M("/b_readChannel", 0, stereo.c_str(), 0, -1, 0, 0, 0, 1),
       0,
       {FailN("/b_readChannel", "Channel mismatch. Reading 2 channels of '" + stereo + "'. Buffer has 1 channels.",
              0)}},
      {"channel out of range",
       M("/b_readChannel", 0, stereo.c_str(), 0, -1, 0, 0, 5),
       0,
       {FailN("/b_readChannel", "Channel index out of range.", 0)}},
      {"b_gen without a name", M("/b_gen", 0, 1.5f), 7, {Fail("/b_gen", "wrong argument type")}},
      {"b_alloc past the limit",
       M("/b_alloc", 0, 1 << 30, 1),
       0,
       {FailN("/b_alloc", "Buffer too large: 1073741824 frames, 1 channels.", 0)}},
      {"b_set past the end", M("/b_set", 0, 100, 1.f), 8, {Fail("/b_set", "index out of range")}},
      {"b_getn range wrapping", M("/b_getn", 0, 2147483647, 2147483647), 8, {Fail("/b_getn", "index out of range")}},
      {"b_allocPtr forged address",
       M("/b_allocPtr", 0, 4096, 10, 1, 48000.f, "x"),
       0,
       {FailN("/b_allocPtr", "Buffer allocation failed", 0)}},
  };

  FillBuffer(0, 100, 1);
  const SoundBuffer before = world->mBufferMirror[0];
  const std::vector<float> samples = Samples(0);
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Send(c.message), c.code);
    if (c.readCommand) {
      const std::vector<std::string> got = Replies();
      ASSERT_EQ(got.size(), 1u);
      osc::ReceivedMessage m(
          osc::ReceivedPacket(got[0].data(), static_cast<osc::osc_bundle_element_size_t>(got[0].size())));
      auto arg = m.ArgumentsBegin();
      EXPECT_STREQ(m.AddressPattern(), "/fail");
      EXPECT_STREQ((arg++)->AsString(), c.readCommand);
      const std::string reason = (arg++)->AsString();
      EXPECT_EQ(reason.rfind("File '" + c.readPath + "' could not be read: ", 0), 0u) << reason;
      EXPECT_EQ((arg++)->AsInt32(), 0);
    } else {
      ExpectReplies(c.replies);
    }
    EXPECT_EQ(std::memcmp(&world->mBufferMirror[0], &before, sizeof before), 0);
    EXPECT_EQ(std::memcmp(&world->mBuffers[0], &before, sizeof before), 0);
    EXPECT_EQ(Samples(0), samples);
  }
  // The file a refused format named is as it was.
  EXPECT_EQ(ReadFile(existing).frames, 10);
  TakeLog();
}

// --- The background loader ------------------------------------------------------

class FakeLoader : public SampleLoader {
 public:
  struct Request {
    int32_t buffer;
    std::string path;
    int32_t start;
    int32_t count;
    std::string completion;
    uint64_t client;
  };
  std::vector<Request> requests;
  bool accept = true;

 protected:
  bool queueRequest(const LoadRequest& r) override {
    if (!accept) return false;
    requests.push_back({r.bufferNumber, r.path, r.startFrame, r.frameCount,
                        std::string(r.completion ? r.completion : "", static_cast<size_t>(r.completionSize)),
                        r.route ? r.route->mReplyData : 0});
    return true;
  }
  bool queueSync(const ReplyRoute&, int32_t) override { return false; }
};

TEST_F(BufferFileTest, AllocReadGoesToTheLoaderWhenItTakesIt) {
  const std::string ten = Path("ten.wav");
  WriteTestSoundFile(ten, 10, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  FakeLoader loader;
  SampleLoader::setInstance(&loader);

  // Taken: no reply and no command yet; the loader gets the client's route
  // and the completion message, to perform once the buffer is installed.
  EXPECT_EQ(Send(M("/b_allocRead", 7, ten.c_str(), 2, 5, BlobOf(M("/c_set", 0, 1.f)))), 0);
  ExpectReplies({});
  ASSERT_EQ(loader.requests.size(), 1u);
  EXPECT_EQ(loader.requests[0].buffer, 7);
  EXPECT_EQ(loader.requests[0].path, ten);
  EXPECT_EQ(loader.requests[0].start, 2);
  EXPECT_EQ(loader.requests[0].count, 5);
  EXPECT_EQ(loader.requests[0].completion, M("/c_set", 0, 1.f));
  EXPECT_EQ(loader.requests[0].client, Route(1).mReplyData);
  EXPECT_EQ(world->mControlBuses[0], 0.f);
  EXPECT_EQ(world->mBuffers[7].mData, nullptr);

  // Its queue full: the command reads the file itself.
  loader.accept = false;
  EXPECT_EQ(Send(M("/b_allocRead", 7, ten.c_str(), 2, 5)), 0);
  ExpectReplies({Done("/b_allocRead", 7)});
  EXPECT_EQ(world->mBuffers[7].mFrames, 5);
  SampleLoader::setInstance(nullptr);

  // No loader at all: the same.
  LoadRequest request;
  request.world = world;
  request.bufferNumber = 7;
  request.path = ten.c_str();
  EXPECT_FALSE(SampleLoader::enqueue(request));
}

}  // namespace
}  // namespace orvane::test
