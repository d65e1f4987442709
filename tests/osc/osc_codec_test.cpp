// The network services' OSC codec: exact bytes of the encoder, a round-trip
// property over random argument trees, every decode failure, the nesting
// limits and bundles.
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/wire_builder.h"
#include "osc/src/osc/osc_decoder.h"
#include "osc/src/osc/osc_encoder.h"
#include "osc/src/osc/utf8.h"

namespace orvane::osc_codec::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The bytes of a string literal without its terminating NUL.
template <size_t N>
Bytes R(const char (&s)[N]) {
  // N counts the literal's terminating NUL, hence the - 1. Copying by length keeps the NULs inside
  // the literal, where a copy that treats it as a C string would stop at the first one.
  return Bytes(s, s + N - 1);
}

Bytes blobOf(std::initializer_list<uint8_t> b) { return Bytes(b); }

// --- Encoding ------------------------------------------------------------------

struct EncodeCase {
  const char* name;
  std::string address;
  std::vector<OscArg> args;
  // The whole message, padding included. The vectors are compared as a whole, so a missing or
  // extra NUL at the end fails too.
  Bytes expected;
};

// Lengths follow from the padding rules. The text "abcd" needs a NUL and so grows to 8 bytes,
// while a 4-byte blob has no NUL and stays at 4. The tags ",[if]" are 5 characters, padded to 8
// before the data begins.
TEST(OscEncode, ExactBytesTable) {
  const EncodeCase cases[] = {
      {"no arguments: address and comma, 8 bytes", "/a", {}, R("/a\0\0,\0\0\0")},
      {"a 4-byte address gets 4 NULs", "/abc", {}, R("/abc\0\0\0\0,\0\0\0")},
      {"a 4-byte string takes 8 bytes", "/a", {OscArg::string("abcd")}, R("/a\0\0,s\0\0abcd\0\0\0\0")},
      {"a 3-byte symbol takes 4 bytes", "/a", {OscArg::symbol("xyz")}, R("/a\0\0,S\0\0xyz\0")},
      {"a 4-byte blob takes 8 bytes, no padding",
       "/a",
       {OscArg::blob(blobOf({1, 2, 3, 4}))},
       R("/a\0\0,b\0\0\0\0\0\x04\x01\x02\x03\x04")},
      {"an empty blob is only its size word", "/a", {OscArg::blob({})}, R("/a\0\0,b\0\0\0\0\0\0")},
      {"a 1-byte blob is padded with 3 NULs", "/a", {OscArg::blob(blobOf({9}))}, R("/a\0\0,b\0\0\0\0\0\x01\x09\0\0\0")},
      {"an array adds its brackets to the tags and only its elements' data",
       "/a",
       {OscArg::array({OscArg::int32(1), OscArg::float32(1.0f)})},
       R("/a\0\0,[if]\0\0\0\0\0\0\x01\x3f\x80\0\0")},
      {"4-byte kinds big-endian",
       "/a",
       {OscArg::int32(-2), OscArg::character('A'), OscArg::rgba(0x11223344), OscArg::midi(0x00904060)},
       R("/a\0\0,icrm\0\0\0\xff\xff\xff\xfe\0\0\0\x41\x11\x22\x33\x44\0\x90\x40\x60")},
      {"8-byte kinds big-endian",
       "/a",
       {OscArg::int64(0x0102030405060708), OscArg::float64(1.0), OscArg::timeTag(0x8000000000000001)},
       R("/a\0\0,hdt\0\0\0\0\x01\x02\x03\x04\x05\x06\x07\x08\x3f\xf0\0\0\0\0\0\0\x80\0\0\0\0\0\0\x01")},
      {"booleans, nil and infinitum: tags only",
       "/a",
       {OscArg::boolean(true), OscArg::boolean(false), OscArg::nil(), OscArg::infinitum()},
       R("/a\0\0,TFNI\0\0\0")},
      {"the address is copied as given", "x", {}, R("x\0\0\0,\0\0\0")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(osc_encode_message(c.address, c.args), c.expected) << c.name;
  }
}

// --- Round trip over random argument trees ----------------------------------------

class RandomArgs {
 public:
  // A fixed seed repeats the same draws on each run with the same standard library, so the
  // iteration number in a failure message is enough to find the case again.
  explicit RandomArgs(uint64_t seed) : mRng(seed) {}

  // Gives 0 to n - 1. n must be at least 1, as n - 1 would wrap round to the largest uint64_t for
  // 0.
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(mRng); }
  uint64_t bits() { return mRng(); }

  // Valid UTF-8 without NUL, over the whole code space, short.
  std::string text() {
    std::string s;
    // 0 to 8 characters, so the empty text is drawn too.
    const uint64_t n = below(9);
    for (uint64_t i = 0; i < n; ++i) {
      char32_t c;
      // Each case stands for one UTF-8 length, 1 to 4 bytes, so long forms come up as often as
      // ASCII. The first starts at 1 because a NUL would end an OSC string early; the third stops
      // at U+D7FF, just before the surrogates, which are not valid UTF-8.
      switch (below(4)) {
        case 0: c = static_cast<char32_t>(1 + below(0x7f)); break;
        case 1: c = static_cast<char32_t>(0x80 + below(0x800 - 0x80)); break;
        case 2: c = static_cast<char32_t>(0x800 + below(0xD800 - 0x800)); break;
        default: c = static_cast<char32_t>(0x10000 + below(0x110000 - 0x10000)); break;
      }
      utf8_append(s, c);
    }
    return s;
  }

  // One value; arrays nest until maxDepth. Floats carry random bit patterns,
  // so NaN payloads, signed zeros and subnormals are all covered.
  OscArg arg(uint32_t depth, uint32_t maxDepth) {
    // Leaving out the top value at maxDepth is what ends the recursion. This counts on OscKind
    // being numbered from 0 to 14 with Array last; a kind added after Array would need both
    // numbers changed.
    const uint64_t kinds = depth < maxDepth ? 15 : 14;
    switch (static_cast<OscKind>(below(kinds))) {
      case OscKind::Int32: return OscArg::int32(static_cast<int32_t>(bits()));
      // The bits are reinterpreted, not converted, so NaNs turn up. A NaN is unequal to itself, so
      // the round-trip test can only pass if OscArg equality does not compare floats with a plain
      // ==.
      case OscKind::Float32: return OscArg::float32(std::bit_cast<float>(static_cast<uint32_t>(bits())));
      case OscKind::Int64: return OscArg::int64(static_cast<int64_t>(bits()));
      case OscKind::Float64: return OscArg::float64(std::bit_cast<double>(bits()));
      case OscKind::TimeTag: return OscArg::timeTag(bits());
      case OscKind::Char: return OscArg::character(static_cast<uint32_t>(bits()));
      case OscKind::Rgba: return OscArg::rgba(static_cast<uint32_t>(bits()));
      case OscKind::Midi: return OscArg::midi(static_cast<uint32_t>(bits()));
      case OscKind::Bool: return OscArg::boolean(below(2) == 1);
      case OscKind::Nil: return OscArg::nil();
      case OscKind::Infinitum: return OscArg::infinitum();
      case OscKind::String: return OscArg::string(text());
      case OscKind::Symbol: return OscArg::symbol(text());
      case OscKind::Blob: {
        // 0 to 10 bytes, which covers the empty blob and each padding length from 0 to 3.
        Bytes b(below(11));
        for (auto& x : b) x = static_cast<uint8_t>(bits());
        return OscArg::blob(b);
      }
      case OscKind::Array: {
        // 0 to 3 elements, 1.5 on average, and about one in 15 of them is an array again. Trees
        // therefore stay small even when maxDepth is large.
        std::vector<OscArg> elements(below(4));
        for (auto& e : elements) e = arg(depth + 1, maxDepth);
        return OscArg::array(std::move(elements));
      }
    }
    // Reached only for a value that matches no case; it gives the function a result on that path.
    return OscArg::nil();
  }

  std::vector<OscArg> args(uint32_t maxDepth) {
    // 0 to 6 arguments. They start at depth 0, so at most maxDepth arrays lie inside one another,
    // which lets a caller pass the decoder's own limit.
    std::vector<OscArg> a(below(7));
    for (auto& x : a) x = arg(0, maxDepth);
    return a;
  }

 private:
  // Each draw advances this one generator, so adding, removing or reordering a draw changes all
  // the data that follows it.
  std::mt19937_64 mRng;
};

