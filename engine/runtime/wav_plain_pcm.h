// The plain PCM format tag for an integer WAV take, set in place at its
// close.
//
// libsndfile closes an RF64 take that stayed under 4 GiB as a RIFF WAV whose
// "fmt " chunk carries the extensible tag (40 bytes: the tag 0xFFFE, then
// valid bits, a channel mask and the PCM subformat's GUID). Readers that
// know only plain WAV (Python's `wave`, older tools) refuse that tag. For
// 16- and 24-bit integer frames the extensible chunk says nothing the plain
// one does not: the valid bits equal the container's, and the channel mask
// is the default for one or two channels. So the chunk is rewritten as a
// plain 16-byte one with the PCM tag, followed by a "JUNK" chunk over the
// 24 bytes it no longer uses: nothing moves, and every reader skips JUNK.
// A take past 4 GiB stays RF64 (its first four bytes say "RF64") and is
// left alone, as is a float take (plain WAV readers of that kind do not
// take floats either way).
#pragma once

namespace orvane {

// Rewrites the extensible "fmt " chunk of the RIFF WAV file at path as a
// plain PCM one. False, and the file unchanged, when it does not open, is
// not a RIFF WAV, its "fmt " chunk is not the 40-byte extensible form of
// integer PCM with valid bits equal to the container's and at most two
// channels, or the write fails.
[[nodiscard]] bool wav_plain_pcm(const char* path);

}  // namespace orvane
