/*
 * Fills the engine's piano table from a file and hands it to the piano. readPianoTable does the
 * file work and returns an outcome, which loadPianoWavetable turns into a log line; only a
 * complete read goes on to the piano. The piano then holds the vector's own pointer, not a copy,
 * so that storage must outlive its use.
 */
#include "engine/host/piano_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <new>

#include "engine/host/orvane_engine.h"
#include "platform/host_log.h"
#include "platform/regular_file.h"
#include "ugens/mda_piano/mda_piano_table.h"

namespace orvane {

static_assert(std::endian::native == std::endian::little, "the table's bytes are read as they lie");

PianoTableRead readPianoTable(const std::string& path, std::vector<int16_t>& samples, int64_t* bytes) {
  samples.clear();
  *bytes = 0;
  // Only a regular file: a pipe named here would hold the boot up for ever.
  const int fd = platform::open_regular_file(path.c_str(), platform::RegularFileMode::kRead, nullptr);
  if (fd < 0) return PianoTableRead::kCannotOpen;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return PianoTableRead::kCannotOpen;
  }
  *bytes = static_cast<int64_t>(st.st_size);
  // An odd size would split the last sample: 7 bytes are refused, 8 give four samples. *bytes
  // stays set for the caller's log line.
  if (*bytes < 1 || *bytes % 2 != 0) {
    ::close(fd);
    return PianoTableRead::kBadSize;
  }
  PianoTableRead outcome = PianoTableRead::kLoaded;
  // Catching a failed resize here lets the close below still run.
  try {
    samples.resize(static_cast<size_t>(*bytes / 2));
    auto* dst = reinterpret_cast<char*>(samples.data());
    int64_t done = 0;
    while (done < *bytes) {
      // A read may return less than asked, so each pass resumes at done: for 10 bytes, a first
      // read of 6 leaves 4 to fetch at offset 6.
      const ssize_t n = ::read(fd, dst + done, static_cast<size_t>(*bytes - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        outcome = PianoTableRead::kReadFailed;  // shrank under us, or an error
        break;
      }
      done += n;
    }
  } catch (const std::bad_alloc&) {
    outcome = PianoTableRead::kReadFailed;
  }
  ::close(fd);
  if (outcome != PianoTableRead::kLoaded) samples.clear();
  return outcome;
}

void OrvaneEngine::loadPianoWavetable(const std::string& path) {
  int64_t bytes = 0;
  switch (readPianoTable(path, mPianoTable, &bytes)) {
    case PianoTableRead::kCannotOpen: platform::hostLog("[piano] could not open wavetable: %s\n", path.c_str()); return;
    case PianoTableRead::kBadSize:
      platform::hostLog("[piano] bad wavetable size (%lld bytes): %s\n", static_cast<long long>(bytes), path.c_str());
      return;
    case PianoTableRead::kReadFailed: platform::hostLog("[piano] failed reading wavetable: %s\n", path.c_str()); return;
    case PianoTableRead::kLoaded: break;
  }
  MdaPiano_SetSampleTable(mPianoTable.data(), mPianoTable.size());
  // The piano's current pointer tells whether it took this table.
  if (MdaPiano_SampleTable().samples != mPianoTable.data()) {
    // Too short for the piano, which would read past its end: refused as a
    // bad size rather than announced as loaded and then ignored.
    platform::hostLog("[piano] bad wavetable size (%lld bytes): %s\n", static_cast<long long>(bytes), path.c_str());
    mPianoTable.clear();
    // clear() alone keeps the capacity; this asks for the memory back.
    mPianoTable.shrink_to_fit();
    return;
  }
  platform::hostLogUnlessQuiet("[piano] wavetable loaded: %zu samples\n", mPianoTable.size());
}

}  // namespace orvane