// Wraps bytes into `levels` bundles, each with a random time tag.
Bytes wrapInBundles(const Bytes& inner, int levels, RandomArgs& r, std::vector<uint64_t>& tags) {
  // With levels of 0 the bytes come back as they are. Tags are pushed from the innermost bundle
  // outwards, so the last one belongs to the outermost bundle, and readers have to walk the list
  // backwards.
  Bytes b = inner;
  for (int i = 0; i < levels; ++i) {
    tags.push_back(r.bits());
    // element() copies the old bytes behind the new header before the assignment replaces b.
    b = bundle_header(tags.back()).element(b).bytes();
  }
  return b;
}

TEST(OscRoundTrip, RandomTreesSurviveEncodeAndDecode) {
  RandomArgs r(0x05C0DEC0DEULL);
  for (int iteration = 0; iteration < 3000; ++iteration) {
    const std::string address = std::string("/").append(r.text());
    // Every tenth tree may nest as deep as the decoder allows; the others stop at 4 levels.
    const std::vector<OscArg> args = r.args(iteration % 10 == 0 ? kMaxOscNesting : 4);
    const Bytes encoded = osc_encode_message(address, args);
    // Address, tags and each argument's data are all padded to 4 bytes, so their sum has to be a
    // multiple of 4 as well.
    ASSERT_EQ(encoded.size() % 4, 0u) << "iteration " << iteration;

    const auto message = osc_decode_message(encoded);
    ASSERT_TRUE(message) << "iteration " << iteration;
    EXPECT_EQ(message->address, address);
    ASSERT_EQ(message->args, args) << "iteration " << iteration;
    // The wire form is canonical: the decoded value encodes to the same bytes.
    EXPECT_EQ(osc_encode_message(message->address, message->args), encoded);

    // The same message inside bundles comes out unchanged under them.
    std::vector<uint64_t> tags;
    // 0 to 3 bundles; with 0 the packet decoder is given the bare message.
    const int levels = static_cast<int>(r.below(4));
    const auto packet = osc_decode_packet(wrapInBundles(encoded, levels, r, tags), 0);
    ASSERT_TRUE(packet);
    // p points into packet and moves one bundle inwards per step, so packet has to outlive the
    // loop.
    const DecodedOscPacket* p = &*packet;
    // Counts down because the outermost bundle holds the last tag: with 3 levels the order is
    // tags[2], tags[1], tags[0].
    for (int level = levels - 1; level >= 0; --level) {
      ASSERT_TRUE(p->isBundle);
      EXPECT_EQ(p->timeTag, tags[static_cast<size_t>(level)]);
      ASSERT_EQ(p->elements.size(), 1u);
      p = &p->elements[0];
    }
    ASSERT_FALSE(p->isBundle);
    EXPECT_EQ(p->message, *message);
  }
}

