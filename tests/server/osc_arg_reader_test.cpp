// The argument cursor every handler reads with: conversions, defaults, and
// staying inside the bytes whatever the message claims.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "osc_bytes.h"
#include "server/perform_osc.h"

namespace orvane {
namespace {

using test::Bytes;
using test::ExactBytes;
using test::Osc;

// Argument bytes of a message built with oscpack.
std::string Args(auto&& build) {
  return test::ArgsOf(Osc([&](osc::OutboundPacketStream& p) {
    p << osc::BeginMessage("/x");
    build(p);
    p << osc::EndMessage;
  }));
}

TEST(OscArgReader, ConvertsAndStepsOverWhatAGetterDoesNotTake) {
  {
    ExactBytes b(Args([](auto& p) { p << 7 << 2.9f << "skip me" << -3.9f; }));
    OscArgReader r(b.data(), b.size());
    EXPECT_EQ(r.nextInt(-1), 7);
    EXPECT_EQ(r.nextInt(-1), 2);   // float truncated toward zero
    EXPECT_EQ(r.nextInt(-1), -1);  // the string gives the default and is skipped
    EXPECT_EQ(r.nextInt(-1), -3);
    EXPECT_TRUE(r.atEnd());
    EXPECT_EQ(r.nextInt(42), 42);
  }
  {
    const char blob[5] = {1, 2, 3, 4, 5};
    ExactBytes b(Args([&](auto& p) { p << osc::Blob(blob, 5) << 0.5f; }));
    OscArgReader r(b.data(), b.size());
    EXPECT_EQ(r.blobSize(), 5);
    ASSERT_NE(r.blobData(), nullptr);
    EXPECT_EQ(r.blobData()[4], 5);
    EXPECT_EQ(r.nextFloat(-1.f), -1.f);  // the blob gives the default and is skipped
    EXPECT_EQ(r.nextFloat(-1.f), 0.5f);
    const int32_t at = r.position();
    EXPECT_EQ(r.nextFloat(9.f), 9.f);  // at the end: default, nothing moves
    EXPECT_EQ(r.position(), at);
  }
  {
    // A double where an int is read is stepped over whole, so the int after it
    // is still read from its own bytes; nextFloat narrows a double.
    ExactBytes b(Args([](auto& p) { p << 1.0e300 << 11 << 0.25 << osc::int64(5) << true << "str" << 3; }));
    OscArgReader r(b.data(), b.size());
    EXPECT_EQ(r.nextInt(-1), -1);
    EXPECT_EQ(r.nextInt(-1), 11);
    EXPECT_EQ(r.nextFloat(-1.f), 0.25f);
    EXPECT_EQ(r.nextFloat(-1.f), -1.f);                    // int64: skipped
    EXPECT_EQ(r.nextString("dflt"), std::string("dflt"));  // 'T': no data, skipped
    EXPECT_STREQ(r.nextString(), "str");
    EXPECT_EQ(r.nextString(nullptr), nullptr);  // an int is not a string; skipped
    EXPECT_TRUE(r.atEnd());
  }
  {
    ExactBytes b(Args([](auto& p) { p << osc::BeginArray << 1 << 2.5f << osc::EndArray << 4; }));
    OscArgReader r(b.data(), b.size());
    EXPECT_EQ(r.nextTag(), '[');
    r.skip();
    EXPECT_EQ(r.nextInt(), 1);
    EXPECT_EQ(r.nextFloat(), 2.5f);
    EXPECT_EQ(r.nextTag(), ']');
    r.skip();
    EXPECT_EQ(r.nextInt(), 4);
  }
}

TEST(OscArgReader, WithoutTypeTagsReadsUntypedWords) {
  ExactBytes b(Bytes({0, 0, 0, 9, 0x3F, 0x00, 0x00, 0x00, 'a', 'b', 'c', 'd', 0, 0, 0, 0, 0, 0, 1}));
  OscArgReader r(b.data(), b.size());
  EXPECT_FALSE(r.hasTypeTags());
  EXPECT_EQ(r.nextInt(), 9);
  EXPECT_EQ(r.nextFloat(), 0.5f);
  EXPECT_STREQ(r.nextString(), "abcd");
  EXPECT_EQ(r.blobSize(), 0);
  EXPECT_EQ(r.nextInt(-7), -7);  // 3 bytes left: not a word
  EXPECT_TRUE(r.atEnd());
}

// Malformed argument bytes: every getter ends at the packet's end with its
// default; nothing is read past it (the sanitizer build checks that part).
TEST(OscArgReader, HostileBytesGiveDefaultsAndStayInside) {
  struct Case {
    const char* what;
    std::string bytes;
    int32_t firstInt;  // nextInt(-1)
    bool endsAfterFirst;
  };
  const Case cases[] = {
      {"int with two data bytes", Bytes({',', 'i', 0, 0, 0, 7}), -1, true},
      {"tags without terminator", Bytes({',', 'i', 'i', 'i', 'i', 'i'}), -1, true},
      {"tags only", Bytes({',', 'i', 0, 0}), -1, true},
      {"unterminated string", Bytes({',', 's', 'i', 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}), -1, true},
      {"string ending mid-word", Bytes({',', 's', 0, 0, 'a', 'b', 0}), -1, true},
      {"blob longer than the packet", Bytes({',', 'b', 'i', 0, 0x7F, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 5}), -1, true},
      {"negative blob size is an empty blob", Bytes({',', 'b', 'i', 0, 0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0, 5}), -1, false},
      {"unknown tag", Bytes({',', 'q', 'i', 0, 0, 0, 0, 1, 0, 0, 0, 2}), -1, true},
      {"data beyond the last tag", Bytes({',', 'i', 0, 0, 0, 0, 0, 3, 0, 0, 0, 4}), 3, true},
      {"empty", std::string(), -1, true},
      {"a lone comma", Bytes({','}), -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExactBytes b(c.bytes);
    OscArgReader r(b.data(), b.size());
    EXPECT_EQ(r.nextInt(-1), c.firstInt);
    if (c.endsAfterFirst) {
      EXPECT_EQ(r.nextInt(-1), -1);
      EXPECT_TRUE(r.atEnd());
    } else {
      EXPECT_EQ(r.nextInt(-1), 5);
    }
    // Whatever is left, a loop over the arguments ends.
    int guard = 0;
    while (!r.atEnd() && guard < 100) {
      r.nextFloat();
      r.nextString();
      r.skipBlob();
      ++guard;
    }
    EXPECT_LT(guard, 100);
    EXPECT_EQ(r.blobSize(), 0);
    EXPECT_EQ(r.blobData(), nullptr);
    EXPECT_EQ(r.nextString(nullptr), nullptr);
  }
}

TEST(OscArgReader, NonFiniteFloatToIntGoesThroughTheChecker) {
  ExactBytes b(Args([](auto& p) { p << NAN << 3.0e9f; }));
  OscArgReader r(b.data(), b.size());
  EXPECT_EQ(r.nextInt(), INT32_MIN);
  EXPECT_EQ(r.nextInt(), INT32_MIN);
}

}  // namespace
}  // namespace orvane
