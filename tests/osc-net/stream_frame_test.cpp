// The frame format of the stream and pipe servers, the assembler that cuts a
// byte stream into frames, and the writer policy that puts one frame on a
// connection (retries, write zero, the stall limit), with a scripted writer.
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "osc-net/src/stream/frame_writer.h"
#include "osc-net/src/stream/stream_frame.h"

namespace orvane::osc_net {
namespace {

using Bytes = std::vector<uint8_t>;
using platform::IoError;
using platform::IoErrorKind;

Bytes payloadOf(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes header(uint32_t length) {
  return {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

TEST(StreamFrame, EncodesTheLengthBigEndianBeforeThePayload) {
  EXPECT_EQ(encode_stream_frame({}), Bytes({0, 0, 0, 0}));
  const Bytes p = payloadOf(0x010203, 1);
  const Bytes f = encode_stream_frame(p);
  ASSERT_EQ(f.size(), p.size() + 4);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), Bytes({0x00, 0x01, 0x02, 0x03}));
  EXPECT_EQ(Bytes(f.begin() + 4, f.end()), p);
}

// Feeds `stream` in pieces of `step` bytes (0: all at once) and records what
// comes out.
struct Fed {
  std::vector<Bytes> frames;
  bool badLength = false;
  bool partialAtEnd = false;
};

Fed feed(const Bytes& stream, size_t step) {
  FrameAssembler assembler;
  Fed fed;
  const size_t piece = step == 0 ? stream.size() : step;
  for (size_t pos = 0; pos < stream.size() && !fed.badLength; pos += piece) {
    const size_t n = std::min(piece, stream.size() - pos);
    const auto r = assembler.append(std::span<const uint8_t>(stream.data() + pos, n),
                                    [&](std::span<const uint8_t> p) { fed.frames.emplace_back(p.begin(), p.end()); });
    fed.badLength = r.badLength;
  }
  fed.partialAtEnd = assembler.partial();
  return fed;
}

TEST(FrameAssembler, CutsTheStreamIntoFrames) {
  const Bytes a = payloadOf(5, 1), b = payloadOf(1, 2), c = payloadOf(300, 3);
  const Bytes max = payloadOf(kMaxFrameLength, 4);
  const Bytes three = concat({encode_stream_frame(a), encode_stream_frame(b), encode_stream_frame(c)});
  struct Case {
    const char* what;
    Bytes stream;
    size_t step;
    std::vector<Bytes> frames;
    bool badLength;
    bool partialAtEnd;
  };
  const Case cases[] = {
      {"three frames in one read come out in order", three, 0, {a, b, c}, false, false},
      {"a frame sent one byte at a time comes out once, whole", encode_stream_frame(c), 1, {c}, false, false},
      {"frames split at every 7 bytes", three, 7, {a, b, c}, false, false},
      {"the longest allowed frame", encode_stream_frame(max), 8192, {max}, false, false},
      {"half a frame is held, not delivered", Bytes(three.begin(), three.end() - 10), 0, {a, b}, false, true},
      {"length 0 is refused", concat({header(0), a}), 0, {}, true, false},
      {"one above the longest is refused", header(kMaxFrameLength + 1), 0, {}, true, false},
      {"the largest length field is refused", header(0xFFFFFFFFu), 0, {}, true, false},
      // The length is judged before its payload arrives: the bad frame is
      // refused with only its header in, and nothing after it is delivered.
      {"a bad length ends delivery in the same read",
       concat({encode_stream_frame(a), header(0), encode_stream_frame(b)}),
       0,
       {a},
       true,
       false},
      {"a bad length is refused as soon as its header is in",
       concat({header(kMaxFrameLength + 1), payloadOf(9, 9)}),
       4,
       {},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Fed fed = feed(c.stream, c.step);
    EXPECT_EQ(fed.frames, c.frames);
    EXPECT_EQ(fed.badLength, c.badLength);
    EXPECT_EQ(fed.partialAtEnd, c.partialAtEnd);
  }
}

TEST(FrameAssembler, ABadHeaderAfterHeldBytesIsSeenOnceComplete) {
  FrameAssembler assembler;
  int calls = 0;
  const auto count = [&](std::span<const uint8_t>) { ++calls; };
  const Bytes bad = header(0);
  EXPECT_FALSE(assembler.append(std::span(bad.data(), 2), count).badLength);
  EXPECT_TRUE(assembler.partial());
  EXPECT_TRUE(assembler.append(std::span(bad.data() + 2, 2), count).badLength);
  EXPECT_FALSE(assembler.partial());
  EXPECT_EQ(calls, 0);
}

// A writer that answers each write from a script; when the script runs out
// it takes everything, once there is room. Until roomAt there is none: a
// write takes nothing (WouldBlock) while the client takes `trickle` of the
// bytes not yet taken during each wait for room.
class ScriptedWriter : public ConnWriter {
 public:
  struct Step {
    size_t take = 0;                                     // bytes taken when there is no error
    std::optional<IoErrorKind> failWith = std::nullopt;  // this call fails
  };
  std::deque<Step> script;
  Bytes received;
  int calls = 0;
  std::chrono::steady_clock::time_point roomAt{};
  size_t untaken = 1000000;
  size_t trickle = 0;
  std::vector<std::chrono::milliseconds> waits;

  Written write(std::span<const uint8_t> bytes) override {
    ++calls;
    Step step{bytes.size(), std::nullopt};
    if (!script.empty()) {
      step = script.front();
      script.pop_front();
    } else if (std::chrono::steady_clock::now() < roomAt) {
      step.failWith = IoErrorKind::WouldBlock;
    }
    if (step.failWith) return {0, IoError{*step.failWith, 0, "scripted"}};
    const size_t n = std::min(step.take, bytes.size());
    received.insert(received.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return {n, std::nullopt};
  }
  void waitForRoom(std::chrono::milliseconds timeout) override {
    waits.push_back(timeout);
    std::this_thread::sleep_for(timeout);
    untaken -= std::min(untaken, trickle);
  }
  std::optional<size_t> notTaken() const override { return untaken; }
  void shutdown() override {}
};

TEST(FrameWriter, RetriesAndFailures) {
  using S = ScriptedWriter::Step;
  const auto fail = [](IoErrorKind k) { return S{0, k}; };
  const S intr = fail(IoErrorKind::Interrupted), other = fail(IoErrorKind::Other);
  struct Case {
    const char* what;
    std::vector<S> script;
    std::optional<IoErrorKind> error;  // nothing: the whole frame went out
    int calls;
  };
  const Case cases[] = {
      {"short writes continue after what was taken", {S{3}, S{1}, S{2}}, std::nullopt, 4},
      {"three interrupted writes are retried", {intr, intr, intr}, std::nullopt, 4},
      {"a fourth interrupted write is final", {intr, intr, intr, intr}, IoErrorKind::Interrupted, 4},
      {"passing failures count with interruptions", {intr, other, S{2}, other, other}, IoErrorKind::Other, 5},
      {"a write of 0 bytes fails as write zero", {S{2}, S{0}}, IoErrorKind::WriteZero, 2},
      {"no room is waited for, not counted as a failure",
       {fail(IoErrorKind::WouldBlock), intr, intr, fail(IoErrorKind::WouldBlock), intr},
       std::nullopt,
       6},
      {"a time-out of the system's own is final at once", {fail(IoErrorKind::TimedOut)}, IoErrorKind::TimedOut, 1},
      {"a system failure is final at once", {fail(IoErrorKind::Uncategorized)}, IoErrorKind::Uncategorized, 1},
  };
  const Bytes frame = encode_stream_frame(payloadOf(6, 5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedWriter writer;
    writer.script.assign(c.script.begin(), c.script.end());
    const auto failure = write_frame(writer, frame, std::chrono::seconds(5));
    EXPECT_EQ(failure.has_value(), c.error.has_value());
    if (failure && c.error) {
      EXPECT_EQ(failure->cause, FrameWriteFailure::Cause::Failed);
      EXPECT_EQ(failure->error.kind, *c.error);
    }
    if (!failure) {
      EXPECT_EQ(writer.received, frame);
    }
    EXPECT_EQ(writer.calls, c.calls);
    if (failure && failure->error.kind == IoErrorKind::WriteZero) {
      EXPECT_EQ(failure->error.text, "write zero");
    }
  }
}

// The stall limit counts from the last byte the client took, not from the
// start of the frame: a client that takes a trickle is waited for as long as
// it takes; one that takes nothing stalls the frame once the limit has
// passed. Either way the writer looks at least every kTakenLookInterval, the
// system's own wake-up being no sign of life.
TEST(FrameWriter, OnlyAClientThatTakesNothingForTheLimitStallsTheFrame) {
  using namespace std::chrono_literals;
  constexpr auto kLimit = 300ms;
  struct Case {
    const char* what;
    size_t trickle;  // bytes taken during each wait
    bool stalls;
  };
  const Case cases[] = {
      {"a client that takes a byte per look, for three limits", 1, false},
      {"a client that takes nothing", 0, true},
  };
  const Bytes frame = encode_stream_frame(payloadOf(400, 1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedWriter writer;
    writer.script = {ScriptedWriter::Step{100}};  // the first bytes fit
    writer.trickle = c.trickle;
    const auto start = std::chrono::steady_clock::now();
    writer.roomAt = start + 3 * kLimit;
    const auto failure = write_frame(writer, frame, kLimit);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(writer.waits.empty());
    for (const auto wait : writer.waits) EXPECT_LE(wait, kTakenLookInterval);
    if (c.stalls) {
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->cause, FrameWriteFailure::Cause::Stalled);
      EXPECT_GE(took, kLimit) << "the client had the whole limit";
      EXPECT_EQ(writer.received.size(), 100u);
    } else {
      EXPECT_FALSE(failure.has_value());
      EXPECT_GE(took, 3 * kLimit);
      EXPECT_EQ(writer.received, frame);
    }
  }
}

}  // namespace
}  // namespace orvane::osc_net
