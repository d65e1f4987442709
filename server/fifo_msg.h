// The message record of the plug-in interface's sendToRt and sendFromRt: a
// job for the other side (perform function, optional free function, the
// job's data, the World). In this server both calls hand nothing over and
// answer false, so a sender that must not lose the job runs it itself.
#pragma once

namespace orvane {

struct World;
struct FifoMsg;

using FifoMsgFunc = void (*)(FifoMsg* msg);

struct FifoMsg {
  FifoMsgFunc mPerformFunc;
  FifoMsgFunc mFreeFunc;  // none when the job frees nothing
  void* mData;
  World* mWorld;
};

}  // namespace orvane
