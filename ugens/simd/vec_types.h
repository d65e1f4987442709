// Lane groups and ramps: the values that the four-lane kernels work on.
//
// A block of samples is read four at a time (a lane group): lane k of group g
// is sample 4g + k. A ramp moves a value by a fixed slope per sample; its lane
// state holds the values of the next group and the step that carries them to
// the group after (four slopes in every lane).
//
// Two ways of building the lane state exist, and they differ only in the sign
// of a zero lane (start -0, or slope -0):
//  - LaneRamp_Accumulate, every kernel's ramp: o1 = d + 0, o2 = d + o1,
//    o3 = o2 + d; lanes (s + 0, s + o1, s + o2, s + o3), step d + o3. Values
//    are accumulated group after group, never computed as s + i d.
//  - LaneRamp_Make, the older multiply and mix ramps (Vec_MulRamp,
//    Vec_MixRamped) that the input/output units and the multiply operator
//    share: lanes (s, s + d, s + 2d, s + 3d), step 4d.
// The lines and envelopes fill their blocks with a third (LaneRamp_Fill), and
// with a geometric sequence (LaneGeometric), whose groups are multiplied.
#pragma once

#include <emmintrin.h>

namespace orvane {

// Four floats, one per lane.
using Vec4 = __m128;

// A ramp given by value: sample i of the block has start + i * slope, formed
// by the lane state of one of the two builders below.
struct Ramp {
  float start;
  float slope;
};

// The lane state of a ramp: value holds the next group's four values, step is
// added to them after each group.
struct LaneRamp {
  Vec4 value;
  Vec4 step;
};

inline Vec4 Vec4_Load(const float* p) { return _mm_loadu_ps(p); }
inline void Vec4_Store(float* p, Vec4 v) { _mm_storeu_ps(p, v); }
inline Vec4 Vec4_Splat(float x) { return _mm_set1_ps(x); }

// The kernels' ramp, by repeated addition in single precision.
inline LaneRamp LaneRamp_Accumulate(Ramp ramp) {
  const float d = ramp.slope;
  const float o1 = d + 0.f;
  const float o2 = d + o1;
  const float o3 = o2 + d;
  LaneRamp r;
  r.value = _mm_add_ps(_mm_set1_ps(ramp.start), _mm_setr_ps(0.f, o1, o2, o3));
  r.step = _mm_set1_ps(d + o3);
  return r;
}

// The multiply and mix ramps: lanes start, start + s, start + 2s, start + 3s,
// step 4s.
inline LaneRamp LaneRamp_Make(Ramp ramp) {
  const float s = ramp.slope;
  LaneRamp r;
  r.value = _mm_setr_ps(ramp.start, ramp.start + s, ramp.start + 2.f * s, ramp.start + 3.f * s);
  r.step = _mm_set1_ps(4.f * s);
  return r;
}

// The fill ramp of lines and envelopes (Vec_FillRamp): lanes (s + 0, s + d,
// s + (d + d), s + ((d + d) + d)), step 4d.
inline LaneRamp LaneRamp_Fill(Ramp ramp) {
  const float s = ramp.start, d = ramp.slope;
  const float d2 = d + d;
  LaneRamp r;
  r.value = _mm_setr_ps(s + 0.f, s + d, s + d2, s + (d2 + d));
  r.step = _mm_set1_ps(4.f * d);
  return r;
}

// A geometric sequence's lane state: value holds the next group's four
// values, ratio multiplies them after each group.
struct LaneGeometric {
  Vec4 value;
  Vec4 ratio;
};

// start * r^i: lanes (s, s r, (s r) r, ((s r) r) r), each group multiplied by
// ((r r) r) r.
inline LaneGeometric LaneGeometric_Make(float start, float r) {
  const float l1 = start * r;
  const float l2 = l1 * r;
  const float l3 = l2 * r;
  LaneGeometric g;
  g.value = _mm_setr_ps(start, l1, l2, l3);
  g.ratio = _mm_set1_ps(((r * r) * r) * r);
  return g;
}

}  // namespace orvane
