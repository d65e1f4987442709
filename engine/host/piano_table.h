// Reading the piano sample table: raw signed 16-bit little-endian samples,
// no header. The file must hold a positive, even number of bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

enum class PianoTableRead {
  kLoaded,      // samples holds size / 2 samples
  kCannotOpen,  // missing, unreadable, or not a regular file
  kBadSize,     // 0 bytes or an odd number of bytes
  kReadFailed,  // the file ended early, a read error, or no memory for it
};

// Reads path into samples (emptied unless kLoaded); *bytes receives the
// file's size when it could be opened.
[[nodiscard]] PianoTableRead readPianoTable(const std::string& path, std::vector<int16_t>& samples, int64_t* bytes);

}  // namespace orvane
