/*
 * Supplies the buffer commands with number and size checks, allocation, sound-file access and
 * failure reports. Buffer_AllocData checks the size before it asks for memory.
 * Buffer_OpenSoundFile and Buffer_ReadFrames only write their reason into the caller's text;
 * Buffer_Fail is what sends and logs one. Buffer_MarkCompleted and Buffer_Acknowledge share a pair
 * of counters per buffer, the first raising one and the second copying it to the other.
 */
#include "server/commands/buffer_support.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "engine/services/buffer_blocks.h"
#include "engine/services/ring_log.h"
#include "platform/printable_text.h"
#include "server/command_library.h"
#include "server/paths.h"
#include "server/world.h"

namespace orvane {

uint32_t Buffer_Index(const World* world, int32_t bufferNumber) {
  // A negative number wraps to a large unsigned one, -1 to 4294967295, so the single comparison
  // below sends it to 0 as well.
  const auto n = static_cast<uint32_t>(bufferNumber);
  return n < world->mNumBuffers ? n : 0;
}

bool Buffer_NumberValid(const World* world, int32_t bufferNumber) {
  return bufferNumber >= 0 && static_cast<uint32_t>(bufferNumber) < world->mNumBuffers;
}

int32_t Buffer_RefuseNumber(int32_t bufferNumber) { return Command_FailNaming(bufferNumber, "index out of range"); }

bool Buffer_SizeAllowed(int64_t frames, int64_t channels) {
  if (frames < 1 || channels < 1) return false;
  // Both fit 32 bits here, so the product cannot overflow.
  if (frames > INT32_MAX || channels > INT32_MAX) return false;
  return frames * channels <= kSoundBufferMaxSamples;
}

BufferAllocResult Buffer_AllocData(SoundBuffer* record, int64_t channels, int64_t frames, double sampleRate) {
  if (channels < 1 || frames < 1) return kBufferAlloc_BadShape;
  if (!Buffer_SizeAllowed(frames, channels)) return kBufferAlloc_TooLarge;
  // A successful call overwrites the record's data pointer, so a caller that must release the old
  // data has to keep that pointer beforehand.
  SoundBuffer copy = *record;
  if (SoundBuffer_AllocData(&copy, static_cast<int32_t>(channels), static_cast<int32_t>(frames), sampleRate) != 0)
    return kBufferAlloc_NoMemory;
  *record = copy;
  return kBufferAlloc_Ok;
}

void Buffer_MarkCompleted(World* world, uint32_t index) {
  if (!world->mBufferUpdates) return;
  // Each buffer has two neighbouring counters, acknowledged then completed: buffer 3 uses elements
  // 6 and 7. The release order makes what was written before this add visible to a thread that
  // acquires the new count.
  std::atomic_ref<int32_t> completed(world->mBufferUpdates[2 * static_cast<size_t>(index) + 1]);
  completed.fetch_add(1, std::memory_order_release);
}

void Buffer_Acknowledge(World* world, uint32_t index) {
  if (!world->mBufferUpdates) return;
  int32_t* pair = world->mBufferUpdates + 2 * static_cast<size_t>(index);
  const int32_t completed = std::atomic_ref<int32_t>(pair[1]).load(std::memory_order_acquire);
  // Storing the count instead of adding 1 settles several fills at once: with completed at 5 and
  // acknowledged at 3, one call brings it to 5.
  std::atomic_ref<int32_t>(pair[0]).store(completed, std::memory_order_release);
}

void Buffer_Fail(const ReplyRoute* route, const char* cmdName, int32_t bufferNumber, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  Reply_SendFailInt(route, cmdName, text, bufferNumber);
  // The reason names the client's path: the client hears it as it gave it,
  // the console its printable form, without the line end the reason ends in.
  std::string_view shown(text);
  while (!shown.empty() && shown.back() == '\n') shown.remove_suffix(1);
  ring_log("%s\n", platform::ClientText(shown).c_str());
}

SNDFILE* Buffer_OpenSoundFile(const char* path, int mode, SF_INFO* info, char* text, size_t textSize) {
  const char* reason = nullptr;
  // Declared outside the try block because reason may still point into it after the exception is
  // gone.
  std::string why;
  SNDFILE* file = nullptr;
  try {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(Path_FromUtf8(path), ec);
    const bool exists = std::filesystem::exists(status);
    if (exists && !std::filesystem::is_regular_file(status)) {
      reason = "Not a regular file.";
    } else if (mode != SFM_READ && !sf_format_check(info)) {
      // libsndfile would create (and so empty) the file before refusing the
      // format; checked first, an existing file stays as it is.
      reason = sf_error_number(SF_ERR_UNRECOGNISED_FORMAT);
    } else {
      if (mode == SFM_READ) std::memset(info, 0, sizeof *info);
      file = Path_Utf8ToWide(path, mode, info);
      if (!file) reason = sf_strerror(nullptr);
    }
  } catch (const std::exception& e) {
    why = e.what();
    reason = why.c_str();
  }
  if (!file) std::snprintf(text, textSize, "File '%s' could not be opened: %s\n", path, reason ? reason : "");
  return file;
}

int64_t Buffer_ReadFrames(SNDFILE* file, const char* path, float* dst, int64_t frames, bool mayEndEarly, char* text,
                          size_t textSize) {
  if (frames <= 0) return 0;
  const sf_count_t got = sf_readf_float(file, dst, frames);
  const bool readError = sf_error(file) != SF_ERR_NO_ERROR;
  // With 1000 frames asked and 600 read, a file that may end early returns 600 unless libsndfile
  // reports an error; otherwise the result is -1 and the text says 600 of 1000.
  if (got == frames || (mayEndEarly && got >= 0 && !readError)) return got;
  const char* reason = readError ? sf_strerror(file) : "the file ends early.";
  std::snprintf(text, textSize, "File '%s' could not be read: %lld of %lld frames, %s\n", path,
                static_cast<long long>(got < 0 ? 0 : got), static_cast<long long>(frames), reason);
  return -1;
}

void Buffer_ReleaseData(float* data) { buffer_data_release(data); }

}  // namespace orvane
