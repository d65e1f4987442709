// Plain calculation functions of the audio-rate shapes without a ramp: both
// inputs audio (aa), one input a scalar (ai, ia), and the first operand
// filled in (firstOperand's ka and ia).
#include "ugens/binary_op/plain_shapes.h"

namespace orvane {

#define ORVANE_AUDIO_SEVEN(code) \
  ORVANE_BINARY_PLAIN(code, kAA) \
  ORVANE_BINARY_PLAIN(code, kAI) \
  ORVANE_BINARY_PLAIN(code, kIA)
#define ORVANE_AUDIO_None(code) ORVANE_AUDIO_SEVEN(code)
#define ORVANE_AUDIO_Both(code) ORVANE_AUDIO_SEVEN(code)
#define ORVANE_AUDIO_OneSize(code) ORVANE_AUDIO_SEVEN(code)
#define ORVANE_AUDIO_NoRamp(code) ORVANE_AUDIO_SEVEN(code)
#define ORVANE_AUDIO_Copy(code)  \
  ORVANE_BINARY_PLAIN(code, kAA) \
  ORVANE_BINARY_PLAIN(code, kFill)
#define ORVANE_AUDIO(code, name, lane, demand, heldB, heldA, flags, vec, forms) ORVANE_AUDIO_##forms(code)
ORVANE_BINARY_OPERATORS(ORVANE_AUDIO)

}  // namespace orvane
