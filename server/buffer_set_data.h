// Installs caller-owned sample data as one of the World's sound buffers.
//
// Used by the background sample loader and by "b_allocPtr", on the audio
// thread. The function takes no ownership: the caller keeps the data alive
// until it replaces the buffer again. The data the buffer held before is
// neither released nor reported.
#pragma once

#include <cstdint>

namespace orvane {

struct World;

// Fills the command side's record of buffer n (data, or data + 3 x channels
// floats when skipGuard is set, because the block then begins with three
// guard frames), copies it to the unit generators' record and adds 1 to the
// buffer's completed counter. 0 on success; -1 with a log line for a missing
// World or data, a buffer number outside 0 .. mNumBuffers - 1, fewer than one
// frame or channel, or a sample count beyond the int32 range. On failure nothing
// changes.
int32_t buffer_set_data(World* world, int32_t bufferNumber, float* data, int32_t frames, int32_t channels,
                        double sampleRate, bool skipGuard);

}  // namespace orvane