// The last byte of an encoded message always belongs to something the decoder
// needs (the type-tag padding or the last argument with data), so no shorter
// prefix may decode: a truncated datagram must never pass as a message.
TEST(OscRoundTrip, EveryProperPrefixFails) {
  RandomArgs r(77);
  for (int iteration = 0; iteration < 300; ++iteration) {
    const Bytes encoded = osc_encode_message(std::string("/").append(r.text()), r.args(4));
    // Starts with the empty prefix and ends one byte short. For "/a" without arguments, 8 bytes in
    // all, the 7-byte prefix lacks only the last NUL of the tag padding and still has to fail.
    for (size_t n = 0; n < encoded.size(); ++n) {
      ASSERT_FALSE(osc_decode_message(Bytes(encoded.begin(), encoded.begin() + static_cast<ptrdiff_t>(n))))
          << "iteration " << iteration << " prefix " << n << " of " << encoded.size();
    }
  }
}

// Corrupted messages and bundles never crash or hang; whatever still decodes
// is a fixed point of encode-then-decode.
TEST(OscRoundTrip, CorruptedBytesDecodeToAFixedPointOrNothing) {
  RandomArgs r(4242);
  // Counts the messages that reach the comparison, so the test cannot pass merely because every
  // corrupted input was refused.
  int decoded = 0;
  for (int iteration = 0; iteration < 5000; ++iteration) {
    Bytes b = osc_encode_message(std::string("/").append(r.text()), r.args(3));
    // About a third of the inputs are wrapped in one or two bundles, so that headers and size
    // words get damaged too.
    if (r.below(3) == 0) {
      std::vector<uint64_t> tags;
      b = wrapInBundles(b, 1 + static_cast<int>(r.below(2)), r, tags);
    }
    const uint64_t flips = 1 + r.below(4);
    // The XOR value is 1 to 255, never 0, so each flip changes its byte, though a second flip of
    // the same byte can undo the first. An encoded message has at least 8 bytes, so below() gets a
    // valid range.
    for (uint64_t i = 0; i < flips; ++i) b[r.below(b.size())] ^= static_cast<uint8_t>(1 + r.below(255));
    const auto packet = osc_decode_packet(b, 0);
    // For a bundle it is enough that decoding returned; the comparison below is for plain
    // messages.
    if (!packet || packet->isBundle) continue;
    ++decoded;
    const Bytes again = osc_encode_message(packet->message.address, packet->message.args);
    const auto second = osc_decode_message(again);
    ASSERT_TRUE(second);
    // Values are compared, not bytes: the damaged input may hold odd padding or ignored trailing
    // data that encoding does not reproduce.
    EXPECT_EQ(*second, packet->message);
  }
  EXPECT_GT(decoded, 0);
}

