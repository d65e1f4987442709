// InPlace, the place of a packet among the IN records by which the writers
// that hold cut bundles tell whether a flush came after them: later
// bring-ups come after every place of earlier ones, and within one the
// sequence numbers are in the ring's order across their wrap.
#include "engine/runtime/in_record_place.h"

#include <gtest/gtest.h>

#include <compare>
#include <cstdint>

namespace orvane {
namespace {

TEST(InPlace, PlacesAreInTheOrderOfTheirBringUpsAndThenOfTheRingsNumbers) {
  const struct {
    InPlace a;
    InPlace b;
    std::strong_ordering order;
  } cases[] = {
      {{1, 5}, {1, 5}, std::strong_ordering::equal},
      {{1, 5}, {1, 6}, std::strong_ordering::less},
      {{1, 6}, {1, 5}, std::strong_ordering::greater},
      // The ring's numbers wrap: just after the wrap is after just before.
      {{1, UINT32_MAX}, {1, 0}, std::strong_ordering::less},
      {{1, 3}, {1, UINT32_MAX - 3}, std::strong_ordering::greater},
      // A later bring-up comes after whatever an earlier one numbered.
      {{1, 0}, {2, UINT32_MAX}, std::strong_ordering::less},
      {{2, 0}, {1, 10}, std::strong_ordering::greater},
      {{2, 10}, {1, 0}, std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "{" << c.a.bringUp << ", " << c.a.sequence << "} vs {" << c.b.bringUp << ", "
                                    << c.b.sequence << "}");
    EXPECT_EQ(c.a <=> c.b, c.order);
    EXPECT_EQ(c.a == c.b, c.order == std::strong_ordering::equal);
  }
}

}  // namespace
}  // namespace orvane
