// Plain calculation functions with a control-rate operand, held or ramped
// (ak, ka), for every operator but the first operand.
#include "ugens/binary_op/plain_shapes.h"

namespace orvane {

#define ORVANE_RAMPED_SEVEN(code) \
  ORVANE_BINARY_PLAIN(code, kAK)  \
  ORVANE_BINARY_PLAIN(code, kKA)
#define ORVANE_RAMPED_None(code) ORVANE_RAMPED_SEVEN(code)
#define ORVANE_RAMPED_Both(code) ORVANE_RAMPED_SEVEN(code)
#define ORVANE_RAMPED_OneSize(code) ORVANE_RAMPED_SEVEN(code)
#define ORVANE_RAMPED_NoRamp(code) ORVANE_RAMPED_SEVEN(code)
#define ORVANE_RAMPED_Copy(code)
#define ORVANE_RAMPED(code, name, lane, demand, heldB, heldA, flags, vec, forms) ORVANE_RAMPED_##forms(code)
ORVANE_BINARY_OPERATORS(ORVANE_RAMPED)

}  // namespace orvane
