// The oscillator family's buffer generators, run as "b_gen" runs them: found
// in the registry by name and called with the World, a buffer and an argument
// cursor over real OSC argument bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <osc/OscOutboundPacketStream.h>
#include <osc/OscReceivedElements.h>

#include "fixtures/test_values.h"
#include "fixtures/world_fixture.h"
#include "server/perform_osc.h"
#include "server/plugin_interface.h"
#include "server/unit_registry.h"
#include "server/world.h"
#include "ugens/osc/osc_units.h"
#include "ugens/unit_render.h"

namespace orvane {
namespace {

using ::orvane::test::kPi;

// The argument bytes of a message "/x ..." built with oscpack, in a heap block
// of exactly their size (so a read past the end is seen by the sanitizer).
class Args {
 public:
  template <typename F>
  explicit Args(F&& build) {
    static char buffer[8192];
    osc::OutboundPacketStream p(buffer, sizeof buffer);
    p << osc::BeginMessage("/x");
    build(p);
    p << osc::EndMessage;
    mSize = static_cast<int32_t>(p.Size()) - 4;  // "/x" and its padding
    mData.reset(new char[static_cast<size_t>(mSize)]);
    std::memcpy(mData.get(), p.Data() + 4, static_cast<size_t>(mSize));
  }
  OscArgReader Reader() const { return OscArgReader(mData.get(), mSize); }

 private:
  std::unique_ptr<char[]> mData;
  int32_t mSize = 0;
};

class BufGens : public test::WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    if (!BufGen_Find("sine1")) OscUnits_Load(PluginInterface_Get());
  }

  // World buffer n with fresh zeroed data.
  SoundBuffer* Alloc(uint32_t n, int32_t channels, int32_t frames) {
    SoundBuffer* buf = world->mBuffers + n;
    EXPECT_EQ(SoundBuffer_AllocData(buf, channels, frames, 48000.0), 0);
    return buf;
  }

  // Runs the generator on the buffer as "b_gen" would.
  template <typename F>
  void Gen(const char* name, SoundBuffer* buf, F&& build) {
    BufGen* gen = BufGen_Find(name);
    ASSERT_NE(gen, nullptr) << name;
    Args args(build);
    OscArgReader reader = args.Reader();
    gen->mFunc(world, buf, &reader);
  }

  static std::vector<float> Samples(const SoundBuffer* buf) {
    return std::vector<float>(buf->mData, buf->mData + buf->mSamples);
  }
  static void Fill(SoundBuffer* buf, float value) {
    for (int32_t i = 0; i < buf->mSamples; ++i) buf->mData[i] = value;
  }
  // The waveform a wavetable holds: the sum of each pair.
  static std::vector<double> Waveform(const SoundBuffer* buf) {
    std::vector<double> w;
    for (int32_t j = 0; j < buf->mSamples / 2; ++j) w.push_back(double{buf->mData[2 * j]} + buf->mData[2 * j + 1]);
    return w;
  }
  static float Peak(const std::vector<float>& v) {
    float m = 0.f;
    for (float x : v) m = std::max(m, std::fabs(x));
    return m;
  }
};

TEST_F(BufGens, AllEightAreRegistered) {
  for (const char* name : {"cheby", "sine1", "sine2", "sine3", "normalize", "wnormalize", "copy", "cantorFill"})
    EXPECT_NE(BufGen_Find(name), nullptr) << name;
}

TEST_F(BufGens, Sine1NormalisedWavetableHoldsOneCycle) {
  SoundBuffer* buf = Alloc(1, 1, 1024);
  Fill(buf, 3.f);  // cleared by flag 4
  Gen("sine1", buf, [](auto& p) { p << 7 << 1.f; });
  const std::vector<double> wave = Waveform(buf);
  ASSERT_EQ(wave.size(), 512u);
  double peak = 0.0;
  for (int j = 0; j < 512; ++j) {
    EXPECT_NEAR(wave[j], std::sin(2 * kPi * j / 512), 2e-6) << j;
    peak = std::max(peak, std::fabs(wave[j]));
  }
  EXPECT_NEAR(peak, 1.0, 1e-6);
  // Each pair also carries the step to the next point: a + f (b - a).
  for (int j = 0; j < 511; ++j) EXPECT_NEAR(buf->mData[2 * j + 1], wave[j + 1] - wave[j], 2e-6) << j;
}

