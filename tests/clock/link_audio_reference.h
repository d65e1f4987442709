// A second, plain rendering of Link Audio inputs for the tests to compare
// against: every buffer the renderer was given is kept whole and addressed
// by its absolute frame index, so the read position, the history and the
// releases are worked out without the renderer's queue, cursor or relative
// positions.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace orvane::test {

// One buffer as the renderer received it: its frames (as doubles) and its
// beats on the local grid.
struct ReferenceBuffer {
  std::vector<double> left;
  std::vector<double> right;
  double beginBeat = 0.0;
  double endBeat = 0.0;
};

class ReferenceInputRenderer {
 public:
  double latency = 0.05;

  // Renders n frames from the first `available` buffers of `sent` (the
  // ones that had arrived); n or 0, as the renderer.
  uint32_t render(const std::vector<ReferenceBuffer>& sent, size_t available, double sessionTempo, double beatAtStart,
                  double beatAtEnd, uint32_t n, std::vector<double>* left, std::vector<double>* right) {
    while (mOffsets.size() <= sent.size()) {
      const size_t j = mOffsets.size();
      mOffsets.push_back(j == 0 ? 0 : mOffsets[j - 1] + sent[j - 1].left.size());
    }
    left->assign(n, 0.0);
    right->assign(n, 0.0);
    const double tempo = sessionTempo >= 1.0 ? sessionTempo : 120.0;
    const double lag = latency * tempo / 60.0;
    const double start = beatAtStart - lag;
    const double end = beatAtEnd - lag;

    if (!mStarted)
      while (mFront < available && sent[mFront].endBeat < start) ++mFront;
    if (mFront >= available) return stop();
    if (!mStarted) {
      const ReferenceBuffer& f = sent[mFront];
      if (f.beginBeat > start) return stop();
      mPosition = static_cast<double>(mOffsets[mFront]) +
                  static_cast<double>(f.left.size()) * (start - f.beginBeat) / (f.endBeat - f.beginBeat);
      mStarted = true;
      for (int i = 0; i < 4; ++i) {
        mHistoryLeft[i] = f.left[0];
        mHistoryRight[i] = f.right[0];
      }
    }
    // The first buffer ending after the end beat; an end beat before its
    // first beat (in a gap between buffers) counts as its first frame.
    size_t target = mFront;
    while (target < available && !(end < sent[target].endBeat)) ++target;
    if (target >= available) return stop();
    const ReferenceBuffer& t = sent[target];
    const double into = std::max(0.0, (end - t.beginBeat) / (t.endBeat - t.beginBeat));
    const double span = static_cast<double>(mOffsets[target]) + static_cast<double>(t.left.size()) * into - mPosition;
    if (!(span > 0.0)) return stop();
    step = span / n;

    for (uint32_t i = 0; i < n; ++i) {
      const double x = mPosition + i * step;
      const auto k = static_cast<uint64_t>(std::floor(x));
      const double frac = x - std::floor(x);
      while (!mHasHistory || mLastFetched < k) {
        const uint64_t r = mHasHistory ? mLastFetched + 1 : k;
        // The first fetch of a start at the front's first frame reads that
        // frame; every other fetch reads the frame before r.
        const uint64_t index = r == mOffsets[mFront] ? r : r - 1;
        for (int h = 3; h > 0; --h) {
          mHistoryLeft[h] = mHistoryLeft[h - 1];
          mHistoryRight[h] = mHistoryRight[h - 1];
        }
        frameAt(sent, available, index, &mHistoryLeft[0], &mHistoryRight[0]);
        mLastFetched = r;
        mHasHistory = true;
      }
      (*left)[i] = spline(mHistoryLeft, frac);
      (*right)[i] = spline(mHistoryRight, frac);
      while (mFront < available && k >= mOffsets[mFront] + sent[mFront].left.size()) ++mFront;
    }
    mPosition += n * step;
    return n;
  }

  // The read step of the last render that rendered.
  double step = 0.0;

 private:
  uint32_t stop() {
    mStarted = false;
    mHasHistory = false;
    return 0;
  }

  void frameAt(const std::vector<ReferenceBuffer>& sent, size_t available, uint64_t index, double* l, double* r) const {
    for (size_t j = mFront; j < available; ++j) {
      if (index >= mOffsets[j] && index < mOffsets[j] + sent[j].left.size()) {
        *l = sent[j].left[index - mOffsets[j]];
        *r = sent[j].right[index - mOffsets[j]];
        return;
      }
    }
    *l = 0.0;
    *r = 0.0;
  }

  // Catmull-Rom between the second-oldest and the second-newest of the
  // history (newest first), in its textbook form.
  static double spline(const double (&h)[4], double t) {
    const double p0 = h[3], p1 = h[2], p2 = h[1], p3 = h[0];
    const double t2 = t * t, t3 = t2 * t;
    return 0.5 * ((2.0 * p1) + (-p0 + p2) * t + (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) * t2 +
                  (-p0 + 3.0 * p1 - 3.0 * p2 + p3) * t3);
  }

  std::vector<uint64_t> mOffsets;  // absolute index of each buffer's first frame
  size_t mFront = 0;               // first buffer not yet read past
  bool mStarted = false;
  bool mHasHistory = false;
  double mPosition = 0.0;  // absolute read position
  uint64_t mLastFetched = 0;
  double mHistoryLeft[4] = {};
  double mHistoryRight[4] = {};
};

}  // namespace orvane::test
