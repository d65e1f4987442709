#include "server/commands/buffer_command_scope.h"

#include <cstring>

#include "osc/src/osc/wire_format.h"
#include "osc/src/osc/wire_predicates.h"
#include "server/command_library.h"
#include "server/commands/buffer_support.h"
#include "server/commands/command_table.h"
#include "server/osc_bytes.h"
#include "server/perform_osc.h"

namespace orvane {
namespace {

// Bundle and completion levels looked into, together: every level either
// performs. A packet deeper than that touches every buffer.
constexpr int32_t kMaxDepth = kMaxBundleDepth + kMaxCompletionDepth + 2;

// Bytes of the message's address (its command number or name, padded); 0
// when it has none.
int32_t AddressLength(const char* message, int32_t size) {
  if (size < 4) return 0;
  if (message[0] == '\0') return 4;
  const char* end = osc_bytes::OscStringEnd(message, message + size);
  return end ? static_cast<int32_t>(end - message) : 0;
}

// How the message's command names buffers (none for an address no command
// has).
BufferNames NamesOf(const char* message, int32_t addressLength) {
  const HX_LibCmd* cmd = message[0] == '\0' ? CommandLibrary_FindByNumber(static_cast<unsigned char>(message[3]))
                                            : CommandLibrary_FindByName(message, addressLength);
  const CommandFacts* facts = CommandTable_FactsOf(cmd);
  return facts ? facts->buffers : BufferNames::None;
}

// The completion message: the last argument, when it is a blob.
bool FindCompletion(const char* args, int32_t size, const char** completion, int32_t* completionSize) {
  OscArgReader reader(args, size);
  if (!reader.hasTypeTags()) return false;
  const char* blob = nullptr;
  int64_t blobSize = 0;
  // Every turn steps over one argument or ends them.
  while (reader.nextTag() != '\0') {
    blob = reader.nextTag() == 'b' ? reader.blobData() : nullptr;
    blobSize = blob ? reader.blobSize() : 0;
    reader.skip();
  }
  if (!blob || blobSize < 1 || blobSize > kMaxOscPacketBytes) return false;
  *completion = blob;
  *completionSize = static_cast<int32_t>(blobSize);
  return true;
}

class Scan {
 public:
  explicit Scan(const World* world) : mWorld(world) {}

  void packet(const char* data, int32_t size, int32_t depth) {
    if (!data || size < 4) return;
    if (depth > kMaxDepth) {
      mScope.everyBuffer = true;
      return;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    if (!osc_codec::begins_with_bundle_tag(bytes, static_cast<uint64_t>(size))) {
      message(data, size, depth);
      return;
    }
    int32_t at = static_cast<int32_t>(osc_codec::kBundleHeaderBytes);
    // Every turn steps over at least the size word.
    while (size - at >= 4) {
      const int32_t elementSize = osc_bytes::ReadInt32(data + at);
      at += 4;
      if (elementSize <= 0 || elementSize > size - at) return;
      packet(data + at, elementSize, depth + 1);
      at += elementSize;
    }
  }

  // A background load: its buffer, then what its completion touches.
  void load(int32_t bufferNumber, const char* completion, int32_t completionSize, int32_t depth) {
    BufferScope touched;
    touched.add(Buffer_Index(mWorld, bufferNumber));
    if (completion && completionSize > 0) {
      Scan inner(mWorld);
      inner.packet(completion, completionSize, depth + 1);
      touched.add(inner.mScope);
    }
    if (mLoads.meets(touched)) mScope.loadsInPlace = true;
    mLoads.add(touched);
    mScope.add(touched);
  }

  const BufferScope& scope() const { return mScope; }

 private:
  void message(const char* data, int32_t size, int32_t depth) {
    const int32_t addressLength = AddressLength(data, size);
    if (addressLength <= 0 || addressLength > size) return;
    const char* args = data + addressLength;
    const int32_t argsSize = size - addressLength;
    const BufferNames names = NamesOf(data, addressLength);
    if (names == BufferNames::None) {
      // Not a buffer command; what its completion message does runs with it.
      completionOf(args, argsSize, depth);
      return;
    }
    OscArgReader reader(args, argsSize);
    BufferScope named;
    switch (names) {
      case BufferNames::AfterEarlier: mScope.afterEarlierPackets = true; break;
      case BufferNames::Every:
        while (!reader.atEnd()) named.add(Buffer_Index(mWorld, reader.nextInt(0)));
        break;
      case BufferNames::FirstAndCopyFrom: {
        named.add(Buffer_Index(mWorld, reader.nextInt(0)));
        const char* generator = reader.nextString(nullptr);
        if (generator && std::strcmp(generator, "copy") == 0) {
          (void)reader.nextInt(0);
          named.add(Buffer_Index(mWorld, reader.nextInt(0)));
        }
        break;
      }
      case BufferNames::Load: {
        const char* completion = nullptr;
        int32_t completionSize = 0;
        FindCompletion(args, argsSize, &completion, &completionSize);
        load(reader.nextInt(0), completion, completionSize, depth);
        return;
      }
      case BufferNames::First: named.add(Buffer_Index(mWorld, reader.nextInt(0))); break;
      case BufferNames::None: break;
    }
    if (mLoads.meets(named)) mScope.loadsInPlace = true;
    mScope.add(named);
    completionOf(args, argsSize, depth);
  }

  void completionOf(const char* args, int32_t size, int32_t depth) {
    const char* completion = nullptr;
    int32_t completionSize = 0;
    if (FindCompletion(args, size, &completion, &completionSize)) packet(completion, completionSize, depth + 1);
  }

  const World* mWorld;
  BufferScope mScope;
  // What the background loads met so far touch.
  BufferScope mLoads;
};

}  // namespace

BufferScope BufferScope_OfPacket(const World* world, const char* data, int32_t size) {
  Scan scan(world);
  if (world) scan.packet(data, size, 0);
  return scan.scope();
}

BufferScope BufferScope_OfLoad(const World* world, int32_t bufferNumber, const char* completion,
                               int32_t completionSize) {
  Scan scan(world);
  if (world) scan.load(bufferNumber, completion, completionSize, 0);
  return scan.scope();
}

}  // namespace orvane