// --- Decode failures -----------------------------------------------------------------

struct FailCase {
  const char* name;
  // Shared by the message and the bundle tables; the bytes must fail as a whole.
  Bytes bytes;
};

// Texts that contain a NUL are passed to raw() as a string_view with a length: "abcd\0" with 5
// keeps its NUL and so lacks only 3 of the 8 bytes a padded "abcd" needs.
TEST(OscDecode, MalformedMessagesGiveNothing) {
  const FailCase cases[] = {
      {"empty input", {}},
      {"no type-tag text", Wire().str("/a").bytes()},
      {"address without a NUL", Wire().raw("/abc").bytes()},
      {"address not beginning with /", Wire().str("a").str(",").bytes()},
      {"empty address", Wire().str("").str(",").bytes()},
      {"invalid UTF-8 in the address", Wire().str("/\xff").str(",").bytes()},
      {"overlong form in the address", Wire().str("/\xc0\xaf").str(",").bytes()},
      {"surrogate in the address", Wire().str("/\xed\xa0\x80").str(",").bytes()},
      {"code point above U+10FFFF", Wire().str("/\xf4\x90\x80\x80").str(",").bytes()},
      {"truncated multi-byte character", Wire().str("/\xe2\x82").str(",").bytes()},
      {"type-tag text not beginning with a comma", Wire().str("/a").str("i").be32(1).bytes()},
      {"empty type-tag text", Wire().str("/a").str("").bytes()},
      {"address padding cut short", R("/abc\0")},
      {"type-tag padding cut short", R("/a\0\0,i\0")},
      {"invalid UTF-8 in the type tags", Wire().str("/a").str(",\xff").bytes()},
      {"a valid multi-byte character as a type tag", Wire().str("/a").str(",\xc3\xa9").bytes()},
      {"unknown type tag", Wire().str("/a").str(",x").bytes()},
      {"unmatched ]", Wire().str("/a").str(",]").bytes()},
      {"] after a closed array", Wire().str("/a").str(",[]]").bytes()},
      {"array left open", Wire().str("/a").str(",[i").be32(1).bytes()},
      {"int with 3 data bytes", Wire().str("/a").str(",i").raw("abc").bytes()},
      {"second int missing", Wire().str("/a").str(",ii").be32(1).bytes()},
      {"double with 7 data bytes", Wire().str("/a").str(",d").raw("abcdefg").bytes()},
      {"time tag with 4 data bytes", Wire().str("/a").str(",t").be32(1).bytes()},
      {"array element without data", Wire().str("/a").str(",[f]").bytes()},
      {"string without a NUL", Wire().str("/a").str(",s").raw("abcd").bytes()},
      {"string padding cut short", Wire().str("/a").str(",s").raw(std::string_view("abcd\0", 5)).bytes()},
      {"invalid UTF-8 in a string", Wire().str("/a").str(",s").str("\x80").bytes()},
      {"invalid UTF-8 in a symbol", Wire().str("/a").str(",S").str("a\xfe").bytes()},
      {"blob without a size word", Wire().str("/a").str(",b").raw("ab").bytes()},
      {"blob size with the top bit set", Wire().str("/a").str(",b").be32(0x80000004).raw("abcd").bytes()},
      {"blob size -1", Wire().str("/a").str(",b").be32(0xffffffff).bytes()},
      {"blob larger than the data", Wire().str("/a").str(",b").be32(5).raw("abcd").bytes()},
      {"blob padding missing", Wire().str("/a").str(",b").be32(5).raw("abcde").bytes()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(osc_decode_message(c.bytes)) << c.name;
    // No row begins with the bundle tag, so the packet decoder has to treat each as a message and
    // fail likewise.
    EXPECT_FALSE(osc_decode_packet(c.bytes, 0)) << c.name;
  }
}

TEST(OscDecode, ABundleIsNotAMessage) {
  const Bytes bundle = bundle_header(1).element(Wire().str("/a").str(",").bytes()).bytes();
  // A message's address must begin with /, so the # of the bundle tag is refused here, while the
  // packet decoder accepts the same bytes.
  EXPECT_FALSE(osc_decode_message(bundle));
  EXPECT_TRUE(osc_decode_packet(bundle, 0));
}

TEST(OscDecode, EdgesThatDecode) {
  // "," alone is a message with no arguments.
  auto m = osc_decode_message(Wire().str("/a").str(",").bytes());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->address, "/a");
  EXPECT_TRUE(m->args.empty());

  // Data after the last argument is ignored.
  m = osc_decode_message(Wire().str("/a").str(",i").be32(7).raw("trailing").bytes());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->args.size(), 1u);
  // The tags alone decide how much is read: one i takes 4 bytes, and the 8 bytes of "trailing" are
  // left over.
  EXPECT_EQ(m->args[0].asInt32(), 7);

  // Padding bytes are not checked.
  m = osc_decode_message(R("/a\0x,s\0yab\0z"));
  ASSERT_TRUE(m);
  // The padding held x, y and z instead of NULs. Padding must be present, as the cut-short rows
  // above show, but its content is free.
  EXPECT_EQ(m->args, std::vector<OscArg>{OscArg::string("ab")});

  // Empty arrays, and a blob that exactly fills the data.
  m = osc_decode_message(Wire().str("/a").str(",[][[]]b").be32(3).raw(std::string_view("xyz\0", 4)).bytes());
  // Empty arrays take no data, so the blob's size word comes straight after the tags. The 3 bytes
  // and one NUL of padding then end the input exactly.
  ASSERT_TRUE(m);
  const uint8_t xyz[] = {'x', 'y', 'z'};
  EXPECT_EQ(m->args, (std::vector<OscArg>{OscArg::array({}), OscArg::array({OscArg::array({})}), OscArg::blob(xyz)}));
}

