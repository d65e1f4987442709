// The argument cursor every handler reads with: conversions, defaults, and
// staying inside the bytes whatever the message claims.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "server/perform_osc.h"
#include "test_osc_bytes.h"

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
    // A double or a 64-bit integer where an int is read is the number it is
    // (past 32 bits: INT32_MIN, as for a float), never the default, and the
    // int after it is still read from its own bytes; nextFloat narrows a
    // double.
    ExactBytes b(Args([](auto& p) {
      p << 1.0e300 << 11 << -7.9 << osc::int64(12) << osc::int64(int64_t{1} << 40) << 0.25 << osc::int64(5) << true
        << "str" << 3;
    }));
    OscArgReader r(b.data(), b.size());
    EXPECT_EQ(r.nextInt(-1), INT32_MIN);
    EXPECT_EQ(r.nextInt(-1), 11);
    EXPECT_EQ(r.nextInt(-1), -7);
    EXPECT_EQ(r.nextInt(-1), 12);
    EXPECT_EQ(r.nextInt(-1), INT32_MIN);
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

// Each getter and skip steps over an argument or ends the arguments, even at
// the end of the data where tags may remain: a loop that calls any one of
// them once per turn ends within one turn per tag or data word.
TEST(OscArgReader, EveryReadOrSkipMovesOnOrEnds) {
  const std::string inputs[] = {
      Bytes({',', '[', 0, 0}),                                          // an array opened with no data
      Bytes({',', 'i', '[', 0, 0, 0, 0, 1}),                            // ... after an int
      Bytes({',', '[', '[', '[', '[', '[', '[', 0}),                    // nested, no data
      Bytes({',', 'i', 'f', 's', 0, 0, 0, 0, 1}),                       // tags promising missing data
      Bytes({',', 'T', 'F', 'N', 'I', ']', 0, 0}),                      // tags that never carry data
      Bytes({',', 's', 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}),  // a string without terminator
      Bytes({',', 'b', 0, 0, 0x7F, 0, 0, 0}),                           // a blob past the end
      Bytes({',', 'q', 'i', 0, 0, 0, 0, 1, 0, 0, 0, 2}),                // an unknown tag
      Bytes({',', 'h', 0, 0, 0, 0, 0, 1}),                              // an int64 cut short
      Bytes({',', 'i', 0, 0, 0, 0, 0, 3, 0, 0, 0, 4}),                  // data beyond the tags
      Bytes({0, 0, 0, 1, 0, 0, 0, 2, 9}),                               // untyped words, then a byte
      std::string(),
  };
  const struct {
    const char* what;
    void (*step)(OscArgReader&);
  } ops[] = {
      {"nextInt", [](OscArgReader& r) { r.nextInt(); }},
      {"nextFloat", [](OscArgReader& r) { r.nextFloat(); }},
      {"nextNumber", [](OscArgReader& r) { (void)r.nextNumber(); }},
      {"nextInt64", [](OscArgReader& r) { r.nextInt64(); }},
      {"nextString", [](OscArgReader& r) { r.nextString(); }},
      {"skip", [](OscArgReader& r) { r.skip(); }},
      {"skipBlob", [](OscArgReader& r) { r.skipBlob(); }},
  };
  for (const std::string& input : inputs) {
    for (const auto& op : ops) {
      SCOPED_TRACE(std::string(op.what) + " over " + std::to_string(input.size()) + " bytes");
      ExactBytes b(input);
      OscArgReader r(b.data(), b.size());
      const int bound = b.size() + 2;
      int turns = 0;
      while ((!r.atEnd() || r.nextTag() != '\0') && turns <= bound) {
        op.step(r);
        ++turns;
      }
      EXPECT_LE(turns, bound);
    }
  }
}

TEST(OscArgReader, AtTheEndOfTheDataTagsWithoutDataAreSteppedAndOthersEndTheTags) {
  // ",i[]f[": the int has its data; nothing follows it.
  ExactBytes b(Bytes({',', 'i', '[', ']', 'f', '[', 0, 0, 0, 0, 0, 7}));
  OscArgReader r(b.data(), b.size());
  EXPECT_EQ(r.nextInt(), 7);
  EXPECT_TRUE(r.atEnd());
  EXPECT_EQ(r.nextTag(), '[');
  r.skip();
  EXPECT_EQ(r.nextTag(), ']');
  EXPECT_EQ(r.nextInt(-1), -1);  // a getter steps over it too
  EXPECT_EQ(r.nextTag(), 'f');
  EXPECT_EQ(r.nextFloat(-2.f), -2.f);  // its data are missing: the tags end
  EXPECT_EQ(r.nextTag(), '\0');
  EXPECT_EQ(r.nextString(nullptr), nullptr);
  EXPECT_EQ(r.position(), b.size());  // the data cursor never passed the end
}

TEST(OscArgReader, NextNumberTellsAValueFromAMissingOne) {
  ExactBytes b(Args([](auto& p) { p << 0.f << "text" << 3 << 0.5 << true << osc::int64(-2); }));
  OscArgReader r(b.data(), b.size());
  EXPECT_EQ(r.nextNumber(), std::optional<float>(0.f));
  EXPECT_EQ(r.nextNumber(), std::nullopt);  // the string, stepped over
  EXPECT_EQ(r.nextNumber(), std::optional<float>(3.f));
  EXPECT_EQ(r.nextNumber(), std::optional<float>(0.5f));
  EXPECT_EQ(r.nextNumber(), std::nullopt);  // 'T'
  EXPECT_EQ(r.nextInt64(7), -2);
  EXPECT_EQ(r.nextNumber(), std::nullopt);  // nothing left
  EXPECT_TRUE(r.atEnd());

  ExactBytes c(Args([](auto& p) { p << 5 << osc::int64(0x123456789ALL); }));
  OscArgReader q(c.data(), c.size());
  EXPECT_EQ(q.nextInt64(-1), -1);  // an int is not a 64-bit argument; stepped over
  EXPECT_EQ(q.nextInt64(-1), 0x123456789ALL);
}

TEST(OscArgReader, NonFiniteFloatToIntGoesThroughTheChecker) {
  ExactBytes b(Args([](auto& p) { p << NAN << 3.0e9f; }));
  OscArgReader r(b.data(), b.size());
  EXPECT_EQ(r.nextInt(), INT32_MIN);
  EXPECT_EQ(r.nextInt(), INT32_MIN);
}

}  // namespace
}  // namespace orvane