TEST_F(BufGens, SumGeneratorsPlainForm) {
  struct Case {
    const char* what;
    const char* gen;
    std::function<void(osc::OutboundPacketStream&)> args;
    std::function<double(double)> expected;  // of i / N
  };
  const std::vector<Case> cases = {
      {"sine1 two partials, the second numbered after a zero", "sine1", [](auto& p) { p << 4 << 0.f << 0.5f; },
       [](double x) { return 0.5 * std::sin(2 * kPi * 2 * x); }},
      {"sine1 a string counts as 0 and as a partial", "sine1", [](auto& p) { p << 4 << "x" << 0.25f; },
       [](double x) { return 0.25 * std::sin(2 * kPi * 2 * x); }},
      {"sine2 one and a half cycles", "sine2", [](auto& p) { p << 4 << 1.5f << 1.f; },
       [](double x) { return std::sin(2 * kPi * 1.5 * x); }},
      {"sine2 a last pair without amplitude adds nothing", "sine2", [](auto& p) { p << 4 << 1.f << 0.5f << 3.f; },
       [](double x) { return 0.5 * std::sin(2 * kPi * x); }},
      {"sine3 with phase", "sine3", [](auto& p) { p << 4 << 2.f << 0.5f << 1.f; },
       [](double x) { return 0.5 * std::sin(2 * kPi * 2 * x + 1.0); }},
      {"sine3 a last triple without phase has phase 0", "sine3", [](auto& p) { p << 4 << 1.f << 0.75f; },
       [](double x) { return 0.75 * std::sin(2 * kPi * x); }},
      {"cheby T2 less its value at 0", "cheby", [](auto& p) { p << 4 << 0.f << 1.f; },
       [](double x) {
         double t = -1 + 2 * x;
         return 2 * t * t;
       }},
      {"cheby normalised", "cheby", [](auto& p) { p << 5 << 0.f << 0.f << 3.f; },
       [](double x) {
         double t = -1 + 2 * x;
         return (4 * t * t * t - 3 * t) / 1.0;
       }},
  };
  for (const Case& c : cases) {
    SoundBuffer* buf = Alloc(2, 1, 256);
    Fill(buf, -5.f);
    Gen(c.gen, buf, c.args);
    for (int i = 0; i < 256; ++i) ASSERT_NEAR(buf->mData[i], c.expected(i / 256.0), 2e-6) << c.what << " at " << i;
  }
}

TEST_F(BufGens, ChebyWavetableEndsAtTheTransferFunctionsEnds) {
  SoundBuffer* buf = Alloc(3, 1, 512);
  Gen("cheby", buf, [](auto& p) { p << 6 << 0.f << 1.f; });  // wavetable, clear: 2x^2
  const std::vector<double> wave = Waveform(buf);
  EXPECT_NEAR(wave[0], 2.0, 1e-6);    // x = -1
  EXPECT_NEAR(wave[128], 0.0, 1e-6);  // x = 0
  // The last pair ends at f(1): its value plus its step.
  EXPECT_NEAR(wave[255] + buf->mData[511], 2.0, 1e-6);
}

TEST_F(BufGens, AddingKeepsWhatTheBufferHeldAndEmptyListsChangeLittle) {
  SoundBuffer* buf = Alloc(1, 1, 64);
  Fill(buf, 0.25f);
  Gen("sine1", buf, [](auto& p) { p << 0; });
  EXPECT_EQ(Samples(buf), std::vector<float>(64, 0.25f)) << "flags 0, no amplitudes";
  Gen("sine1", buf, [](auto& p) { p << 0 << 1.f; });
  EXPECT_NEAR(buf->mData[16], 1.25f, 1e-6) << "adds to the contents";
  Gen("sine1", buf, [](auto& p) { p << 4; });
  EXPECT_EQ(Samples(buf), std::vector<float>(64, 0.f)) << "flags 4, no amplitudes";
}

TEST_F(BufGens, SumGeneratorsLeaveMultiChannelAndEmptyBuffersAlone) {
  SoundBuffer* stereo = Alloc(1, 2, 32);
  Fill(stereo, 0.5f);
  for (const char* gen : {"sine1", "sine2", "sine3", "cheby"}) {
    Gen(gen, stereo, [](auto& p) { p << 7 << 1.f << 1.f << 1.f; });
    EXPECT_EQ(Samples(stereo), std::vector<float>(64, 0.5f)) << gen;
  }
  SoundBuffer* none = world->mBuffers + 5;  // never allocated
  ASSERT_EQ(none->mData, nullptr);
  for (const char* gen : {"sine1", "sine2", "sine3", "cheby", "normalize", "wnormalize", "copy", "cantorFill"})
    Gen(gen, none, [](auto& p) { p << 7 << 1.f << 1.f << 1.f; });
  EXPECT_EQ(none->mData, nullptr);
}

