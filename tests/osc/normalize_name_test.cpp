// Name normalisation: single names (separators, case, non-ASCII, invalid
// bytes) and lists made unique with suffixes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osc/src/normalize/lower_case.h"
#include "osc/src/normalize/normalize_name.h"
#include "osc/src/osc/utf8.h"

namespace orvane::osc_codec::test {
namespace {

// One row of the single-name table. expected holds the exact UTF-8 bytes, so a test fails on a
// wrong encoding as well as on a wrong character; why is printed with a failure.
struct NameCase {
  const char* why;
  std::string name;
  std::string expected;
};

// Some literals are split because a hex escape takes in each hex digit after it: in "\xc3\x9c"
// "ber" the b and e would otherwise join the escape. Keep the split when editing such a row.
TEST(NormalizeName, Table) {
  const NameCase cases[] = {
      {"space and case", "Port A", "port_a"},
      {"colon, space and slash", "Keys: 1/2", "keys__1_2"},
      {"accented capital and braces",
       "\xc3\x9c"
       "ber {X}",
       "\xc3\xbc"
       "ber__x_"},
      {"empty stays empty", "", ""},
      {"all eleven separators", " #*,/:?[]{}", "___________"},
      {"other punctuation stays", "a-b.c(d)~e!\"'", "a-b.c(d)~e!\"'"},
      {"no trimming, no folding of _", "  A__B  ", "__a__b__"},
      {"digits and lower case unchanged", "midi 2 port_9", "midi_2_port_9"},
      {"Latin-1 capitals", "\xc3\x80\xc3\x89\xc3\x8e", "\xc3\xa0\xc3\xa9\xc3\xae"},
      {"dotted capital I maps to two characters", "\xc4\xb0stanbul", "i\xcc\x87stanbul"},
      {"capital sigma is always the medial form", "\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x83"},
      {"Cyrillic", "\xd0\x9c\xd0\x98\xd0\x94\xd0\x98", "\xd0\xbc\xd0\xb8\xd0\xb4\xd0\xb8"},
      {"titlecase digraph", "\xc7\x85", "\xc7\x86"},
      {"Kelvin sign becomes ASCII k", "\xe2\x84\xaa", "k"},
      {"capital sharp s", "\xe1\xba\x9e", "\xc3\x9f"},
      {"four-byte character (Deseret)", "\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},
      {"no lower-case form: CJK stays", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"already lower case stays", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"an invalid byte becomes U+FFFD",
       "A\xff"
       "B",
       "a\xef\xbf\xbd"
       "b"},
      {"a truncated character becomes U+FFFD", "x\xc3", "x\xef\xbf\xbd"},
      {"a bad continuation keeps the next character", "\xc3(", "\xef\xbf\xbd("},
      {"a surrogate's bytes each become U+FFFD", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    const std::string got = normalize_name(c.name);
    EXPECT_EQ(got, c.expected) << c.why;
    // Checked on the output even where the input is not UTF-8, as in the rows whose stray bytes
    // turn into U+FFFD.
    EXPECT_TRUE(utf8_is_valid(got)) << c.why;
  }
}

// names and identifiers run in parallel: identifiers[i] is what names[i] must get, so both need
// the same length.
struct ListCase {
  const char* why;
  std::vector<std::string> names;
  std::vector<std::string> identifiers;
};

// Order decides who gets a suffix. For "A", "a", "a_2" the first takes a and the second a_2; the
// third finds its own form taken and is suffixed in turn to a_2_2.
TEST(NormalizeNames, Table) {
  const ListCase cases[] = {
      {"repeats get _2, _3", {"Port A", "port a", "Port_A"}, {"port_a", "port_a_2", "port_a_3"}},
      {"a suffix skips an identifier taken directly", {"x_2", "x", "x"}, {"x_2", "x", "x_3"}},
      {"a name equal to an earlier suffix gets its own suffix", {"A", "a", "a_2"}, {"a", "a_2", "a_2_2"}},
      {"two empty names", {"", ""}, {"", "_2"}},
      {"no names", {}, {}},
      {"distinct names keep their forms", {"In", "Out", "Thru"}, {"in", "out", "thru"}},
  };
  for (const auto& c : cases) {
    const auto result = normalize_names(c.names);
    // The loop indexes the row's lists by the result's length, so a wrong length has to stop the
    // test here.
    ASSERT_EQ(result.size(), c.names.size()) << c.why;
    for (size_t i = 0; i < result.size(); ++i) {
      EXPECT_EQ(result[i].name, c.names[i]) << c.why;
      EXPECT_EQ(result[i].identifier, c.identifiers[i]) << c.why << " #" << i;
    }
  }
}

TEST(NormalizeNames, ManyRepeatsStayUniqueAndOrdered) {
  const std::vector<std::string> names(500, "Same Name");
  const auto result = normalize_names(names);
  ASSERT_EQ(result.size(), 500u);
  EXPECT_EQ(result[0].identifier, "same_name");
  // The suffix is the position counted from 1: index 1 gets same_name_2 and index 499
  // same_name_500.
  for (size_t i = 1; i < result.size(); ++i) EXPECT_EQ(result[i].identifier, "same_name_" + std::to_string(i + 1));
}

// The look-up finds every generated entry, first to last, and nothing in the
// gaps around them.
TEST(LowerCaseTable, LookupFindsEveryEntry) {
  // Without a lower bound on the size, an empty table would let the loop below pass with nothing
  // checked.
  ASSERT_GT(kLowerCaseTableSize, 1000u);
  for (size_t i = 0; i < kLowerCaseTableSize; ++i) {
    const LowerCaseEntry& e = kLowerCaseTable[i];
    ASSERT_EQ(lower_case_of(e.code), std::string_view(e.lower)) << std::hex << static_cast<uint32_t>(e.code);
    // Entries next to each other leave no gap to probe, and the last entry has no successor to
    // compare with. The probe counts on the codes being in ascending order.
    if (i + 1 < kLowerCaseTableSize && kLowerCaseTable[i + 1].code > e.code + 1) {
      EXPECT_TRUE(lower_case_of(e.code + 1).empty()) << std::hex << static_cast<uint32_t>(e.code + 1);
    }
  }
  // An empty result means there is no entry. These two probe the ends of the code space, U+0000
  // and U+10FFFF.
  EXPECT_TRUE(lower_case_of(0).empty());
  EXPECT_TRUE(lower_case_of(0x10FFFF).empty());
}

}  // namespace
}  // namespace orvane::osc_codec::test
