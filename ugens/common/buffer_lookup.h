// Which sound buffer a buffer-reading unit's buffer-number input names: a
// world buffer or one of the synth's local buffers. Runs inside calculation
// functions: no allocation, no locks; the buffer's samples are the caller's
// to check.
#pragma once

#include "server/graph.h"

namespace orvane {

struct SoundBuffer;

// Buffer-number lookup shared by the buffer-reading units: world buffer n for
// 0 <= n < mNumBuffers, else the synth's local buffer n - mNumBuffers when
// that slot is taken, else world buffer 0. bufferNumber is truncated; NaN,
// negative and huge numbers give world buffer 0. None when the World has no
// buffers.
SoundBuffer* Unit_FindBuffer(Unit* unit, float bufferNumber);

// The same rule without the fallback, for units whose out-of-range rule is
// another: the buffer the truncated number names (a world buffer, or a local
// buffer the synth has allocated), none for any other number.
SoundBuffer* Unit_ResolveBuffer(Unit* unit, float bufferNumber);

}  // namespace orvane
