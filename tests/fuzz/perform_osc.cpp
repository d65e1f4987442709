// Arbitrary bytes into PerformOSCMessage and PerformOSCBundleTop.
//
// Input: one byte of settings, then the packet.
//   bit 0-1  the World's dump mode (so the dump's parser is fuzzed too)
//   bit 2    hand the packet to PerformOSCBundleTop even when the engine would
//            not (it decides by "#bundle" and at least 16 bytes)
//   bit 3    error notification off
// The packet is copied into a block of exactly its size, so that the address
// sanitizer reports any read past it.
//
// Commands registered here read their arguments every way a handler can,
// reply with what they read, raise exceptions and run completion messages, so
// that hostile argument bytes reach the argument cursor, the reply writer and
// the command library's containment of failures.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <stdlib.h>

#include "engine/services/engine_heap.h"
#include "fuzz_world.h"
#include "server/command_library.h"
#include "server/perform_osc.h"
#include "server/world.h"
#include "ugens/unit_families.h"

using namespace orvane;

namespace {

World* gWorld = nullptr;
uint64_t gReplyBytes = 0;

void CountReply(const ReplyRoute*, const char* msg, int32_t length) {
  // Touch every byte so that a reply pointing outside its buffer is seen.
  for (int32_t i = 0; i < length; ++i) gReplyBytes += static_cast<unsigned char>(msg[i]);
}

// Reads every argument by its tag and answers with what it saw.
int32_t Cmd_fz_read(World*, int32_t size, const char* args, const ReplyRoute* route) {
  OscArgReader r(args, size);
  uint32_t ints = 0;
  float floats = 0.f;
  const char* lastString = "";
  const char* blob = nullptr;
  int32_t blobBytes = 0;
  uint32_t sum = 0;
  for (int guard = 0; !r.atEnd(); ++guard) {
    if (guard > size + 8) std::abort();  // every read must make progress
    switch (r.nextTag()) {
      case 'i': ints += static_cast<uint32_t>(r.nextInt()); break;
      case 'f':
      case 'd': floats += r.nextFloat(); break;
      case 's': lastString = r.nextString(""); break;
      case 'b':
      case 'm': {
        const int64_t n = r.blobSize();
        const char* data = r.blobData();
        if (n > 0 && !data) std::abort();
        for (int64_t i = 0; i < n; ++i) sum += static_cast<unsigned char>(data[i]);
        blob = data;
        blobBytes = static_cast<int32_t>(n);
        r.skipBlob();
        break;
      }
      case '\0': r.nextInt(); break;  // untyped words
      default: r.skip(); break;
    }
  }
  // Replies may overflow their 8 KB buffer with a large blob: the library
  // answers that with "/fail".
  Reply_SendDoneArgs(route, "fz_read", "ifsbi", static_cast<int32_t>(ints), static_cast<double>(floats), lastString,
                     blobBytes, blob, static_cast<int32_t>(sum));
  return static_cast<int32_t>(sum % 24) - 1;  // every error text, and "unknown error"
}

int32_t Cmd_fz_throw(World*, int32_t size, const char* args, const ReplyRoute*) {
  OscArgReader r(args, size);
  const int32_t v = r.nextInt(0);
  if (v & 1) throw v;
  if (v & 2) throw std::runtime_error(r.nextString("thrown"));
  if (v & 4) throw 3.5;
  return v;
}

// Performs its blob argument as a completion message.
int32_t Cmd_fz_completion(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  OscArgReader r(args, size);
  OscPacket packet{r.blobData(), static_cast<int32_t>(r.blobSize()), false, *route};
  return PerformCompletionMsg(world, &packet);
}

void SetUp() {
  // Buffer commands may ask for up to 2 GB per buffer; here that is refused
  // like an exhausted heap, well within the fuzzer's memory limit.
  orvane_heap_set_area_limit(kEngineHeapBootBytes + (size_t{256} << 20));
  WorldConfig config;
  config.unitFamilies = UnitFamilies();
  config.numBuffers = 16;
  config.numAudioBuses = 32;
  config.numControlBuses = 64;
  config.maxNodes = 64;
  config.maxGraphDefs = 64;
  config.realTimeMemoryKB = 1024;
  // File commands, once registered, may only touch a folder of their own.
  static char root[] = "/tmp/orvane-fuzz-XXXXXX";
  if (!mkdtemp(root)) std::abort();
  std::atexit([] { std::filesystem::remove_all(root); });
  config.fileAccessRoot = root;
  gWorld = fuzz::BringUpWorld(config, "fuzz_perform_osc");
  Command_Register("fz_read", -1, Cmd_fz_read);
  Command_Register("fz_throw", -1, Cmd_fz_throw);
  Command_Register("fz_completion", -1, Cmd_fz_completion);
  // Numbers no real command holds yet reach the reading command.
  static const char kRead[] = "/fz_read\0\0\0";
  HX_LibCmd* read = CommandLibrary_FindByName(kRead, 12);
  for (int32_t n = 0; n < kNumCommandNumbers; ++n)
    if (n != 13 && !gCommandsByNumber[n]) gCommandsByNumber[n] = read;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t length) {
  if (length < 1) return 0;
  const uint8_t settings = input[0];
  const size_t size = length - 1;
  const std::unique_ptr<char[]> packet = fuzz::ExactCopy<char>(input + 1, size);

  gWorld->mDumpMode = settings & 3;
  gWorld->mFailReplies = (settings & 8) ? 0 : 1;
  const ReplyRoute route = ReplyRoute_ForClient(CountReply, 1);
  const bool asBundle = (settings & 4) || (size >= 16 && std::memcmp(packet.get(), "#bundle", 7) == 0);
  if (asBundle) {
    const OscPacket p{packet.get(), static_cast<int32_t>(size), true, route};
    PerformOSCBundleTop(gWorld, &p);
  } else {
    PerformOSCMessage(gWorld, static_cast<int32_t>(size), packet.get(), &route);
  }
  return 0;
}
