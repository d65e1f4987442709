// "b_set", "b_setn", "b_fill", "b_get", "b_getn", "b_query" and
// "b_allocPtr": immediate commands on the records the unit generators read
// (mBuffers). Sample indices count interleaved samples, not frames. A read
// ("b_get", "b_getn") acknowledges the buffer's completed data, which is what
// lets a "ScopeOut" writing into it go on.

#include <algorithm>
#include <cstring>

#include "engine/services/buffer_blocks.h"
#include "engine/services/ring_log.h"
#include "server/buffer_set_data.h"
#include "server/command_library.h"
#include "server/commands/buffer_commands.h"
#include "server/commands/buffer_support.h"
#include "server/commands/command_args.h"
#include "server/packet_writer.h"
#include "server/perform_osc.h"
#include "server/world.h"

namespace orvane {
namespace {

// "/b_info" keeps to the smaller reply buffer it has always had.
constexpr int32_t kBufferInfoReplyBytes = 8192;

// The buffer a number names, or none (the command refuses the number).
SoundBuffer* LiveBuffer(World* world, int32_t bufferNumber) {
  return Buffer_NumberValid(world, bufferNumber) ? &world->mBuffers[bufferNumber] : nullptr;
}

// First and last sample of a range a .. a + c - 1 clipped into the buffer;
// false when it misses the buffer.
bool ClipRange(const SoundBuffer& buf, int32_t a, int32_t c, int64_t* first, int64_t* last) {
  const int64_t end = int64_t{a} + c - 1;
  if (end < 0 || a >= buf.mSamples || buf.mSamples <= 0 || !buf.mData) return false;
  *first = std::max<int64_t>(a, 0);
  *last = std::min<int64_t>(end, int64_t{buf.mSamples} - 1);
  return *first <= *last;
}

}  // namespace

int32_t Cmd_b_set(World* world, int32_t size, const char* bytes, const ReplyRoute*) {
  OscArgReader args(bytes, size);
  const int32_t bufferNumber = args.nextInt(0);
  SoundBuffer* buf = LiveBuffer(world, bufferNumber);
  if (!buf) return Buffer_RefuseNumber(bufferNumber);
  while (args.remain() >= 8) {
    const auto index = static_cast<uint32_t>(args.nextInt(0));
    const float value = args.nextFloat(0.f);
    if (!buf->mData || index >= static_cast<uint32_t>(std::max(buf->mSamples, 0))) return kErr_IndexOutOfRange;
    buf->mData[index] = value;
  }
  return kErr_None;
}

int32_t Cmd_b_setn(World* world, int32_t size, const char* bytes, const ReplyRoute*) {
  OscArgReader args(bytes, size);
  const int32_t bufferNumber = args.nextInt(0);
  SoundBuffer* buf = LiveBuffer(world, bufferNumber);
  if (!buf) return Buffer_RefuseNumber(bufferNumber);
  while (!args.atEnd()) {
    const int32_t first = args.nextInt(0);
    const int32_t count = args.nextInt(0);
    // Each value belongs at the group's first index plus its offset; those
    // outside the buffer are dropped with it.
    args.forEachGroupValue(count, [&](int64_t offset) {
      const float value = args.nextFloat(0.f);
      const int64_t index = int64_t{first} + offset;
      if (buf->mData && index >= 0 && index < buf->mSamples) buf->mData[index] = value;
    });
  }
  return kErr_None;
}

int32_t Cmd_b_fill(World* world, int32_t size, const char* bytes, const ReplyRoute*) {
  OscArgReader args(bytes, size);
  const int32_t bufferNumber = args.nextInt(0);
  SoundBuffer* buf = LiveBuffer(world, bufferNumber);
  if (!buf) return Buffer_RefuseNumber(bufferNumber);
  while (args.remain() >= 12) {
    const int32_t a = args.nextInt(0);
    const int32_t c = args.nextInt(0);
    const float value = args.nextFloat(0.f);
    int64_t first = 0;
    int64_t last = 0;
    if (!ClipRange(*buf, a, c, &first, &last)) continue;
    std::fill(buf->mData + first, buf->mData + last + 1, value);
  }
  return kErr_None;
}

int32_t Cmd_b_get(World* world, int32_t size, const char* bytes, const ReplyRoute* route) {
  OscArgReader args(bytes, size);
  const int32_t bufferNumber = args.nextInt(0);
  const SoundBuffer* buf = LiveBuffer(world, bufferNumber);
  if (!buf) return Buffer_RefuseNumber(bufferNumber);
  ReplyBuilder reply(world, "/b_set");
  if (!reply.ok()) return kErr_OutOfRealTimeMemory;
  reply.addInt(bufferNumber);
  while (args.remain() >= 4 && !reply.full()) {
    const int32_t index = args.nextInt(0);
    if (!buf->mData || static_cast<uint32_t>(index) >= static_cast<uint32_t>(std::max(buf->mSamples, 0)))
      return kErr_IndexOutOfRange;
    reply.addInt(index);
    reply.addFloat(buf->mData[index]);
  }
  Buffer_Acknowledge(world, Buffer_Index(world, bufferNumber));
  return reply.send(route);
}

int32_t Cmd_b_getn(World* world, int32_t size, const char* bytes, const ReplyRoute* route) {
  OscArgReader args(bytes, size);
  const int32_t bufferNumber = args.nextInt(0);
  const SoundBuffer* buf = LiveBuffer(world, bufferNumber);
  if (!buf) return Buffer_RefuseNumber(bufferNumber);
  ReplyBuilder reply(world, "/b_setn");
  if (!reply.ok()) return kErr_OutOfRealTimeMemory;
  reply.addInt(bufferNumber);
  while (!args.atEnd() && !reply.full()) {
    const int32_t a = args.nextInt(0);
    const int32_t c = args.nextInt(0);
    const int64_t end = int64_t{a} + c - 1;
    if (a < 0 || end >= buf->mSamples || end < a || !buf->mData) return kErr_IndexOutOfRange;
    reply.addInt(a);
    reply.addInt(c);
    for (int64_t i = a; i <= end && !reply.full(); ++i) reply.addFloat(buf->mData[i]);
  }
  Buffer_Acknowledge(world, Buffer_Index(world, bufferNumber));
  return reply.send(route);
}

int32_t Cmd_b_query(World* world, int32_t size, const char* bytes, const ReplyRoute* route) {
  OscArgReader args(bytes, size);
  ReplyBuilder reply(world, "/b_info");
  if (!reply.ok()) return kErr_OutOfRealTimeMemory;
  while (!args.atEnd() && !reply.full()) {
    const int32_t bufferNumber = args.nextInt(0);
    const SoundBuffer* buf = LiveBuffer(world, bufferNumber);
    reply.addInt(bufferNumber);
    reply.addInt(buf ? buf->mFrames : 0);
    reply.addInt(buf ? buf->mChannels : 0);
    reply.addFloat(buf ? static_cast<float>(buf->mSampleRate) : 0.f);
  }
  return reply.send(route, kBufferInfoReplyBytes);
}

int32_t Cmd_b_allocPtr(World* world, int32_t size, const char* bytes, const ReplyRoute* route) {
  OscArgReader args(bytes, size);
  const int32_t bufferNumber = args.nextInt(0);
  if (!Buffer_NumberValid(world, bufferNumber)) return Buffer_RefuseNumber(bufferNumber);
  // The address: an "i" is an unsigned 32-bit number; an "h" carries a whole
  // 64-bit address, which is what the engine's addresses need here.
  uintptr_t address = 0;
  if (args.hasTypeTags() && args.nextTag() == 'h') {
    address = static_cast<uintptr_t>(args.nextInt64(0));
  } else {
    address = static_cast<uint32_t>(args.nextInt(0));
  }
  const int32_t frames = args.nextInt(0);
  const int32_t channels = args.nextInt(0);
  const float sampleRate = args.nextFloat(0.f);
  const char* identifier = args.nextString(nullptr);

  auto* data = reinterpret_cast<float*>(address);
  // Only memory the engine issued for this and has not installed yet: any
  // other address would let a client make the server read, write and free
  // memory it does not own.
  // (An impossible shape or a null address is refused by buffer_set_data
  // below, which touches no memory then.)
  const bool claimable = data && frames >= 1 && channels >= 1;
  if (claimable && !buffer_block_claim(data, frames, channels)) {
    ring_log("[b_allocPtr] Error: address %p was not issued for %d frames, %d channels\n", static_cast<void*>(data),
             frames, channels);
    Reply_SendFailInt(route, "/b_allocPtr", "Buffer allocation failed", bufferNumber);
    return kErr_None;
  }
  float* oldData = world->mBufferMirror[bufferNumber].mData;
  SNDFILE* oldFile = world->mBufferMirror[bufferNumber].mSndFile;
  if (buffer_set_data(world, bufferNumber, data, frames, channels, sampleRate, true) != 0) {
    if (claimable) buffer_block_unclaim(data);
    Reply_SendFailInt(route, "/b_allocPtr", "Buffer allocation failed", bufferNumber);
    return kErr_None;
  }
  // What the buffer held before is the buffer's to release, as when any other
  // command replaces its data.
  if (oldFile) sf_close(oldFile);
  Buffer_ReleaseData(oldData);

  Reply_SendDoneInt(route, "/b_allocPtr", bufferNumber);
  if (identifier && route) {
    char buffer[kReplyBufferBytes];
    PacketWriter w(buffer, sizeof buffer);
    w.addString("/orvane/buffer/allocated");
    w.addString(",si");
    w.addString(identifier);
    w.addInt32(bufferNumber);
    if (w.overflowed()) return Command_FailOverflow();
    ReplyRoute_Send(*route, w.data(), w.size());
  }
  return kErr_None;
}

}  // namespace orvane