TEST(OscDecode, BundleTagWithoutItsNulIsAFailedMessage) {
  const Bytes message = Wire().str("/a").str(",").bytes();
  // With x as its eighth byte this is no bundle tag, so the input is read as a message, whose
  // address would have to begin with /. The 7-byte input below has no room for the NUL at all.
  EXPECT_FALSE(osc_decode_packet(Wire().raw("#bundlex").be64(1).element(message).bytes(), 0));
  EXPECT_FALSE(osc_decode_packet(Wire().raw("#bundle").bytes(), 0));
}

// --- Nesting limits -------------------------------------------------------------------

Bytes nestedArrays(uint32_t levels) {
  // Two levels give ",[[i]]". Only the tags grow with the depth; the data stays a single int32.
  std::string tags = ",";
  tags.append(levels, '[');
  tags += 'i';
  tags.append(levels, ']');
  return Wire().str("/a").str(tags).be32(42).bytes();
}

TEST(OscDecode, ArraysNest64DeepAnd65Fail) {
  const auto ok = osc_decode_message(nestedArrays(kMaxOscNesting));
  ASSERT_TRUE(ok);
  // Steps one array inwards per pass. The kind and size are asserted before element 0 is taken, so
  // a wrong tree stops the test instead of being read out of range.
  const OscArg* a = &ok->args.at(0);
  for (uint32_t i = 0; i < kMaxOscNesting; ++i) {
    ASSERT_EQ(a->kind(), OscKind::Array) << "level " << i;
    ASSERT_EQ(a->asElements().size(), 1u);
    a = &a->asElements()[0];
  }
  EXPECT_EQ(a->asInt32(), 42);
  EXPECT_FALSE(osc_decode_message(nestedArrays(kMaxOscNesting + 1)));
  // A depth far past the limit, which a decoder that checked only after descending would follow
  // 10000 levels down.
  EXPECT_FALSE(osc_decode_message(nestedArrays(10000)));
}