// "b_gen" answers for what the generator can do: the sums and "env" fill one
// channel, so a buffer of two is refused with the reason and left as it was, where a
// "/done" would tell the client they had written it; the others work on any
// number of channels.
TEST_F(BufGens, BGenRefusesTheSumsOnAMultiChannelBuffer) {
  const auto message = [](const char* address, auto&& build) { return test::OscMessage(address, build); };
  const ReplyRoute route = Route(1);
  const auto perform = [&](const std::string& m) {
    std::vector<char> bytes(m.begin(), m.end());
    PerformOSCMessage(world, static_cast<int32_t>(bytes.size()), bytes.data(), &route);
    std::vector<std::string> texts;
    for (const test::CapturedReply& r : TakeReplies()) {
      osc::ReceivedMessage got(
          osc::ReceivedPacket(r.bytes.data(), static_cast<osc::osc_bundle_element_size_t>(r.bytes.size())));
      std::string text = got.AddressPattern();
      for (auto it = got.ArgumentsBegin(); it != got.ArgumentsEnd(); ++it)
        text += it->IsString() ? std::string(" ") + it->AsString() : " " + std::to_string(it->AsInt32());
      texts.push_back(text);
    }
    return texts;
  };
  perform(message("/b_alloc", [](auto& p) { p << 1 << 32 << 2; }));
  struct Row {
    const char* gen;
    bool refused;
  };
  const Row rows[] = {{"sine1", true},      {"sine2", true},       {"sine3", true}, {"cheby", true},      {"env", true},
                      {"normalize", false}, {"wnormalize", false}, {"copy", false}, {"cantorFill", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.gen);
    SoundBuffer* stereo = world->mBuffers + 1;
    ASSERT_EQ(stereo->mChannels, 2);
    Fill(stereo, 0.5f);
    const std::vector<std::string> replies =
        perform(message("/b_gen", [&](auto& p) { p << 1 << row.gen << 7 << 1.f << 1.f << 1.f; }));
    if (row.refused) {
      EXPECT_EQ(replies, std::vector<std::string>{std::string("/fail /b_gen Generator '") + row.gen +
                                                  "' fills at most 1 channel(s): the buffer has 2. 1"});
      EXPECT_EQ(Samples(stereo), std::vector<float>(64, 0.5f));
    } else {
      EXPECT_EQ(replies, std::vector<std::string>{"/done /b_gen 1"});
    }
  }
  TakeLog();
}

TEST_F(BufGens, Normalize) {
  SoundBuffer* buf = Alloc(1, 2, 4);
  Gen("normalize", buf, [](auto&) {});
  EXPECT_EQ(Samples(buf), std::vector<float>(8, 0.f)) << "all zero stays zero";

  const std::vector<float> values = {0.1f, -2.f, 0.5f, 1.f, 0.f, 0.25f, -1.f, 2.f};
  std::copy(values.begin(), values.end(), buf->mData);
  Gen("normalize", buf, [](auto& p) { p << 0.5f; });
  EXPECT_FLOAT_EQ(Peak(Samples(buf)), 0.5f);
  EXPECT_FLOAT_EQ(buf->mData[1], -0.5f);
  EXPECT_FLOAT_EQ(buf->mData[2], 0.125f);
  Gen("normalize", buf, [](auto&) {});
  EXPECT_FLOAT_EQ(Peak(Samples(buf)), 1.f) << "no argument: peak 1";

  // wnormalize looks at the waveform (pair sums), not at the stored floats.
  const std::vector<float> pairs = {3.f, -1.f, 0.5f, 0.5f, -4.f, 0.f, 1.f, 1.f};  // 2, 1, -4, 2
  std::copy(pairs.begin(), pairs.end(), buf->mData);
  Gen("wnormalize", buf, [](auto& p) { p << 2.f; });
  EXPECT_EQ(Samples(buf), (std::vector<float>{1.5f, -0.5f, 0.25f, 0.25f, -2.f, 0.f, 0.5f, 0.5f}));
}

