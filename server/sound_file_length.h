// The length of a sound file whose header does not give it.
//
// A FLAC stream's STREAMINFO may count 0 samples, which the format reads as
// "unknown": a stream written by an encoder that could not seek back to its
// header (a take cut by a full disk), or an empty stream from another tool.
// libsndfile then reports SF_COUNT_MAX frames, and anything that sizes a
// buffer by that count fails or reads past the end. Such a file is read
// once to its end to count its frames, then read from its start again.
#pragma once

#include <sndfile.h>

namespace orvane {

// Whether libsndfile could not tell how many frames the file holds: it then
// reports SF_COUNT_MAX, or 0 for a header that counts nothing (a count of
// 0 costs nothing to confirm).
[[nodiscard]] bool SoundFile_LengthUnknown(const SF_INFO& info);

// For a file opened for reading whose length is unknown: reads it to its end
// in slices of a small buffer on the stack (no heap), sets info->frames to
// the frames that arrived and goes back to the first frame. A file whose
// length is known is left as it is. False (info unchanged) when the file
// has more channels than a slice holds, or it cannot be read from its start
// again.
[[nodiscard]] bool SoundFile_ResolveLength(SNDFILE* file, SF_INFO* info);

}  // namespace orvane
