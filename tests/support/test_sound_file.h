// Sound files the tests write with libsndfile: a known value per frame and
// channel that 16- and 24-bit formats hold exactly, so what a reader gets
// back can be compared sample for sample.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::test {

// Frame f, channel c; exactly representable in 16 and 24 bits.
inline float TestFileValue(int64_t f, int32_t c) { return static_cast<float>((f * 7 + c * 3) % 200 - 100) / 256.f; }

// Writes frames x channels of TestFileValue in the given libsndfile format.
inline void WriteTestSoundFile(const std::string& path, int32_t frames, int32_t channels, int32_t format,
                               int32_t rate = 44100) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<float> data(static_cast<size_t>(frames) * channels);
  for (int32_t i = 0; i < frames; ++i)
    for (int32_t c = 0; c < channels; ++c) data[static_cast<size_t>(i) * channels + c] = TestFileValue(i, c);
  ASSERT_EQ(sf_writef_float(f, data.data(), frames), frames);
  sf_close(f);
}

}  // namespace orvane::test
