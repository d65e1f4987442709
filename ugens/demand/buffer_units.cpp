// Dbufrd and Dbufwr: one body, the writer's value input as the difference.
#include <cmath>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/buffer_lookup.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/wrap_clip.h"
#include "ugens/delay/delay_shared.h"
#include "ugens/demand/demand_shared.h"
#include "ugens/demand/stream_units.h"

namespace orvane::demand {

namespace {

inline constexpr float kNoBufferNumber = -1e9f;

// The inputs of the two forms: the writer has its value at 2 and the loop at 3.
template <bool Write>
constexpr uint32_t kLoopInput = Write ? 3u : 2u;

template <bool Write>
void BufferIO_next(Unit* u, int32_t n) {
  auto* unit = static_cast<BufferState*>(u);
  float* out = unit->mOutBuf[0];
  // Pull and reset alike read the loop and the number at the call's position
  // (a reset resets them when they are streams).
  const float loopValue = Demand_Read(unit, kLoopInput<Write>, n);
  const float number = Demand_Read(unit, 0, n);
  if (std::isnan(number)) {
    out[0] = kEnd;
    return;
  }
  const float b = number > 0.f ? number : 0.f;
  if (!(b == unit->mCachedNumber)) {
    unit->mBuffer = Unit_FindBuffer(unit, b);
    unit->mCachedNumber = b;
  }
  delay::BufferView view;
  // No data, or data without a frame: done, and a zero for this call (the
  // buffer may be filled later).
  if (!delay::Buffer_View(unit->mBuffer, &view)) {
    unit->mDone = 1;
    UnitInterface_Get()->zeroUnitOutputs(unit, 1);
    return;
  }
  if (n == 0) {
    Demand_ResetInput(unit, 1);
    if constexpr (Write) Demand_ResetInput(unit, 2);
    return;
  }
  const int32_t loop = truncToInt32(loopValue);
  const float phase = Demand_Read(unit, 1, n);
  if (std::isnan(phase)) {
    out[0] = kEnd;
    return;
  }
  const double hi = loop == 0 ? static_cast<double>(view.frames - 1) : static_cast<double>(view.frames);
  // A tiny negative phase wraps to exactly `frames`; whatever the fold
  // leaves is clamped into the buffer.
  int64_t frame = truncToInt64(Math_WrapOrDone(unit, phase, hi, loop));
  if (frame < 0) frame = 0;
  if (frame > view.frames - 1) frame = view.frames - 1;
  float* sample = view.data + frame * view.channels;
  if constexpr (Write) {
    const float value = Demand_Read(unit, 2, n);
    if (std::isnan(value)) {
      out[0] = kEnd;
      return;
    }
    *sample = value;
    out[0] = value;
  } else {
    out[0] = *sample;
  }
}

template <bool Write>
void BufferIO_Ctor(Unit* u) {
  auto* unit = static_cast<BufferState*>(u);
  unit->mCachedNumber = kNoBufferNumber;
  unit->mBuffer = nullptr;
  unit->mCalcFunc = BufferIO_next<Write>;
  BufferIO_next<Write>(unit, 0);
  unit->mOutBuf[0][0] = 0.f;
}

}  // namespace

void Dbufrd_Ctor(Unit* unit) { BufferIO_Ctor<false>(unit); }
void Dbufwr_Ctor(Unit* unit) { BufferIO_Ctor<true>(unit); }

}  // namespace orvane::demand
