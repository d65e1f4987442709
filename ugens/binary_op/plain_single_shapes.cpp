// Plain calculation functions of one sample (shape 1) and of demand rate
// (shape d), for every operator.
#include "ugens/binary_op/plain_shapes.h"

namespace orvane {

#define ORVANE_SINGLE(code, name, lane, demand, heldB, heldA, flags, vec, forms) \
  ORVANE_BINARY_PLAIN(code, kOne)                                                \
  ORVANE_BINARY_PLAIN(code, kDemand)
ORVANE_BINARY_OPERATORS(ORVANE_SINGLE)

}  // namespace orvane
