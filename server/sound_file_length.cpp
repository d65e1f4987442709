#include "server/sound_file_length.h"

namespace orvane {
namespace {

// Samples of one slice: 8 KB of stack, at least 2 frames of the widest file
// libsndfile opens (1024 channels).
constexpr sf_count_t kSliceSamples = 2048;

}  // namespace

bool SoundFile_LengthUnknown(const SF_INFO& info) { return info.frames == SF_COUNT_MAX || info.frames <= 0; }

bool SoundFile_ResolveLength(SNDFILE* file, SF_INFO* info) {
  if (!SoundFile_LengthUnknown(*info)) return true;
  if (!file || info->channels < 1 || info->channels > kSliceSamples) return false;
  float slice[kSliceSamples];
  const sf_count_t sliceFrames = kSliceSamples / info->channels;
  sf_count_t frames = 0;
  for (sf_count_t n; (n = sf_readf_float(file, slice, sliceFrames)) > 0;) frames += n;
  if (frames > 0 && sf_seek(file, 0, SEEK_SET) != 0) return false;
  info->frames = frames;
  return true;
}

}  // namespace orvane
