// What each reader takes a packet's first bytes as: the codec, the route
// table and the look-ahead want "#bundle" and its zero byte; the intake and
// router want the 7 characters and room for a time tag; the World, for an
// element inside a bundle, the 7 characters in at least 8 bytes.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "osc/src/osc/wire_predicates.h"

namespace orvane::osc_codec {
namespace {

TEST(WirePredicates, BundleTestsTakeEachShapeAsTheirReadersDo) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string bytes;
    bool tag;      // begins_with_bundle_tag
    bool timed;    // begins_with_bundle_name(..., 16)
    bool element;  // begins_with_bundle_name(..., 8)
  };
  const Case cases[] = {
      {"a bundle with its time tag", "#bundle\0\1\1\1\1\1\1\1\1"s, true, true, true},
      {"the tag alone", "#bundle\0"s, true, false, true},
      {"seven characters only", "#bundle"s, false, false, false},
      {"another eighth byte, with a time tag", "#bundleX\1\1\1\1\1\1\1\1"s, false, true, true},
      {"another eighth byte, short", "#bundleX"s, false, false, true},
      {"a message", "/status\0,\0\0\0"s, false, false, false},
      {"empty", ""s, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(begins_with_bundle_tag(c.bytes.data(), c.bytes.size()), c.tag) << c.what;
    EXPECT_EQ(begins_with_bundle_name(c.bytes.data(), c.bytes.size(), kBundleHeaderBytes), c.timed) << c.what;
    EXPECT_EQ(begins_with_bundle_name(c.bytes.data(), c.bytes.size(), 8), c.element) << c.what;
  }
  EXPECT_FALSE(begins_with_bundle_tag(nullptr, 16));
  EXPECT_FALSE(begins_with_bundle_name(nullptr, 16, 8));
}

TEST(WirePredicates, AddressLengthStopsAtTheFirstZeroWithinTheLength) {
  using namespace std::string_literals;
  const std::string message = "/s_new\0\0,\0\0\0"s;
  EXPECT_EQ(address_length(message.data(), message.size()), 6);
  EXPECT_EQ(address_length(message.data(), 6), -1);  // the zero lies past the length
  EXPECT_EQ(address_length(nullptr, 8), -1);
  EXPECT_EQ(kLargestPacket % 4, 0u);
  EXPECT_LE(kLargestPacket, static_cast<uint32_t>(INT32_MAX));
}

}  // namespace
}  // namespace orvane::osc_codec
