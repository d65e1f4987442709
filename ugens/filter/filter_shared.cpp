#include "ugens/filter/filter_shared.h"

namespace orvane::filter {

PluginInterface* ft = nullptr;

}  // namespace orvane::filter
