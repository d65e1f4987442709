// Buffer commands: give sound buffers their memory, fill them from sound
// files and write them to sound files, free, close, clear and generate them
// (staged commands), and read and write their samples directly (immediate
// commands).
//
// All of them run on the audio thread inside their handler; only
// "b_allocRead" may hand its file read to the background loader. The staged
// commands prepare the command side's record (mBufferMirror) and then copy it
// into the record the unit generators read (mBuffers); the immediate ones work
// on mBuffers. A buffer number outside 0 .. mNumBuffers - 1 addresses buffer 0
// (except for "b_allocPtr"); replies carry the number as it was given.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

struct World;
struct ReplyRoute;
struct OscArgReader;

// Staged: memory and generators.
int32_t Cmd_b_alloc(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_b_free(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_b_close(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_b_zero(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_b_gen(World* world, int32_t size, const char* args, const ReplyRoute* route);

// Bytes of sample memory that "b_alloc" with these arguments will ask the
// engine heap for; 0 for a shape the command refuses. Its row's memory to
// prepare ahead (server/command_facts.h), so that the engine has large
// memory mapped before the command runs.
size_t Cmd_b_alloc_MemoryAhead(OscArgReader& args);

// Staged: sound files.
int32_t Cmd_b_allocRead(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_b_allocReadChannel(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_b_read(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_b_readChannel(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_b_write(World* world, int32_t size, const char* args, const ReplyRoute* route);

// Immediate.
int32_t Cmd_b_set(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_b_setn(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_b_fill(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_b_get(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_b_getn(World* world, int32_t size, const char* args, const ReplyRoute* route);
int32_t Cmd_b_query(World* world, int32_t size, const char* args, const ReplyRoute* route);
// Installs sample memory given by address. Only an address that the engine
// issued for this purpose (buffer_block_issue, engine/services/buffer_blocks.h) and
// has not installed yet is accepted; the address may be an "i" (unsigned
// 32-bit) or an "h" (64-bit) argument.
int32_t Cmd_b_allocPtr(World* world, int32_t size, const char* args, const ReplyRoute* route);

}  // namespace orvane
