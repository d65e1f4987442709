// The length of a sound file whose header does not give it.
//
// A FLAC stream's STREAMINFO may count 0 samples, which the format reads as
// "unknown": a stream written by an encoder that could not seek back to its
// header (a take cut by a full disk, a stream written to a pipe), or an
// empty stream from another tool. libsndfile then reports SF_COUNT_MAX
// frames, and anything that sizes a buffer by that count fails or reads past
// the end. Only decoding tells how long such a stream is, at a cost that
// grows with the stream (a few megabytes of constant frames decode to
// billions), so a read that knows how many frames it wants reads up to those
// and takes the end where it comes; only a reader that needs the whole length
// counts, on a thread of its own, up to a bound and with a way out.
#pragma once

#include <sndfile.h>

#include <cstdint>

namespace orvane {

// Whether libsndfile could not tell how many frames the file holds: it then
// reports SF_COUNT_MAX, or 0 for a header that counts nothing (a count of
// 0 costs nothing to confirm).
[[nodiscard]] bool SoundFile_LengthUnknown(const SF_INFO& info);

enum SoundFileCount : int32_t {
  kSoundFileCount_Done = 0,     // counted to the file's end
  kSoundFileCount_AtBound = 1,  // the bound was reached: the file may hold more
  kSoundFileCount_Stopped = 2,  // the stop asked it to leave
  kSoundFileCount_Failed = 3,   // too many channels for a slice, or no way back to the start
};

// Asked between two slices of a count: true ends it.
using SoundFileCountStop = bool (*)(const void* context);

// For a file opened for reading whose length is unknown: reads it from its
// current position (its start, once opened) in slices of a small buffer on
// the stack (no heap) until its end or until bound frames have arrived,
// asking stop (when given) between slices. Sets info->frames to the frames
// that arrived and goes back to the first frame, except when stopped (the
// file is then not to be read on) or failed (info unchanged). A file whose
// length is known is left as it is (kSoundFileCount_Done).
[[nodiscard]] SoundFileCount SoundFile_CountFrames(SNDFILE* file, SF_INFO* info, int64_t bound,
                                                   SoundFileCountStop stop = nullptr, const void* context = nullptr);

}  // namespace orvane
