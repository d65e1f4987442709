// Sequences of OSC packets performed on a fresh small World.
//
// Input: one byte of settings, then packets, each as
//   1 byte   flags
//              bit 0  hand the packet to PerformOSCBundleTop even when the
//                     engine would not (it decides by "#bundle" and at least
//                     16 bytes)
//              bit 1  run one block after the packet
//              bit 2  the packet arrives through a route without a reply
//                     function (as from a sender that takes no answers)
//   2 bytes  length, big-endian (a length past the input's end takes the rest)
//   length   the packet, copied into a block of exactly its size, so that the
//            address sanitizer reports any read past it
// Settings: bits 0-1 the World's dump mode (so the dump's parser is fuzzed
// too), bit 3 error notification off.
//
// Every input starts from the same World on a reset engine heap: the synth
// definitions "ctl" (named controls, a variant "ctl.low"), "arr" (an array
// control), "trig" (trigger controls), "audio" (audio-rate controls) and
// "lag" (lagged controls), group 1 holding synths 1000 ("ctl"), 1001 ("arr")
// and 1002 ("buf"), synth 1003 ("lag") after it, buffer 0 (256 frames, a
// wavetable) and buffer 1 (64 frames of 2 channels, filled). So whatever an
// input finds happens again when that input alone is run; tests/fuzz/
// make_seeds.py writes seed inputs in this form.
//
// Each packet is first looked at as the engine looks at it before it
// performs it (the buffers its messages name, through bundles and completion
// messages). After the packets one block runs and the buffer records are
// checked against the promises the units and commands build on; a broken
// promise aborts.
//
// Commands registered here read their arguments every way a handler can,
// reply with what they read, raise exceptions and run completion messages, so
// that hostile argument bytes reach the argument cursor, the reply writer and
// the command library's containment of failures.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <osc/OscOutboundPacketStream.h>
#include <stdlib.h>

#include "engine/services/engine_heap.h"
#include "fuzz_world.h"
#include "server/command_library.h"
#include "server/commands/buffer_command_scope.h"
#include "server/perform_osc.h"
#include "server/world.h"
#include "test-tools/synthdef_writer.h"
#include "ugens/unit_families.h"

using namespace orvane;
using orvane::test::Rate;
using orvane::test::SynthDefBuilder;

namespace {

// The heap's first area holds the World; buffers larger than what is left
// take further areas, up to a limit that keeps one input's memory small.
constexpr size_t kHeapBytes = size_t{1} << 20;
constexpr size_t kHeapLimitBytes = kHeapBytes + (size_t{48} << 20);

World* gWorld = nullptr;
uint64_t gReplyBytes = 0;
char gRoot[] = "/tmp/orvane-fuzz-XXXXXX";
std::vector<std::string> gSetup;  // the packets that furnish every World
float gWavetable[256];            // buffer 0's samples, computed once

bool gVerbose = false;  // ORVANE_FUZZ_VERBOSE set: replies and log lines to stderr

void CountReply(const ReplyRoute*, const char* msg, int32_t length) {
  // Touch every byte so that a reply pointing outside its buffer is seen.
  for (int32_t i = 0; i < length; ++i) gReplyBytes += static_cast<unsigned char>(msg[i]);
  if (gVerbose) fuzz::PrintMessage("reply", msg, length);
}

void Check(bool ok, const char* what, uint32_t index) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_perform_osc: broken promise: %s (buffer %u)\n", what, index);
    std::abort();
  }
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
  OscPacket packet{r.blobData(), static_cast<int32_t>(r.blobSize()), *route};
  return PerformCompletionMsg(world, &packet);
}

// ---------------------------------------------------------------------------
// The World every input starts from

