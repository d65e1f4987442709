// Counting the frames of a sound file whose header leaves its length
// unknown: to its end, or only up to a bound, or until a stop asks it to
// leave; the file is read again from its first frame afterwards.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <string>

#include "fixtures/temp_folder.h"
#include "fixtures/test_sound_file.h"
#include "fixtures/unknown_length_flac.h"
#include "server/sound_file_length.h"

namespace orvane::test {
namespace {

// 10 blocks of 1000 frames: several slices of a count.
constexpr int64_t kCountedStreamFrames = 10000;
constexpr int16_t kCountedStreamValue = 1000;

// Counts its calls; asks the count to leave from call `stopAt` on (never
// for 0).
struct CountLeaveAt {
  int stopAt = 0;
  int calls = 0;
  static bool asked(const void* self) {
    auto* stop = const_cast<CountLeaveAt*>(static_cast<const CountLeaveAt*>(self));
    return ++stop->calls == stop->stopAt || (stop->stopAt > 0 && stop->calls > stop->stopAt);
  }
};

TEST(SoundFileLength, ACountEndsAtTheFileTheBoundOrTheStopAndReadsFromTheStartAgain) {
  TempFolder folder("length");
  const std::string stream = folder.file("stream.flac");
  WriteConstantFlacStream(stream, kCountedStreamFrames / 1000, 1000, kCountedStreamValue);
  struct Case {
    const char* what;
    int64_t bound;
    int stopAt;
    SoundFileCount result;
    int64_t frames;  // info.frames afterwards; -1: as libsndfile reported it
  };
  const Case cases[] = {
      {"a bound past the end", 50000, 0, kSoundFileCount_Done, kCountedStreamFrames},
      {"a bound at the end", kCountedStreamFrames, 0, kSoundFileCount_AtBound, kCountedStreamFrames},
      {"a bound within the file", 3000, 0, kSoundFileCount_AtBound, 3000},
      {"a stop before the first slice", 50000, 1, kSoundFileCount_Stopped, -1},
      {"a stop between slices", 50000, 3, kSoundFileCount_Stopped, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SF_INFO info{};
    SNDFILE* file = sf_open(stream.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    ASSERT_TRUE(SoundFile_LengthUnknown(info)) << info.frames;
    const sf_count_t reported = info.frames;
    CountLeaveAt stop{c.stopAt};
    EXPECT_EQ(SoundFile_CountFrames(file, &info, c.bound, &CountLeaveAt::asked, &stop), c.result);
    EXPECT_EQ(info.frames, c.frames < 0 ? reported : c.frames);
    if (c.stopAt > 0) {
      EXPECT_EQ(stop.calls, c.stopAt) << "asked once per slice until it stops";
    }
    if (c.result != kSoundFileCount_Stopped) {
      // Back at the first frame: the whole file reads again.
      float first = 0;
      EXPECT_EQ(sf_readf_float(file, &first, 1), 1);
      EXPECT_EQ(first, kCountedStreamValue / 32768.f);
      float rest[kCountedStreamFrames];
      EXPECT_EQ(sf_readf_float(file, rest, kCountedStreamFrames), kCountedStreamFrames - 1);
    }
    sf_close(file);
  }
}

TEST(SoundFileLength, AFileWhoseHeaderCountsItsFramesIsNotRead) {
  TempFolder folder("length");
  const std::string wav = folder.file("ten.wav");
  WriteTestSoundFile(wav, 10, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
  SF_INFO info{};
  SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  CountLeaveAt stop{};
  EXPECT_EQ(SoundFile_CountFrames(file, &info, 5, &CountLeaveAt::asked, &stop), kSoundFileCount_Done);
  EXPECT_EQ(info.frames, 10);
  EXPECT_EQ(stop.calls, 0);
  float frames[10];
  EXPECT_EQ(sf_readf_float(file, frames, 10), 10) << "still at the first frame";
  sf_close(file);
}

}  // namespace
}  // namespace orvane::test