Bytes nestedBundles(uint32_t levels) {
  Bytes b = Wire().str("/deep").str(",i").be32(5).bytes();
  // Each pass adds 20 bytes: a 16-byte header and a 4-byte size word. The time tag is the loop
  // index, so the outermost bundle carries levels - 1 and the innermost 0.
  for (uint32_t i = 0; i < levels; ++i) b = bundle_header(i).element(b).bytes();
  return b;
}

TEST(OscDecode, BundlesNest64DeepAnd65Fail) {
  const auto ok = osc_decode_packet(nestedBundles(kMaxOscNesting), 0);
  ASSERT_TRUE(ok);
  const DecodedOscPacket* p = &*ok;
  for (uint32_t i = 0; i < kMaxOscNesting; ++i) {
    ASSERT_TRUE(p->isBundle);
    // Going inwards the tags run from 63 down to 0, which shows that each step reached the next
    // bundle and not the same one again.
    EXPECT_EQ(p->timeTag, kMaxOscNesting - 1 - i);
    ASSERT_EQ(p->elements.size(), 1u);
    p = &p->elements[0];
  }
  EXPECT_EQ(p->message.address, "/deep");
  EXPECT_FALSE(osc_decode_packet(nestedBundles(kMaxOscNesting + 1), 0));
  // The depth a caller passes counts: one bundle at depth 63 is the limit.
  EXPECT_TRUE(osc_decode_packet(nestedBundles(1), kMaxOscNesting - 1));
  // The argument counts the bundles already around the input, so at the limit even a single
  // further bundle is refused.
  EXPECT_FALSE(osc_decode_packet(nestedBundles(1), kMaxOscNesting));
}

// --- Bundles ----------------------------------------------------------------------

Bytes msg(const char* address, int32_t v) {
  // Makes 12 bytes for a two-character address: 4 for the address, 4 for the tags and 4 for the
  // value. The size words in the malformed bundles below rely on this.
  return Wire().str(address).str(",i").be32(static_cast<uint32_t>(v)).bytes();
}

