// The demand buffer and utility units: "Dbufrd" and "Dbufwr" read and write
// a buffer at pulled phases; "Dstutter" (also registered as "Ddup") repeats
// each value, "Dconst" cuts a stream to a fixed sum, "Dreset" restarts a
// stream on a trigger stream and "Dpoll" prints and reports the values that
// pass (internal to ugens/demand/).
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane {
struct SoundBuffer;
}

namespace orvane::demand {

struct BufferState : Unit {
  float mCachedNumber;  // the number looked up last (-1e9 before the first)
  SoundBuffer* mBuffer;
};

struct StutterState : Unit {
  double mCount;
  double mRepetitions;  // -1: not yet read
  float mValue;
};

struct ConstState : Unit {
  float mTotal;  // -1: not yet read
  float mSum;    // NaN once the total has been reached
  float mTolerance;
};

struct ResetState : Unit {
  float mPreviousReset;
};

struct PollState : Unit {
  char* mLabel;  // from the real-time pool
  bool mMayPrint;
};

void Dbufrd_Ctor(Unit* unit);
void Dbufwr_Ctor(Unit* unit);
void Dstutter_Ctor(Unit* unit);
void Dconst_Ctor(Unit* unit);
void Dreset_Ctor(Unit* unit);
void Dpoll_Ctor(Unit* unit);
void Dpoll_Dtor(Unit* unit);

}  // namespace orvane::demand
