// Names of sound-file headers and sample formats, as clients give them to
// "b_write" and units give them through the interface table, turned into
// libsndfile format words.
#pragma once

#include <cstdint>

#include <sndfile.h>

namespace orvane {

// libsndfile major format of a header name; 0x20000 (AIFF) for none, 0 when
// unknown. Case-insensitive.
int32_t SoundFile_HeaderFormatFromName(const char* name);
// Sets info->format to major | minor: 0 on success, 1 for an unknown header
// name or an empty or unknown sample name. No sample name means 16-bit.
int32_t SoundFile_FormatFromNames(SF_INFO* info, const char* headerName, const char* sampleName);
bool Str_EqualsNoCase(const char* a, const char* b);

}  // namespace orvane