TEST(OscDecode, NestedBundleKeepsStructureAndOrder) {
  const Bytes inner = bundle_header(0x0000000100000002).element(msg("/b", 2)).bytes();
  const Bytes outer = bundle_header(0xE000000000000001)  // top bit set: read as unsigned
                          .element(msg("/a", 1))
                          .element(inner)
                          .element(msg("/c", 3))
                          .bytes();
  const auto p = osc_decode_packet(outer, 0);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->isBundle);
  // The unsigned literal matters: read as signed, a tag with its top bit set would be negative.
  EXPECT_EQ(p->timeTag, 0xE000000000000001u);
  ASSERT_EQ(p->elements.size(), 3u);
  EXPECT_EQ(p->elements[0].message.address, "/a");
  // Asserted because the lines below index into this element's own list, which a message would
  // leave empty.
  ASSERT_TRUE(p->elements[1].isBundle);
  EXPECT_EQ(p->elements[1].timeTag, 0x0000000100000002u);
  ASSERT_EQ(p->elements[1].elements.size(), 1u);
  EXPECT_EQ(p->elements[1].elements[0].message.address, "/b");
  EXPECT_EQ(p->elements[1].elements[0].message.args.at(0).asInt32(), 2);
  EXPECT_EQ(p->elements[2].message.address, "/c");

  // Exactly 16 bytes: a bundle with no elements.
  const auto empty = osc_decode_packet(bundle_header(9).bytes(), 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->isBundle);
  EXPECT_TRUE(empty->elements.empty());
}

TEST(OscDecode, ElementSizesNeedNotBeMultiplesOfFour) {
  // A 9-byte element (a message and one trailing byte) shifts the next
  // element's size word off the 4-byte grid.
  Bytes first = msg("/a", 1);
  // Makes the element 13 bytes. After the 16-byte header and the 4-byte size word it ends at
  // offset 33, where the next size word starts. The extra byte is ignored as data after the last
  // argument.
  first.push_back(0xAA);
  const auto p = osc_decode_packet(bundle_header(0).element(first).element(msg("/b", 2)).bytes(), 0);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->elements.size(), 2u);
  EXPECT_EQ(p->elements[0].message.address, "/a");
  EXPECT_EQ(p->elements[1].message.address, "/b");
}

TEST(OscDecode, MalformedBundlesFail) {
  std::vector<FailCase> cases;
  const Bytes header = bundle_header(1).bytes();
  // Each cut keeps the whole 8-byte tag, so the input counts as a bundle, but its time tag is 0 to
  // 7 bytes long instead of 8.
  for (size_t n = 8; n < 16; ++n) {
    cases.push_back({"bundle of 8 to 15 bytes", Bytes(header.begin(), header.begin() + static_cast<ptrdiff_t>(n))});
  }
  cases.push_back({"element of size 0", bundle_header(1).be32(0).bytes()});
  for (size_t left = 1; left <= 3; ++left) {
    Bytes b = bundle_header(1).element(msg("/a", 1)).bytes();
    // Up to 3 bytes are too few for a size word. A fourth zero would make this the size 0 case
    // above.
    b.insert(b.end(), left, 0);
    cases.push_back({"1 to 3 bytes after the last element", b});
  }
  // 0xfffffff8 is -8 as a signed number and far past the end as an unsigned one; either reading
  // has to fail.
  cases.push_back({"negative element size", bundle_header(1).be32(0xfffffff8).append(msg("/a", 1)).bytes()});
  // The message is 12 bytes, so 13 is one too many.
  cases.push_back({"element size past the end", bundle_header(1).be32(13).append(msg("/a", 1)).bytes()});
  // 8 bytes cover the address and the tags ",i" but leave out the value the tag calls for.
  cases.push_back({"element size cuts a message short", bundle_header(1).be32(8).append(msg("/a", 1)).bytes()});
  // The first element is well formed, yet nothing of it is returned: a bundle decodes completely
  // or not at all.
  cases.push_back({"a malformed element fails the bundle",
                   bundle_header(1).element(msg("/a", 1)).element(Wire().str("/b").str(",x").bytes()).bytes()});
  cases.push_back({"a malformed nested bundle fails the outer one",
                   bundle_header(1).element(bundle_header(2).be32(0).bytes()).bytes()});
  // Several rows share a name, so the byte count tells which one failed.
  for (const auto& c : cases) EXPECT_FALSE(osc_decode_packet(c.bytes, 0)) << c.name << " (" << c.bytes.size() << ")";
}

}  // namespace
}  // namespace orvane::osc_codec::test
