/*
 * Turns header and sample format names into one libsndfile format word by searching two small
 * tables without regard to case. The header name gives the major part and the sample name the
 * minor part; the word is stored only when both are known.
 */
#include "server/sound_file_format.h"

#include <strings.h>

namespace orvane {

bool Str_EqualsNoCase(const char* a, const char* b) {
  // Two missing names are equal; a missing name never equals a given one, not even an empty one.
  if (!a || !b) return a == b;
  return strcasecmp(a, b) == 0;
}

int32_t SoundFile_HeaderFormatFromName(const char* name) {
  // Only a missing name gets the default; an empty one matches no entry and ends as 0.
  if (!name) return SF_FORMAT_AIFF;
  struct Entry {
    const char* name;
    int32_t format;
  };
  // No entry has format 0, which leaves 0 free to mean unknown.
  static const Entry kHeaders[] = {
      {"AIFF", 0x20000},  {"AIFC", 0x20000}, {"RIFF", 0x10000}, {"WAVEX", 0x130000}, {"WAVE", 0x10000},
      {"WAV", 0x10000},   {"Sun", 0x30000},  {"NeXT", 0x30000}, {"IRCAM", 0xA0000},  {"raw", 0x40000},
      {"MAT4", 0xC0000},  {"MAT5", 0xD0000}, {"PAF", 0x50000},  {"SVX", 0x60000},    {"NIST", 0x70000},
      {"VOC", 0x80000},   {"W64", 0xB0000},  {"PVF", 0xE0000},  {"XI", 0xF0000},     {"HTK", 0x100000},
      {"SDS", 0x110000},  {"AVR", 0x120000}, {"SD2", 0x160000}, {"FLAC", 0x170000},  {"CAF", 0x180000},
      {"RF64", 0x220000},
  };
  for (const Entry& e : kHeaders)
    if (Str_EqualsNoCase(name, e.name)) return e.format;
  return 0;
}

int32_t SoundFile_FormatFromNames(SF_INFO* info, const char* headerName, const char* sampleName) {
  const int32_t major = SoundFile_HeaderFormatFromName(headerName);
  if (major == 0) return 1;
  int32_t minor = 0;
  if (!sampleName) {
    // The same value as "int16" below.
    minor = 2;
  } else {
    struct Entry {
      const char* name;
      int32_t format;
    };
    static const Entry kSamples[] = {
        {"uint8", 5}, {"int8", 1},   {"int16", 2},    {"int24", 3},   {"int32", 4},
        {"float", 6}, {"double", 7}, {"mulaw", 0x10}, {"ulaw", 0x10}, {"alaw", 0x11},
    };
    for (const Entry& e : kSamples)
      if (Str_EqualsNoCase(sampleName, e.name)) minor = e.format;
    if (minor == 0) return 1;  // also the empty name
  }
  // The two parts share no bits: "WAV" with "int24" gives 0x10000 | 3 = 0x10003. The other fields
  // of info stay as the caller set them.
  info->format = major | minor;
  return 0;
}

}  // namespace orvane
