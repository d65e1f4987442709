#include "ugens/filter/filter_shared.h"

namespace orvane::filter {}  // namespace orvane::filter
