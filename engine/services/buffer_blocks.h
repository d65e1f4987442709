// Sample memory that the engine issues for "b_allocPtr".
//
// "b_allocPtr" names sample memory by address, and the server then reads,
// writes and finally releases that memory. An address that arrives in a
// message is therefore only used when the engine itself issued it for this
// purpose and has not installed it yet: the host takes a block with
// buffer_block_issue and passes its address to the client, and the command
// claims it. Any other address (a forged one, one installed already, one
// taken back) is refused.
//
// Once installed, a block belongs to its buffer like any other sample data:
// the buffer commands that replace or free the data ask
// buffer_block_release_address which address to release, which is the
// block's start rather than the buffer's data pointer three frames in.
//
// Every function takes a short spin lock (the host issues on its threads,
// the audio thread claims and releases); none allocates while holding it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

// A block begins with this many frames that the buffer does not use.
inline constexpr int32_t kBufferBlockGuardFrames = 3;
// Blocks issued and installed at one time, at most.
inline constexpr int32_t kBufferBlockCapacity = 256;
// Most samples (frames x channels) of the buffer a block holds: the limit of
// every sound buffer. The guard frames come on top.
inline constexpr int64_t kBufferBlockMaxSamples = 0x1FFFFFFF;

// The floats of a block for frames x channels samples, guard frames included
// ((3 + frames) x channels); -1 for fewer than one frame or channel or more
// than kBufferBlockMaxSamples samples.
int64_t buffer_block_floats(int32_t frames, int32_t channels);

// A zero-filled block from the engine heap of buffer_block_floats floats,
// recorded as issued. None for a shape that function refuses, an exhausted
// heap or a full registry.
float* buffer_block_issue(int32_t frames, int32_t channels);

// Takes back a block that was issued and never installed and releases it to
// the heap. False (nothing done) for any other address.
bool buffer_block_withdraw(const void* address);

// "b_allocPtr": true when address is the start of a block that was issued,
// is not installed and holds (3 + frames) x channels floats; the block is
// then recorded as installed with its data pointer (address + 3 x channels
// floats). False, and nothing changes, otherwise.
bool buffer_block_claim(const void* address, int32_t frames, int32_t channels);
// Undoes a claim whose installation failed: the block is issued again.
void buffer_block_unclaim(const void* address);

// The address to release for a buffer's data pointer: for the data pointer
// of an installed block, the block's start (the block's record is dropped,
// since its data are leaving the buffer); for any other pointer, the pointer
// itself.
void* buffer_block_release_address(float* data);
// Releases a buffer's data to the engine heap (none is ignored).
void buffer_data_release(float* data);

// Forgets every record; the heap calls it when it is reset or destroyed,
// since every block then goes with it.
void buffer_block_forget_all();

// Records held now (issued and installed).
int32_t buffer_block_count();

}  // namespace orvane
