/*
 * Counts the frames of a file of unknown length by decoding it slice by slice into a stack buffer,
 * then rewinds it.
 */
#include "server/sound_file_length.h"

#include <algorithm>

namespace orvane {
namespace {

// Samples of one slice: 8 KB of stack, at least 2 frames of the widest file
// libsndfile opens (1024 channels).
constexpr sf_count_t kSliceSamples = 2048;

}  // namespace

bool SoundFile_LengthUnknown(const SF_INFO& info) { return info.frames == SF_COUNT_MAX || info.frames <= 0; }

SoundFileCount SoundFile_CountFrames(SNDFILE* file, SF_INFO* info, int64_t bound, SoundFileCountStop stop,
                                     const void* context) {
  if (!SoundFile_LengthUnknown(*info)) return kSoundFileCount_Done;
  // More channels than samples in a slice would make sliceFrames 0, and the loop would ask for 0
  // frames forever.
  if (!file || info->channels < 1 || info->channels > kSliceSamples) return kSoundFileCount_Failed;
  float slice[kSliceSamples];
  const sf_count_t sliceFrames = kSliceSamples / info->channels;
  sf_count_t frames = 0;
  while (frames < bound) {
    if (stop && stop(context)) return kSoundFileCount_Stopped;
    // Trimmed so the count never passes the bound: stereo with a bound of 2500 reads 1024, 1024
    // and 452 frames.
    const sf_count_t want = std::min<sf_count_t>(sliceFrames, bound - frames);
    const sf_count_t n = sf_readf_float(file, slice, want);
    if (n > 0) frames += n;
    // A short read means the end of the file.
    if (n < want) break;
  }
  if (frames > 0 && sf_seek(file, 0, SEEK_SET) != 0) return kSoundFileCount_Failed;
  info->frames = frames;
  // A file that ends exactly at the bound also reports AtBound.
  return frames >= bound ? kSoundFileCount_AtBound : kSoundFileCount_Done;
}

}  // namespace orvane