TEST_F(BufGens, Copy) {
  struct Case {
    const char* what;
    int32_t dstStart, srcBuf, srcStart, count;
    std::vector<float> expected;  // destination afterwards
  };
  // Source buffer 1: 1..6 in 6 mono frames; destination buffer 2: 4 frames of 0.
  const std::vector<Case> cases = {
      {"as much as fits", 0, 1, 0, -1, {1, 2, 3, 4}},
      {"a count", 1, 1, 2, 2, {0, 3, 4, 0}},
      {"source start past the end copies the last frame", 0, 1, 100, -1, {6, 0, 0, 0}},
      {"negative starts are clipped to 0", -3, 1, -3, 1, {1, 0, 0, 0}},
      {"count 0", 0, 1, 0, 0, {0, 0, 0, 0}},
      {"destination start past the end", 9, 1, 0, -1, {0, 0, 0, 1}},
      // "b_gen" refuses these before the generator runs; called alone it
      // copies nothing.
      {"a source number past the buffers copies nothing", 0, 999, 0, -1, {0, 0, 0, 0}},
      {"a negative source number copies nothing", 0, -1, 0, -1, {0, 0, 0, 0}},
  };
  SoundBuffer* b0 = Alloc(0, 2, 8);
  Fill(b0, 9.f);
  for (const Case& c : cases) {
    SoundBuffer* src = Alloc(1, 1, 6);
    for (int i = 0; i < 6; ++i) src->mData[i] = static_cast<float>(i + 1);
    SoundBuffer* dst = Alloc(2, 1, 4);
    Gen("copy", dst, [&](auto& p) { p << c.dstStart << c.srcBuf << c.srcStart << c.count; });
    EXPECT_EQ(Samples(dst), c.expected) << c.what;
  }
  // Buffer 0 has 2 channels: a 2-channel destination copies from it, and
  // only when named.
  SoundBuffer* dst2 = Alloc(3, 2, 2);
  Gen("copy", dst2, [](auto& p) { p << 0 << 12345 << 0 << -1; });
  EXPECT_EQ(Samples(dst2), std::vector<float>(4, 0.f));
  Gen("copy", dst2, [](auto& p) { p << 0 << 0 << 0 << -1; });
  EXPECT_EQ(Samples(dst2), std::vector<float>(4, 9.f));

  // Within one buffer, overlapping ranges copy as if through a copy.
  SoundBuffer* same = Alloc(4, 1, 8);
  for (int i = 0; i < 8; ++i) same->mData[i] = static_cast<float>(i);
  Gen("copy", same, [](auto& p) { p << 2 << 4 << 0 << 5; });
  EXPECT_EQ(Samples(same), (std::vector<float>{0, 1, 0, 1, 2, 3, 4, 7}));
}

// "b_gen" refuses a copy whose source names no buffer with the number, as a
// buffer command refuses its own, and leaves the destination as it was (it
// once copied buffer 0 in its place).
TEST_F(BufGens, ACopyFromANumberThatNamesNoBufferIsRefused) {
  Fill(Alloc(0, 1, 4), 9.f);
  SoundBuffer* dst = Alloc(2, 1, 4);
  for (const int32_t source : {-1, 999, 2147483647}) {
    SCOPED_TRACE(source);
    char request[256];
    osc::OutboundPacketStream p(request, sizeof request);
    p << osc::BeginMessage("/b_gen") << 2 << "copy" << 0 << source << 0 << -1 << osc::EndMessage;
    const ReplyRoute route = Route(1);
    PerformOSCMessage(world, static_cast<int32_t>(p.Size()), p.Data(), &route);
    char answer[256];
    osc::OutboundPacketStream fail(answer, sizeof answer);
    fail << osc::BeginMessage("/fail") << "/b_gen"
         << "index out of range" << source << osc::EndMessage;
    const std::vector<test::CapturedReply> replies = TakeReplies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].bytes, std::string(fail.Data(), fail.Size()));
    EXPECT_EQ(Samples(dst), std::vector<float>(4, 0.f));
  }
}

TEST_F(BufGens, CantorFillAddsAtTheCantorPositions) {
  SoundBuffer* buf = Alloc(1, 1, 9);
  Gen("cantorFill", buf, [](auto&) {});
  EXPECT_EQ(Samples(buf), (std::vector<float>{1, 0, 1, 0, 0, 0, 1, 0, 1}));
  Gen("cantorFill", buf, [](auto&) {});
  EXPECT_EQ(Samples(buf), (std::vector<float>{2, 0, 2, 0, 0, 0, 2, 0, 2}));
  SoundBuffer* stereo = Alloc(2, 2, 14);  // every sample index, all channels
  Gen("cantorFill", stereo, [](auto&) {});
  EXPECT_EQ(stereo->mData[24], 1.f);  // 220 in base 3
  EXPECT_EQ(stereo->mData[26], 1.f);  // 222
  EXPECT_EQ(stereo->mData[25], 0.f);  // 221
  EXPECT_EQ(stereo->mData[27], 0.f);  // 1000
}

TEST_F(BufGens, ArgumentListsAlwaysEnd) {
  // Untyped words, arguments of every kind and a truncated list: each call
  // returns and stays inside its bytes.
  SoundBuffer* buf = Alloc(1, 1, 32);
  Gen("sine2", buf, [](auto& p) { p << 4 << true << osc::OscNil << osc::BeginArray << 1.f << osc::EndArray << 2.0; });
  Gen("sine3", buf, [](auto& p) { p << 4 << osc::Blob("abcd", 4) << 1.f << osc::Infinitum; });
  Gen("cheby", buf, [](auto& p) { p << 4 << osc::MidiMessage(0x90407F) << 1.f; });
  const std::string untyped("\0\0\0\4\x3f\x80\0\0", 8);  // flags 4, amplitude 1.0
  OscArgReader reader(untyped.data(), static_cast<int32_t>(untyped.size()));
  BufGen_Find("sine1")->mFunc(world, buf, &reader);
  EXPECT_NEAR(buf->mData[8], 1.f, 1e-6);
}

}  // namespace
}  // namespace orvane