std::vector<uint8_t> Definitions() {
  SynthDefBuilder ctl("ctl");
  const int freq = ctl.addControl("freq", 440.f);
  const int amp = ctl.addControl("amp", 0.1f);
  const int out = ctl.addControl("out", 0.f);
  ctl.controlUnit();
  const int sine = ctl.addUnit("SinOsc", Rate::Audio, {ctl.control(freq), ctl.control(amp)}, 1);
  ctl.addUnit("Out", Rate::Audio, {ctl.control(out), SynthDefBuilder::output(sine)}, 0);
  ctl.addVariant("ctl.low", {220.f, 0.2f, 1.f});

  SynthDefBuilder arr("arr");
  const int levels = arr.addControls("levels", {0.1f, 0.2f, 0.3f, 0.4f});
  const int bus = arr.addControl("bus", 4.f);
  arr.controlUnit();
  arr.addUnit("Out", Rate::Control,
              {arr.control(bus), arr.control(levels), arr.control(levels + 1), arr.control(levels + 2),
               arr.control(levels + 3)},
              0);

  SynthDefBuilder buf("buf");
  const int bufnum = buf.addControl("bufnum", 0.f);
  const int rate = buf.addControl("freq", 110.f);
  buf.controlUnit();
  const int osc = buf.addUnit("Osc", Rate::Audio, {buf.control(bufnum), buf.control(rate), buf.constant(0.f)}, 1);
  const int frames = buf.addUnit("BufFrames", Rate::Control, {buf.control(bufnum)}, 1);
  const int in = buf.addUnit("In", Rate::Audio, {buf.constant(2.f)}, 1);
  buf.addUnit("Out", Rate::Audio, {buf.constant(1.f), SynthDefBuilder::output(osc)}, 0);
  buf.addUnit("Out", Rate::Audio, {buf.constant(0.f), SynthDefBuilder::output(in)}, 0);
  buf.addUnit("Out", Rate::Control, {buf.constant(8.f), SynthDefBuilder::output(frames)}, 0);

  SynthDefBuilder trig("trig");
  const int t = trig.addControls("t", {0.f, 1.f});
  trig.controlUnit("TrigControl");
  trig.addUnit("Out", Rate::Control, {trig.constant(10.f), trig.control(t), trig.control(t + 1)}, 0);

  SynthDefBuilder audio("audio");
  const int a = audio.addControl("a", 0.f);
  audio.controlUnit("AudioControl", Rate::Audio);
  audio.addUnit("Out", Rate::Audio, {audio.constant(0.f), audio.control(a)}, 0);

  SynthDefBuilder lag("lag");
  lag.addControl("x", 1.f);
  lag.addControl("y", 2.f);
  const int lagged = lag.addUnit("LagControl", Rate::Control, {lag.constant(0.05f), lag.constant(0.2f)}, 2);
  lag.addUnit("Out", Rate::Control,
              {lag.constant(12.f), SynthDefBuilder::output(lagged, 0), SynthDefBuilder::output(lagged, 1)}, 0);

  return test::synthDefImage(2, {&ctl, &arr, &buf, &trig, &audio, &lag});
}

template <typename... A>
std::string Message(const char* address, const A&... args) {
  static char buffer[8192];
  osc::OutboundPacketStream p(buffer, sizeof buffer);
  p << osc::BeginMessage(address);
  ((p << args), ...);
  p << osc::EndMessage;
  return std::string(p.Data(), p.Size());
}

std::vector<std::string> SetupPackets() {
  const std::vector<uint8_t> defs = Definitions();
  const osc::Blob image(defs.data(), static_cast<osc::osc_bundle_element_size_t>(defs.size()));
  return {
      Message("/d_recv", image),
      Message("/g_new", 1, 0, 0),
      Message("/s_new", "ctl", 1000, 0, 1),
      Message("/s_new", "arr", 1001, 1, 1),
      Message("/s_new", "buf", 1002, 1, 1),
      Message("/s_new", "lag", 1003, 3, 1),
      Message("/b_alloc", 0, 256, 1),
      Message("/b_alloc", 1, 64, 2),
      Message("/b_fill", 1, 0, 128, 0.25f),
  };
}

WorldConfig SmallConfig() {
  WorldConfig config;
  config.unitFamilies = UnitFamilies();
  config.numBuffers = 8;
  config.maxClients = 4;
  config.numAudioBuses = 16;
  config.numInputs = 2;
  config.numOutputs = 2;
  config.numControlBuses = 32;
  config.maxNodes = 32;
  config.maxGraphDefs = 16;
  config.maxWireBuffers = 16;
  // Small enough for the sanitizer's allocator to reuse its memory from one
  // input to the next instead of mapping it anew.
  config.realTimeMemoryKB = 64;
  config.numRGens = 2;
  // File commands may only touch a folder of their own.
  config.fileAccessRoot = gRoot;
  return config;
}

void Perform(const char* bytes, size_t size, bool asBundle, const ReplyRoute& route) {
  // The look the engine takes at a packet before it performs it: the walk of
  // its messages (server/packet_walk.h) and the buffers they name.
  (void)BufferScope_OfPacket(gWorld, bytes, static_cast<int32_t>(size));
  if (asBundle) {
    const OscPacket p{bytes, static_cast<int32_t>(size), route};
    PerformOSCBundleTop(gWorld, &p);
  } else {
    PerformOSCMessage(gWorld, static_cast<int32_t>(size), bytes, &route);
  }
}

void RunBlock() {
  World_BeginBlock(gWorld);
  World_RunBlock(gWorld, 0);
  World_DrainFifos(gWorld);
}

// What the units and the buffer commands build on: the command side's record
// and the units' record agree, and a record with samples has data for them.
void CheckBuffers() {
  for (uint32_t i = 0; i < gWorld->mNumBuffers; ++i) {
    const SoundBuffer& m = gWorld->mBufferMirror[i];
    const SoundBuffer& b = gWorld->mBuffers[i];
    Check(m.mData == b.mData && m.mFrames == b.mFrames && m.mChannels == b.mChannels && m.mSamples == b.mSamples,
          "both records alike", i);
    Check(int64_t{m.mFrames} * m.mChannels == m.mSamples, "samples = frames x channels", i);
    Check((m.mData != nullptr) == (m.mSamples > 0), "data exactly when there are samples", i);
    // Read in instrumented code, so that data gone back to the system is
    // reported here rather than inside a library.
    if (m.mData) {
      volatile float first = m.mData[0];
      volatile float last = m.mData[m.mSamples - 1];
      (void)first;
      (void)last;
    }
  }
}

