// The buffer generator "env": a breakpoint envelope rendered into a
// one-channel buffer, in place (no memory is taken on the audio thread, where
// "b_gen" runs).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/float_to_int.h"
#include "server/perform_osc.h"
#include "server/world.h"
#include "ugens/lf/env_shapes.h"
#include "ugens/lf/env_units.h"

namespace orvane::lf {

namespace {

// Frames [0, m) of a segment from L to E, each computed in double and
// stored as float.
void RenderSegment(float* out, int32_t m, int32_t shape, double L, double E, double curvature) {
  EnvSegment s{};
  double level = L;
  if (shape == kEnvShapeLinear || (shape == 5 && std::fabs(curvature) < 0.001)) {
    const double step = (E - L) / m;
    for (int32_t i = 0; i < m; ++i) out[i] = static_cast<float>(L + i * step);
    return;
  }
  const EnvShapeRow& row = EnvShape_Row(shape);
  row.setup(s, shape, level, E, m, curvature);
  row.render(s, level, out, m);
}

}  // namespace

void BufGen_env(World* /*world*/, SoundBuffer* buf, OscArgReader* args) {
  if (!buf || buf->mChannels != 1 || !buf->mData || buf->mSamples <= 0) return;
  const int64_t total = buf->mSamples;
  float* data = buf->mData;

  double level = args->nextFloat(0.f);
  const int32_t segments = args->nextInt(0);
  args->nextInt(0);  // release node: an envelope in a buffer has none
  args->nextInt(0);  // loop node: nor this

  int64_t written = 0;
  double sum = 0.0;  // durations so far, as fractions of the buffer
  for (int32_t k = 0; k < segments; ++k) {
    if (args->atEnd()) {
      // Every further segment reads as level 0 over no frames.
      level = 0.0;
      break;
    }
    const double end = args->nextFloat(0.f);
    const double duration = args->nextFloat(0.f);
    const int32_t shape = args->nextInt(0);
    const double curvature = args->nextFloat(0.f);
    sum += duration;
    // The segment ends at the frame its running sum of durations reaches,
    // so rounding never piles up; never before what is written, never past
    // the buffer.
    const double reach = std::trunc(static_cast<double>(total) * sum);
    const int64_t reached = reach != reach ? written : static_cast<int64_t>(std::clamp(reach, 0.0, double(total)));
    const int64_t m = std::clamp<int64_t>(reached - written, 0, total - written);
    // A shape without a number of its own writes nothing; the next segment
    // starts where this one would have.
    if (m > 0 && shape >= 0 && shape <= kEnvShapeHold) {
      RenderSegment(data + written, static_cast<int32_t>(m), shape, level, end, curvature);
      written += m;
    }
    level = end;
  }
  // Frames no segment reached hold the last level.
  const float last = static_cast<float>(level);
  for (int64_t i = written; i < total; ++i) data[i] = last;
}

}  // namespace orvane::lf
