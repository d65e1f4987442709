// The demand streams, pulled and reset through the demand protocol exactly
// as a consumer does: one table of definitions and the values they yield
// (then NaN), random streams against taus88 written here, and the pulls that
// must end however the items behave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ugens/demand_render.h"

namespace orvane {
namespace {

using test::Constants;
using test::DemandRig;
using test::kInf;
using test::kNaN;
using test::RefTaus;
using test::SameValue;
using test::Seq;
using test::Stream;
using test::SynthDefBuilder;

// The reference draws of the family.
int32_t RefIndex(RefTaus& g, int32_t m) { return g.Index(m); }

// Each row is an aggregate filled by position, so a row that sets a late field has to spell out
// the ones before it: the buffer rows write true and -1 only to reach their frames.
struct StreamCase {
  const char* name;
  // Builds the definition; returns the unit to pull.
  std::function<int(SynthDefBuilder&)> build;
  // The values expected, computed from the reference generator when random.
  std::function<std::vector<float>(RefTaus&)> expect;
  bool ends = true;             // NaN follows the values
  // Compared with the index of the coming pull, so 2 puts the reset between the second and third
  // pulls, and -1 matches no index and means no reset.
  int resetAfter = -1;          // a reset after this many pulls
  std::vector<float> buffer{};  // buffer 0's frames, when the stream reads one
};

// Ignores the reference generator and so leaves it where it started. Through the draw check at the
// end of the table test, a row using this also claims that its stream draws nothing at all.
std::function<std::vector<float>(RefTaus&)> Values(std::vector<float> v) {
  return [v](RefTaus&) { return v; };
}

// Values that do not depend on the draws, after `draws` of them.
std::function<std::vector<float>(RefTaus&)> ValuesAfterDraws(std::vector<float> v, int draws) {
  // Captures by value because the returned function outlives this call and its arguments. Only the
  // reference moves on, so a stream that skips a draw its value does not need still fails the
  // final comparison.
  return [v, draws](RefTaus& g) {
    for (int i = 0; i < draws; ++i) g.Next();
    return v;
  };
}

// Reflects x at the bounds until it lies between them. One reflection is tried first: with bounds
// 0 and 1, 1.25 gives 2 - 1.25 = 0.75. If that lands beyond the other bound, the periodic form at
// the end takes over.
float Fold(float x, float lo, float hi) {
  if (x >= hi) {
    const float y = 2 * hi - x;
    if (y >= lo) return y;
  } else if (x < lo) {
    const float y = 2 * lo - x;
    if (y < hi) return y;
  } else {
    return x;
  }
  // Equal bounds make the range zero, and the next line divides by twice the range.
  if (hi == lo) return lo;
  // Folding repeats every 2r, so c is the offset within one period, and its second half runs
  // backwards. For x = 3.25 between 0 and 1, c = 3.25 - 2 * 1 = 1.25, which is past r and gives 2
  // - 1.25 = 0.75. Using floor rather than truncation keeps c from going negative when x is below
  // lo: -2.5 gives c = 1.5 and then 0.5.
  const float r = hi - lo, c = (x - lo) - 2 * r * std::floor((x - lo) / (2 * r));
  return lo + (c >= r ? 2 * r - c : c);
}

// Rows that nest streams add the inner units first, since the outer one needs their outputs as
// inputs, and return the outer unit's index as the one to pull.
std::vector<StreamCase> StreamCases() {
  return {
      // ---- list walkers
      {"Dseq repeats 2",
       [](auto& d) {
         return Seq(d, 2, {1, 2, 3});
       },
       Values({1, 2, 3, 1, 2, 3})},
      {"Dseq restarts on reset",
       [](auto& d) {
         return Seq(d, 1, {1, 2, 3});
       },
       Values({1, 2, 1, 2, 3}), true, 2},
      {"Dseq enters a nested Dseq afresh each pass",
       [](auto& d) {
         // The inner stream ends after one pass of 1, 2. The second 1, 2 appears only if the outer
         // walker resets it on coming round again; without that the second pass would go straight
         // to 3.
         const int inner = Seq(d, 1, {1, 2});
         return Stream(d, "Dseq", {d.constant(2), d.output(inner), d.constant(3)});
       },
       Values({1, 2, 3, 1, 2, 3})},
      {"Dseq over an empty stream ends at once",
       [](auto& d) {
         // Zero repeats make a stream that gives no value. Nothing is expected, so the only pull
         // made is the one that has to give NaN.
         const int empty = Seq(d, 0, {1});
         return Stream(d, "Dseq", {d.constant(1), d.output(empty)});
       },
       Values({})},
      {"Dseq NaN repeats is empty", [](auto& d) { return Seq(d, kNaN, {1}); }, Values({})},
      {"Dseq without items yields NaN", [](auto& d) { return Seq(d, 3, {}); }, Values({})},
      {"Dseq infinite repeats never ends",
       [](auto& d) {
         // Five pulls stop in the middle of the third pass, and the row says that no end follows,
         // so no NaN is asked for.
         return Seq(d, kInf, {4, 5});
       },
       Values({4, 5, 4, 5, 4}), false},
      {"Dser length 5 over three",
       [](auto& d) {
         // Dser's first input counts values, not passes as Dseq's does: 5 over three items is one
         // full pass and two more.
         return Stream(d, "Dser", Constants(d, {5, 1, 2, 3}));
       },
       Values({1, 2, 3, 1, 2})},
      {"Drand picks every item",
       [](auto& d) {
         return Stream(d, "Drand", Constants(d, {6, 10, 20, 30}));
       },
       [](RefTaus& g) {
         std::vector<float> v;
         int idx = 1 + RefIndex(g, 3);  // the constructor's choice
         for (int i = 0; i < 6; ++i) {
           v.push_back(10.f * static_cast<float>(idx));
           // The next item is drawn as soon as a value is given, even after the last one. Six
           // values therefore cost seven draws with the constructor's, and the pull that gives NaN
           // adds none.
           idx = 1 + RefIndex(g, 3);
         }
         return v;
       }},
      {"Dxrand over two alternates",
       [](auto& d) {
         // With two items and no immediate repeat there is only one item to move to, so the draws
         // cannot change the values. They are still made: one up front and one after each of the
         // six values.
         return Stream(d, "Dxrand", Constants(d, {6, 1, 2}));
       },
       ValuesAfterDraws({2, 1, 2, 1, 2, 1}, 7)},
      {"Dwrand weights short of the draw repeat the item",
       [](auto& d) {
         // The inputs are the repeats, the number of weights, the weights, then as many items.
         // These weights add up to only 0.5.
         return Stream(d, "Dwrand", Constants(d, {40, 2, 0.25f, 0.25f, 7, 9}));
       },
       [](RefTaus& g) {
         std::vector<float> v;
         float cur = 7;  // the first choice falls back to the first item
         auto choose = [&] {
           // The draw is compared with running sums of the weights: 0.1 picks 7, 0.4 picks 9, and
           // 0.8 is above both sums, so neither branch runs and the previous item stays.
           const float u = g.Uniform();
           if (0.25f >= u)
             cur = 7;
           else if (0.5f >= u)
             cur = 9;
         };
         choose();
         for (int i = 0; i < 40; ++i) {
           v.push_back(cur);
           choose();
         }
         return v;
       }},
      {"Dwrand with weights past its inputs has no items",
       [](auto& d) {
         // Three weights are announced but two inputs follow, which leaves no room for items. The
         // stream ends at its first pull, and no draw may be made for it.
         return Stream(d, "Dwrand", Constants(d, {5, 3, 0.5f, 0.5f}));
       },
       Values({})},
      {"Dshuf plays one permutation twice",
       [](auto& d) {
         return Stream(d, "Dshuf", Constants(d, {2, 1, 2, 3, 4, 5}));
       },
       [](RefTaus& g) {
         std::vector<float> order{1, 2, 3, 4, 5};
         // Position i swaps with one of the places from i to the end, so the choices shrink from 5
         // to 2 and the last position needs no draw. Four draws serve both passes, because the
         // second replays the same order.
         for (int i = 0; i + 1 < 5; ++i) std::swap(order[i], order[i + RefIndex(g, 5 - i)]);
         std::vector<float> v = order;
         v.insert(v.end(), order.begin(), order.end());
         return v;
       }},
      {"Dswitch1 wraps the index -1 to the last item",
       [](auto& d) {
         // Wrapping is a modulo that stays non-negative: -1 over three items gives index 2, the
         // item 30. Constant index and items give this stream no end.
         return Stream(d, "Dswitch1", Constants(d, {-1, 10, 20, 30}));
       },
       Values({30, 30, 30}), false},
      {"Dswitch1 wraps the index 3 to the first item",
       [](auto& d) {
         return Stream(d, "Dswitch1", Constants(d, {3, 10, 20, 30}));
       },
       Values({10, 10}), false},
      {"Dswitch plays each item to its end",
       [](auto& d) {
         // A new index is taken only when the current item has ended. Pulling the index for every
         // value would give 1 and then 3 instead of 1, 2, 3, 4.
         const int index = Seq(d, 1, {0, 1});
         const int a = Seq(d, 1, {1, 2});
         const int b = Seq(d, 1, {3, 4});
         return Stream(d, "Dswitch", {d.output(index), d.output(a), d.output(b)});
       },
       Values({1, 2, 3, 4})},
      // ---- series, noise and walks
      {"Dseries",
       [](auto& d) {
         // The inputs are length, start and step, so the values are 1, 1 + 2 and 3 + 2. Dgeom
         // below takes the same order with a factor in place of the step.
         return Stream(d, "Dseries", Constants(d, {3, 1, 2}));
       },
       Values({1, 3, 5})},
      {"Dgeom",
       [](auto& d) {
         return Stream(d, "Dgeom", Constants(d, {3, 1, 2}));
       },
       Values({1, 2, 4})},
      {"Dseries infinite",
       [](auto& d) {
         return Stream(d, "Dseries", Constants(d, {kInf, 0, 1}));
       },
       Values({0, 1, 2, 3, 4, 5}), false},
      {"Dseries NaN step steps by 0",
       [](auto& d) {
         // Added as it is, a NaN step would turn every value after the first into NaN, which a
         // consumer would take for the end of the stream.
         return Stream(d, "Dseries", Constants(d, {3, 7, kNaN}));
       },
       Values({7, 7, 7})},
      {"Dwhite equal bounds",
       [](auto& d) {
         // Unlike the random list walkers, the noise streams draw nothing up front: three values
         // cost three draws, even when the bounds leave nothing to choose.
         return Stream(d, "Dwhite", Constants(d, {3, 2, 2}));
       },
       ValuesAfterDraws({2, 2, 2}, 3)},
      {"Dwhite",
       [](auto& d) {
         return Stream(d, "Dwhite", Constants(d, {4, -1, 3}));
       },
       [](RefTaus& g) {
         std::vector<float> v;
         for (int i = 0; i < 4; ++i) v.push_back(g.Uniform() * 4.f + -1.f);
         return v;
       }},
      {"Diwhite inclusive bounds",
       [](auto& d) {
         return Stream(d, "Diwhite", Constants(d, {50, 0, 3}));
       },
       [](RefTaus& g) {
         std::vector<float> v;
         // Four outcomes, 0 to 3, because the upper bound is itself a possible value.
         for (int i = 0; i < 50; ++i) v.push_back(static_cast<float>(RefIndex(g, 4)));
         return v;
       }},
      {"Diwhite rounds low 0.5 to 1",
       [](auto& d) {
         // Rounding the low bound up to 1 leaves 1 as the only value, and each pull still costs
         // one draw.
         return Stream(d, "Diwhite", Constants(d, {3, 0.5f, 1}));
       },
       ValuesAfterDraws({1, 1, 1}, 3)},
      {"Dbrown folds a step larger than the range",
       [](auto& d) {
         return Stream(d, "Dbrown", Constants(d, {30, 0, 1, 5}));
       },
       [](RefTaus& g) {
         std::vector<float> v;
         float x = g.Uniform() * 1.f + 0.f;
         for (int i = 0; i < 30; ++i) {
           v.push_back(x);
           // The next position is worked out after each value, the last included, so the draws are
           // the opening one plus one per value. From 0.75 a bipolar draw of 0.5 moves to 3.25,
           // more than one width outside, and folds back to 0.75.
           x = Fold(x + g.Bipolar() * 5.f, 0.f, 1.f);
         }
         return v;
       }},
      {"Dibrown moves at most one step",
       [](auto& d) {
         return Stream(d, "Dibrown", Constants(d, {60, 0, 4, 1}));
       },
       [](RefTaus& g) {
         std::vector<float> v;
         int x = RefIndex(g, 5);
         for (int i = 0; i < 60; ++i) {
           v.push_back(static_cast<float>(x));
           // Maps a fraction in 0 to 1 onto -1, 0 or 1 in equal thirds: 0.2 gives floor(-0.4) =
           // -1, 0.5 gives 0 and 0.9 gives 1.
           const int s = static_cast<int>(std::floor(3.0 * g.Fraction() - 1.0));
           // The integer form of the fold: a step to -1 becomes 7 and then 8 - 7 = 1, and a step
           // to 5 becomes 8 - 5 = 3.
           int a = x + s;  // range 0 .. 4: 2r = 8
           if (a >= 8) a -= 8;
           if (a < 0) a += 8;
           if (a > 4) a = 8 - a;
           x = a;
         }
         return v;
       }},
      // ---- buffers (frames 10, 11, 12, 13)
      {"Dbufrd without looping clamps at the ends",
       [](auto& d) {
         // The fraction is dropped, so 1.5 reads frame 1. Phases 7 and -2 stop at the last and
         // first frames, and the reader ends when its phase stream does.
         const int phase = Seq(d, 1, {0, 1.5f, 3, 7, -2});
         return Stream(d, "Dbufrd", {d.constant(0), d.output(phase), d.constant(0)});
       },
       Values({10, 11, 13, 13, 10}),
       true,
       -1,
       {10, 11, 12, 13}},
      {"Dbufrd looping wraps; a tiny negative phase stays inside",
       [](auto& d) {
         // Phase 5 wraps to frame 1 and -0.5 to 3.5, which is frame 3. Adding 4 to -1e-30 rounds
         // to exactly 4 in floating point, one past the end, so that case has to be brought back
         // to frame 3.
         const int phase = Seq(d, 1, {5, -1e-30f, -0.5f});
         return Stream(d, "Dbufrd", {d.constant(0), d.output(phase), d.constant(1)});
       },
       Values({11, 13, 13}),
       true,
       -1,
       {10, 11, 12, 13}},
      {"Dbufwr writes and passes its values",
       [](auto& d) {
         const int phase = Seq(d, 1, {0, -1e-30f});
         const int value = Seq(d, 1, {7, 8});
         return Stream(d, "Dbufwr", {d.constant(0), d.output(phase), d.output(value), d.constant(1)});
       },
       Values({7, 8}),
       true,
       -1,
       {10, 11, 12, 13}},
      // ---- utilities
      {"Dstutter",
       [](auto& d) {
         const int src = Seq(d, 1, {1, 2});
         return Stream(d, "Dstutter", {d.constant(3), d.output(src)});
       },
       Values({1, 1, 1, 2, 2, 2})},
      {"Ddup is Dstutter",
       [](auto& d) {
         // A count of 0 still gives each source value once.
         const int src = Seq(d, 1, {1, 2});
         return Stream(d, "Ddup", {d.constant(0), d.output(src)});
       },
       Values({1, 2})},
      {"Dconst cuts to the total",
       [](auto& d) {
         // After three values the sum is about 0.9, and a fourth 0.3 would pass the total of 1, so
         // the remainder of about 0.1 is given instead. The expected value adds in the same order
         // so that its rounding matches.
         const int src = Seq(d, kInf, {0.3f});
         return Stream(d, "Dconst", {d.constant(1), d.output(src), d.constant(0.001f)});
       },
       Values({0.3f, 0.3f, 0.3f, 1.f - ((0.3f + 0.3f) + 0.3f)})},
      {"Dconst within the tolerance gives the remainder",
       [](auto& d) {
         // The second 0.49 would bring the sum to 0.98, within 0.05 of the total, so 0.51 is given
         // in its place and the stream ends on the exact total.
         const int src = Seq(d, 1, {0.49f, 0.49f});
         return Stream(d, "Dconst", {d.constant(1), d.output(src), d.constant(0.05f)});
       },
       Values({0.49f, 1.f - 0.49f})},
      {"Dreset restarts from the next pull",
       [](auto& d) {
         const int src = Stream(d, "Dseries", Constants(d, {kInf, 0, 1}));
         // The 1 arrives with the third pull, which still gives 2; the source restarts on the
         // fourth. The reset stream has run out by the sixth pull, and the source carries on
         // regardless.
         const int r = Seq(d, 1, {0, 0, 1, 0, 0});
         return Stream(d, "Dreset", {d.output(src), d.output(r)});
       },
       Values({0, 1, 2, 0, 1, 2}), false},
      // Only a rising reset restarts: one held above 0 restarts once.
      {"Dreset held above 0 restarts once",
       [](auto& d) {
         const int src = Stream(d, "Dseries", Constants(d, {kInf, 0, 1}));
         const int r = Seq(d, 1, {0, 0, 1, 1, 1, 0, 0});
         return Stream(d, "Dreset", {d.output(src), d.output(r)});
       },
       Values({0, 1, 2, 0, 1, 2, 3}), false},
      {"Dreset rising twice restarts twice",
       [](auto& d) {
         const int src = Stream(d, "Dseries", Constants(d, {kInf, 0, 1}));
         // The opening 0.5 already counts as a rise, so the second pull gives 0 again, while the 2
         // that follows is no new rise. Falling to 0 and -1 arms it once more, and the 3 on the
         // fifth pull restarts the sixth.
         const int r = Seq(d, 1, {0.5f, 2, 0, -1, 3, 0.25f, 0});
         return Stream(d, "Dreset", {d.output(src), d.output(r)});
       },
       Values({0, 0, 1, 2, 3, 0, 1}), false},
      {"Dpoll passes its source",
       [](auto& d) {
         const int src = Seq(d, 1, {1, 2});
         return Stream(d, "Dpoll", {d.output(src), d.constant(-1), d.constant(0), d.constant(0)});
       },
       Values({1, 2})},
  };
}

TEST(DemandStreams, YieldTheirValuesThenNaN) {
  for (const StreamCase& c : StreamCases()) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each row keeps generator state and buffers from leaking between rows.
    DemandRig rig;
    if (!c.buffer.empty()) test::BufTable(rig.h, 0, c.buffer);
    SynthDefBuilder d("stream");
    const int unit = c.build(d);
    ASSERT_TRUE(rig.Start(d));
    // Taken after the constructors have run, yet the expectations count the constructors' draws
    // too, so the reference has to begin from the state before them.
    RefTaus ref = rig.Ref();
    // Computing the expected values also moves ref past the expected draws, which is what the
    // comparison at the end of the loop relies on.
    const std::vector<float> want = c.expect(ref);
    std::vector<float> got;
    for (size_t i = 0; i < want.size(); ++i) {
      if (static_cast<int>(i) == c.resetAfter) rig.Reset(unit);
      got.push_back(rig.Pull(unit));
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(SameValue(got[i], want[i])) << i << ": " << got[i];
    if (c.ends) {
      EXPECT_TRUE(std::isnan(rig.Pull(unit)));
    }
    // Random streams drew exactly as often as the reference.
    EXPECT_TRUE(ref.Same(*rig.synth->mRGen)) << "draw count differs";
  }
}

TEST(DemandStreams, DwrandSplitsByItsWeights) {
  DemandRig rig;
  SynthDefBuilder d("wrand");
  const int u = Stream(d, "Dwrand", Constants(d, {10000, 2, 0.2f, 0.8f, 1, 2}));
  ASSERT_TRUE(rig.Start(d));
  RefTaus ref = rig.Ref();
  int seconds = 0;
  float cur = 1;
  // The weights add up to 1, so whatever is above 0.2 belongs to the second item and no fallback
  // is needed.
  auto choose = [&] { cur = 0.2f >= ref.Uniform() ? 1.f : 2.f; };
  choose();
  for (int i = 0; i < 10000; ++i) {
    const float v = rig.Pull(u);
    ASSERT_EQ(v, cur) << i;
    seconds += v == 2.f ? 1 : 0;
    choose();
  }
  EXPECT_TRUE(std::isnan(rig.Pull(u)));
  // The share of a 0.8 choice over 10000 draws has a standard deviation of 0.004, so the margin is
  // more than three of them.
  EXPECT_NEAR(seconds / 10000.0, 0.8, 0.015);
}

TEST(DemandStreams, DbufwrWritesChannelZeroOfTheFrame) {
  DemandRig rig;
  test::BufTable(rig.h, 0, {10, 11, 12, 13});
  SynthDefBuilder d("wr");
  const int phase = Seq(d, 1, {0, -1e-30f});
  const int value = Seq(d, 1, {7, 8});
  const int u = Stream(d, "Dbufwr", {d.constant(0), d.output(phase), d.output(value), d.constant(1)});
  ASSERT_TRUE(rig.Start(d));
  // The third pull comes after both streams have ended and must not write anything.
  rig.PullN(u, 3);
  const SoundBuffer& b = rig.h.world()->mBuffers[0];
  // The phase just below 0 wraps to the last frame, so 8 lands in frame 3, and the two frames
  // between keep their contents.
  EXPECT_EQ(std::vector<float>(b.mData, b.mData + 4), (std::vector<float>{7, 11, 12, 8}));
}

TEST(DemandStreams, BufferWithoutDataZeroesAndMarksDone) {
  // Also a buffer freed under the unit: the next pull sees no data.
  DemandRig rig;
  test::BufTable(rig.h, 0, {10, 11, 12, 13});
  SynthDefBuilder d("rd");
  // The phase stays at frame 1, so a change in the value read can come only from the buffer.
  const int phase = Seq(d, kInf, {1});
  const int u = Stream(d, "Dbufrd", {d.constant(0), d.output(phase), d.constant(1)});
  ASSERT_TRUE(rig.Start(d));
  EXPECT_EQ(rig.Pull(u), 11.f);
  EXPECT_EQ(rig.unit(u)->mDone, 0);
  // The unit has already read this buffer, so a data pointer kept from the earlier pull would now
  // be stale.
  ASSERT_EQ(test::BufFree(rig.h, 0), 0);
  EXPECT_EQ(rig.Pull(u), 0.f);
  EXPECT_EQ(rig.unit(u)->mDone, 1);
  // Filled again: read again.
  test::BufTable(rig.h, 0, {20, 21});
  EXPECT_EQ(rig.Pull(u), 21.f);
}

// Infinite repeats over items that keep ending. When every item is an
// empty stream, every walker gives up within one pull and leaves its output
// as it was; only Dseq says so. When some items still give values, every
// pull gives one of them: the random walkers used to give up after a run of
// ended choices (about one pull in 24 with six empty items and two
// constants) and write nothing.
TEST(DemandStreams, ItemsThatKeepEndingEndThePullOnlyWhenAllHaveEnded) {
  struct Row {
    const char* what;
    std::vector<float> before;  // constants before the empty streams
    int empty;
    std::vector<float> after;  // constants after them
  };
  const Row rows[] = {
      {"all ended", {}, 2, {}},
      {"ended, then live", {}, 6, {1, 2}},
      {"live, then ended", {3}, 5, {}},
  };
  for (const Row& row : rows) {
    for (const char* walker : {"Dseq", "Dser", "Drand", "Dxrand", "Dwrand", "Dshuf"}) {
      SCOPED_TRACE(std::string(row.what) + " " + walker);
      DemandRig rig;
      SynthDefBuilder d("mixed");
      std::vector<test::SynthDefInput> items;
      std::vector<float> live;
      // Live values also serve as indexes into seen, which has four slots, so constants added to
      // the rows must be whole numbers from 0 to 3.
      for (float v : row.before) items.push_back(d.constant(v)), live.push_back(v);
      for (int k = 0; k < row.empty; ++k) items.push_back(d.output(Seq(d, 0, {1})));
      for (float v : row.after) items.push_back(d.constant(v)), live.push_back(v);
      std::vector<test::SynthDefInput> in{d.constant(kInf)};
      // Dwrand alone takes a weight count and the weights between its repeats and its items. Equal
      // weights give it the same even choice as the other walkers.
      if (std::string(walker) == "Dwrand") {
        in.push_back(d.constant(static_cast<float>(items.size())));
        for (size_t k = 0; k < items.size(); ++k) in.push_back(d.constant(1.f / static_cast<float>(items.size())));
      }
      in.insert(in.end(), items.begin(), items.end());
      const int u = Stream(d, walker, in);
      ASSERT_TRUE(rig.Start(d));
      rig.h.TakeLog();
      const int pulls = live.empty() ? 2 : 20000;
      std::vector<int> seen(4, 0);
      for (int i = 0; i < pulls; ++i) {
        // The mark shows whether a pull wrote anything: a walker that gives up leaves 42, whereas
        // a NaN or a leftover value would differ.
        rig.unit(u)->mOutBuf[0][0] = 42.f;
        const float v = rig.Pull(u);
        if (live.empty()) {
          ASSERT_EQ(v, 42.f);
        } else {
          ASSERT_NE(std::find(live.begin(), live.end(), v), live.end()) << "pull " << i << " gave " << v;
          ++seen[static_cast<size_t>(v)];
        }
      }
      // Every live item keeps a fair share.
      for (float v : live) EXPECT_GT(seen[static_cast<size_t>(v)], pulls / 4);
      const int warnings = test::CountLines(rig.h.TakeLog(), "Warning: empty sequence in Dseq\n");
      // One warning for each of the two pulls, and none from Dseq once a live item exists.
      EXPECT_EQ(warnings, std::string(walker) == "Dseq" && live.empty() ? 2 : 0);
    }
  }
}

TEST(DemandStreams, DswitchPrintsOnEveryReset) {
  DemandRig rig;
  SynthDefBuilder d("sw");
  const int u = Stream(d, "Dswitch", Constants(d, {0, 5, 6}));
  ASSERT_TRUE(rig.Start(d));
  // Drops whatever was logged while starting, so the count below covers the two resets alone.
  rig.h.TakeLog();
  rig.Reset(u);
  rig.Reset(u);
  EXPECT_EQ(test::CountLines(rig.h.TakeLog(), "...\n"), 2);
  EXPECT_EQ(rig.Pull(u), 5.f);
}

TEST(DemandStreams, DpollLabelsAndOffsets) {
  // The label's characters follow its length; a length that is negative or
  // runs past the inputs gives an empty label and reads nothing past them.
  struct Row {
    // The first number is the length the label claims, and the rest are its characters as floats;
    // the two need not agree.
    std::vector<float> label;
    const char* line;
  };
  const Row rows[] = {
      {{2, 'a', 'b'}, "ab: 1.5 block offset: 6\n"},
      {{-3}, ": 1.5 block offset: 6\n"},
      {{1000}, ": 1.5 block offset: 6\n"},
      {{kNaN}, ": 1.5 block offset: 6\n"},
  };
  for (const Row& r : rows) {
    DemandRig rig;
    SynthDefBuilder d("poll");
    std::vector<test::SynthDefInput> in{d.constant(1.5f), d.constant(-1), d.constant(1)};
    for (float c : r.label) in.push_back(d.constant(c));
    const int u = Stream(d, "Dpoll", in);
    ASSERT_TRUE(rig.Start(d));
    rig.h.TakeLog();
    // The pull passes a sample count of 7, counted from 1, and the line prints it as an offset
    // counted from 0, hence 6.
    EXPECT_EQ(rig.Pull(u, 7), 1.5f);
    EXPECT_EQ(test::CountLines(rig.h.TakeLog(), r.line), 1) << r.line;
  }
}

}  // namespace
}  // namespace orvane