void ClearFolder() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(gRoot, ec))
    std::filesystem::remove_all(entry.path(), ec);
}

void SetUp() {
  fuzz::InitEngineThread();
  gVerbose = std::getenv("ORVANE_FUZZ_VERBOSE") != nullptr;
  // Buffer commands may ask for up to 2 GB per buffer; here that is refused
  // like an exhausted heap, well within the fuzzer's memory limit.
  orvane_heap_set_area_limit(kHeapLimitBytes);
  if (!mkdtemp(gRoot)) std::abort();
  std::atexit([] { std::filesystem::remove_all(gRoot); });
  gSetup = SetupPackets();
  // A wavetable of two partials, in the form "b_gen" "sine1" makes with its
  // wavetable flag.
  for (int32_t j = 0; j < 128; ++j) {
    const auto at = [](int32_t k) { return std::sin(k * 2.0 * M_PI / 128) + 0.5 * std::sin(k * 4.0 * M_PI / 128); };
    gWavetable[2 * j] = static_cast<float>(2.0 * at(j) - at(j + 1));
    gWavetable[2 * j + 1] = static_cast<float>(at(j + 1) - at(j));
  }

  // Registration is once per process; a World brought up here loads the
  // command library and the unit families first.
  fuzz::FreshHeap(kHeapBytes);
  gWorld = fuzz::BringUpWorld(SmallConfig(), "fuzz_perform_osc");
  Command_Register("fz_read", -1, Cmd_fz_read);
  Command_Register("fz_throw", -1, Cmd_fz_throw);
  Command_Register("fz_completion", -1, Cmd_fz_completion);
  // Numbers no real command holds yet reach the reading command.
  static const char kRead[] = "/fz_read\0\0\0";
  HX_LibCmd* read = CommandLibrary_FindByName(kRead, 12);
  for (int32_t n = 0; n < kNumCommandNumbers; ++n)
    if (n != 13 && !gCommandsByNumber[n]) gCommandsByNumber[n] = read;
  World_Cleanup(gWorld, false);
  gWorld = nullptr;
}

void BeginInput() {
  fuzz::FreshHeap(kHeapBytes);
  gWorld = fuzz::BringUpWorld(SmallConfig(), "fuzz_perform_osc");
  const ReplyRoute route = ReplyRoute_ForClient(CountReply, 1);
  const bool verbose = gVerbose;
  gVerbose = false;
  for (const std::string& packet : gSetup) Perform(packet.data(), packet.size(), false, route);
  // The setup must leave the World as described above.
  if (!World_FindNode(gWorld, 1003) || gWorld->mBuffers[0].mSamples != 256 || !gWorld->mBuffers[1].mData) {
    std::fprintf(stderr, "fuzz_perform_osc: the World's setup failed\n");
    std::abort();
  }
  // Copied rather than generated with "b_gen" on every input: cheaper.
  std::memcpy(gWorld->mBuffers[0].mData, gWavetable, sizeof gWavetable);
  fuzz::DrainOutRing(false);
  gVerbose = verbose;
}

void EndInput() {
  World_Cleanup(gWorld, false);
  gWorld = nullptr;
  fuzz::DrainOutRing(gVerbose);
  ClearFolder();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t length) {
  if (length < 1) return 0;
  BeginInput();
  const uint8_t settings = input[0];
  gWorld->mDumpMode = settings & 3;
  gWorld->mFailReplies = (settings & 8) ? 0 : 1;

  const ReplyRoute answered = ReplyRoute_ForClient(CountReply, 1);
  const ReplyRoute unanswered = ReplyRoute_ForClient(nullptr, 2);
  size_t at = 1;
  while (at + 3 <= length) {
    const uint8_t flags = input[at];
    const size_t declared = (size_t{input[at + 1]} << 8) | input[at + 2];
    at += 3;
    const size_t size = std::min(declared, length - at);
    const std::unique_ptr<char[]> packet = fuzz::ExactCopy<char>(input + at, size);
    at += size;
    const bool asBundle = (flags & 1) || (size >= 16 && std::memcmp(packet.get(), "#bundle", 7) == 0);
    if (gVerbose) fuzz::PrintMessage("packet", packet.get(), static_cast<int32_t>(size));
    if (size > 0) Perform(packet.get(), size, asBundle, (flags & 4) ? unanswered : answered);
    if (flags & 2) RunBlock();
  }
  RunBlock();
  CheckBuffers();
  EndInput();
  return 0;
}
