/*
 * Passes the bytes, viewed as unsigned, to the OSC decoder's strict check; null gives false.
 */
#include "clock/exact_message.h"

#include <span>

#include "osc/src/osc/osc_decoder.h"

namespace orvane {

bool isExactOscMessage(const char* data, uint32_t size) {
  return data != nullptr && osc_codec::osc_is_exact_message(std::span(reinterpret_cast<const uint8_t*>(data), size));
}

}  // namespace orvane
