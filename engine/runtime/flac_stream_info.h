// The frame count in a FLAC file's STREAMINFO, written in place.
//
// The encoder writes STREAMINFO first, counting 0 samples ("unknown"), and
// seeks back to fill in the count when it finishes. An encoder whose write
// the system refused (a full disk, a file-size limit) never finishes, so its
// file keeps the 0. The count has a fixed place: the stream begins with
// "fLaC" and its first metadata block is STREAMINFO, whose 36-bit total
// sample count follows the block sizes, frame sizes, rate, channels and bit
// depth (bytes 21 to 25 of the file). Rewriting those 5 bytes takes no new
// space, so it goes through on the disk that refused the take's end.
#pragma once

#include <cstdint>

namespace orvane {

// Sets the STREAMINFO total sample count of the FLAC file at path to frames.
// False when the file does not open, does not begin with "fLaC" and a
// STREAMINFO block, frames does not fit 36 bits, or the write fails.
[[nodiscard]] bool write_flac_total_frames(const char* path, int64_t frames);

}  // namespace orvane
