#include "server/commands/buffer_command_scope.h"

#include <optional>

#include "server/command_library.h"
#include "server/commands/buffer_support.h"
#include "server/osc_arg_reader.h"
#include "server/packet_walk.h"
#include "server/unit_registry.h"

namespace orvane {
namespace {

// The walk's messages in the order they are performed (server/packet_walk.h):
// what each names, and what the background loads among them touch. A load's
// completion message is performed when the load is installed, so everything
// its messages name (their own loads included) is the load's; it ends with
// the first message that lies no deeper in completion messages than the load.
class Scan {
 public:
  explicit Scan(const World* world) : mWorld(world) {}

  void message(const uint8_t* bytes, uint32_t length, PacketLevel level) {
    // What lies past a bundle's element limit is not performed.
    if (level.pastLimit) return;
    if (mInLoad && level.completion <= mLoadLevel) endLoad();
    const MessageCommand found = CommandLibrary_FindForMessage(bytes, length);
    // A message no command takes names no buffer.
    const BufferNames names = found.facts ? found.facts->buffers : BufferNames::None;
    if (names == BufferNames::None) return;
    OscArgReader reader = found.arguments();
    if (mInLoad) {
      // A "/sync" in it is the load's own.
      if (names != BufferNames::AfterEarlier) named(names, reader, mLoadTouches);
      return;
    }
    if (names == BufferNames::AfterEarlier) {
      mScope.afterEarlierPackets = true;
      return;
    }
    if (names == BufferNames::Load) {
      beginLoad(reader.nextInt(0), level.completion);
      return;
    }
    BufferScope touched;
    named(names, reader, touched);
    if (mLoads.meets(touched)) mScope.loadsInPlace = true;
    mScope.add(touched);
  }

  // A background load of the buffer, at the level of its command.
  void beginLoad(int32_t bufferNumber, int32_t completionLevel) {
    mInLoad = true;
    mLoadLevel = completionLevel;
    mLoadTouches = BufferScope{};
    mLoadTouches.add(Buffer_Index(mWorld, bufferNumber));
  }

  // After the last message.
  BufferScope finish(PacketDepth depth) {
    if (mInLoad) endLoad();
    // What lies deeper is never performed; the packet is still ordered after
    // everything, as nothing of it was looked at.
    if (depth == PacketDepth::Deeper) {
      mScope.everyBuffer = true;
      mScope.afterEarlierPackets = true;
    }
    return mScope;
  }

 private:
  // The buffers the message names, as its row says.
  void named(BufferNames names, OscArgReader& reader, BufferScope& into) const {
    switch (names) {
      case BufferNames::Every:
        while (!reader.atEnd()) into.add(Buffer_Index(mWorld, reader.nextInt(0)));
        break;
      case BufferNames::FirstAndGeneratorSource: {
        into.add(Buffer_Index(mWorld, reader.nextInt(0)));
        const char* name = reader.nextString(nullptr);
        const BufGen* generator = name ? BufGen_Find(name) : nullptr;
        if (generator)
          if (const std::optional<int32_t> source = BufGen_BufferNamed(*generator, reader))
            into.add(Buffer_Index(mWorld, *source));
        break;
      }
      case BufferNames::First:
      case BufferNames::Load: into.add(Buffer_Index(mWorld, reader.nextInt(0))); break;
      case BufferNames::None:
      case BufferNames::AfterEarlier: break;
    }
  }

  void endLoad() {
    mInLoad = false;
    if (mLoads.meets(mLoadTouches)) mScope.loadsInPlace = true;
    mLoads.add(mLoadTouches);
    mScope.add(mLoadTouches);
  }

  const World* mWorld;
  BufferScope mScope;
  // What the background loads met so far touch.
  BufferScope mLoads;
  // The load whose completion message the walk is in, and what it touches.
  bool mInLoad = false;
  int32_t mLoadLevel = 0;
  BufferScope mLoadTouches;
};

}  // namespace

BufferScope BufferScope_OfPacket(const World* world, const char* data, int32_t size) {
  Scan scan(world);
  if (!world || !data || size < 4) return scan.finish(PacketDepth::Within);
  const PacketDepth depth = for_each_message(
      reinterpret_cast<const uint8_t*>(data), static_cast<uint32_t>(size),
      [&](const uint8_t* message, uint32_t length, PacketLevel level) { scan.message(message, length, level); });
  return scan.finish(depth);
}

BufferScope BufferScope_OfLoad(const World* world, int32_t bufferNumber, const char* completion,
                               int32_t completionSize) {
  Scan scan(world);
  if (!world) return scan.finish(PacketDepth::Within);
  scan.beginLoad(bufferNumber, 0);
  PacketDepth depth = PacketDepth::Within;
  if (completion && completionSize > 0)
    depth = for_each_completion_message(
        reinterpret_cast<const uint8_t*>(completion), static_cast<uint32_t>(completionSize),
        [&](const uint8_t* message, uint32_t length, PacketLevel level) { scan.message(message, length, level); });
  BufferScope scope = scan.finish(PacketDepth::Within);
  // A load deeper than it is looked into touches every buffer.
  if (depth == PacketDepth::Deeper) scope.everyBuffer = true;
  return scope;
}

}  // namespace orvane
