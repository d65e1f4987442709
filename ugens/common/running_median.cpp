/*
 * Replaces the window's oldest value with the new one and shifts neighbours until the values
 * ascend again, so no full sort is needed.
 */
#include "ugens/common/running_median.h"

namespace orvane {

float Math_MedianInsert(float* values, int32_t* ages, int32_t count, float x) {
  if (count < 1) return x;
  int32_t p = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (ages[i] == count - 1)
      p = i;
    else
      ++ages[i];
  }
  while (p > 0 && values[p - 1] > x) {
    values[p] = values[p - 1];
    ages[p] = ages[p - 1];
    --p;
  }
  // If the loop above moved the slot down, values[p + 1] already exceeds x and nothing moves here.
  while (p < count - 1 && x > values[p + 1]) {
    values[p] = values[p + 1];
    ages[p] = ages[p + 1];
    ++p;
  }
  values[p] = x;
  ages[p] = 0;
  return values[count / 2];
}

}  // namespace orvane
