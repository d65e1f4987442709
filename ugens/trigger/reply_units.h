// Units that talk to clients: "SendTrig" (a trigger message), "SendReply"
// (a reply under a command name of the definition's choosing), "Poll" (a log
// line and a trigger message), "SendPeakRMS" (peak and RMS of N signals at a
// fixed reply rate). They never build a message: triggers go out through
// the interface's postTrigger and replies through sendNodeReply, which queue
// them for the server core to send outside the audio thread.
//
// SendReply, Poll and SendPeakRMS read lengths from their inputs. A length
// that is negative or reaches past the unit's inputs (a malformed synth
// definition) leaves the unit silent: it sends nothing and sets its done
// flag.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::trigger {

struct SendTrigState : Unit {
  float mPrevTrig;
};

// The command name (zero-terminated, padded to 4 bytes) and the values array
// share one real-time block.
struct SendReplyState : Unit {
  float mPrevTrig;
  int32_t mNumValues;
  int32_t mFirstValue;  // index of the first value input
  float* mValues;
  int32_t mNameLength;
  char* mName;  // the start of the block; none when the unit is silent
};

struct PollState : Unit {
  float mPrevTrig;
  char* mLabel;  // own real-time block; none when the unit is silent
  bool mMayPrint;
};

// 3N floats (peak and sum of squares of the current tick per channel, then
// the held peaks), followed by the command name, in one real-time block.
struct SendPeakRMSState : Unit {
  uint32_t mNumChannels;
  float* mData;  // none when the unit is silent
  float mDecay;
  int32_t mAudioPerTick;
  int32_t mControlPerTick;
  int32_t mLeft;  // samples left in the current tick
};

void SendTrig_Ctor(Unit* unit);
void SendReply_Ctor(Unit* unit);
void SendReply_Dtor(Unit* unit);
void Poll_Ctor(Unit* unit);
void Poll_Dtor(Unit* unit);
void SendPeakRMS_Ctor(Unit* unit);
void SendPeakRMS_Dtor(Unit* unit);

}  // namespace orvane::trigger
