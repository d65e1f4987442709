// Node-event, trigger and node-reply rings.
//
// Nodes and unit generators never build OSC messages while the tree runs: they
// post a small record into one of three fixed rings that the WorldPrivate
// holds (mTriggers, mNodeMsgs, mNodeEvents). After the tree has run,
// NodeFifos_Drain turns every pending record into one OSC message and sends it
// to every client registered with "notify". When the World's notify channel
// has no room, the record and those behind it wait in their ring for a later
// drain. They wait only while they leave about as fast as they come: a record
// posted to a full ring takes the place of the oldest waiting one, which is
// dropped and counted (NodeFifos_Dropped), so what clients hear stays recent
// and the World never holds more than a ring's worth.
//
// Writers and the reader all run on the audio thread; the rings never
// allocate. The WorldPrivate is zero-filled at creation, which is a valid
// empty ring, so the ring has no constructor.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvane {

struct World;

// Room for a few seconds of node events of a busy server (thousands of synths
// started and ended a second), so that a burst that outruns the clients'
// sockets for a moment still reaches them whole; a flood that lasts longer
// loses its oldest records (a power of two).
inline constexpr int32_t kNodeFifoSize = 8192;
// Every notification is built in a working buffer of this size.
inline constexpr int32_t kNotificationBufferBytes = 8192;

// Event types of NodeEventMsg.
enum NodeEventType : int32_t {
  kNodeEvent_Go = 0,
  kNodeEvent_End = 1,
  kNodeEvent_On = 2,
  kNodeEvent_Off = 3,
  kNodeEvent_Move = 4,
  kNodeEvent_Info = 5,
};

struct TriggerMsg {
  World* mWorld;
  int32_t mNodeID;
  int32_t mTriggerID;
  float mValue;
};

// A unit's reply with values. The name and the values live in one block of the
// World's real-time pool (mRTMemory), which the drain returns to the pool
// after sending (also when the message cannot be sent).
struct NodeReplyMsg {
  World* mWorld;
  int32_t mNodeID;
  int32_t mReplyID;
  int32_t mNumValues;
  float* mValues;
  int32_t mCmdNameSize;  // L: characters of mCmdName, not terminated
  char* mCmdName;
  void* mRTMemory;
};

// An absent node (parent, sibling, child) is -1; a synth has -1 head and tail.
struct NodeEventMsg {
  World* mWorld;
  int32_t mNodeID;
  int32_t mParentID;
  int32_t mPrevID;
  int32_t mNextID;
  int32_t mIsGroup;  // 1 for a group, 0 for a synth
  int32_t mHeadID;
  int32_t mTailID;
  int32_t mType;  // NodeEventType
};

// Single-writer, single-reader ring of kNodeFifoSize entries on the audio
// thread. The entry at mReadPos is the one last taken; the next to take is
// mReadPos + 1, the next to fill mWritePos + 1 (mod kNodeFifoSize). Empty
// when read == write, full when write + 1 == read, so at most
// kNodeFifoSize - 1 records wait.
template <typename T>
struct NodeFifo {
  int32_t mReadPos;
  int32_t mWritePos;
  T mItems[kNodeFifoSize];

  static int32_t NextIndex(int32_t i) { return (i + 1) & (kNodeFifoSize - 1); }

  bool IsEmpty() const { return mReadPos == mWritePos; }
  bool IsFull() const { return NextIndex(mWritePos) == mReadPos; }
  int32_t Count() const { return (mWritePos - mReadPos) & (kNodeFifoSize - 1); }

  // Copies the record in and publishes it; false (record dropped, nothing
  // queued lost) when the ring is full.
  bool Write(const T& item) {
    const int32_t next = NextIndex(mWritePos);
    if (next == mReadPos) return false;
    mItems[next] = item;
    mWritePos = next;
    return true;
  }

  // Copies the record in and publishes it. When the ring is full, its oldest
  // record makes room: it is copied to *oldest, and the answer is true.
  bool WriteOverOldest(const T& item, T* oldest) {
    const bool full = IsFull();
    if (full) {
      *oldest = *Front();
      Pop();
    }
    (void)Write(item);
    return full;
  }

  // The oldest waiting record, or none when empty. Pop() then releases it.
  const T* Front() const { return IsEmpty() ? nullptr : &mItems[NextIndex(mReadPos)]; }
  void Pop() {
    if (!IsEmpty()) mReadPos = NextIndex(mReadPos);
  }

  // Drops every waiting record by moving the read index to the write index
  // (at bring-up, while no block runs). Node-reply blocks of dropped records
  // are not freed: bring-up precedes any posting.
  void Reset() { std::atomic_ref<int32_t>(mReadPos).exchange(std::atomic_ref<int32_t>(mWritePos).load()); }
};

using TriggerFifo = NodeFifo<TriggerMsg>;
using NodeReplyFifo = NodeFifo<NodeReplyMsg>;
using NodeEventFifo = NodeFifo<NodeEventMsg>;

// Post a record into its ring of the record's World (audio thread). When the
// ring is full the oldest record waiting in it is dropped (a node reply's
// block back to the pool) and counted.
void NodeFifos_PostTrigger(const TriggerMsg& msg);
void NodeFifos_PostNodeReply(const NodeReplyMsg& msg);
void NodeFifos_PostNodeEvent(const NodeEventMsg& msg);

// Records dropped from full rings since the process began, all Worlds
// together; any thread.
uint64_t NodeFifos_Dropped();

// Drains mTriggers, then mNodeMsgs, then mNodeEvents of the World, each until
// empty, sending one message per record to every notified client, and stops
// at the first record the notify channel has no room for (it is sent first
// next time). With no client registered the records are still taken (and
// node-reply blocks freed). World_DrainFifos calls this after the tree has
// run, and the engine before its commands when records were left waiting.
void NodeFifos_Drain(World* world);

// True when any of the three rings holds a record.
bool NodeFifos_Pending(const World* world);

// Build one notification and send it to every notified client of the record's
// World. A message that would not fit the 8,192-byte working buffer is
// dropped with a log line (true). False when the notify channel had no room:
// the record is left as it was. World_SendNodeReply returns the record's
// block to the World's pool once it is sent or dropped.
bool World_SendTrigger(const TriggerMsg& msg);
bool World_SendNodeReply(const NodeReplyMsg& msg);
bool World_SendNodeEvent(const NodeEventMsg& msg);

// Hands one message to every client registered with "notify": through the
// World's notify channel when it has one (false when it had no room),
// otherwise to each client through its own route, in the order of the client
// set. True when there is no client.
bool World_SendToClients(World* world, const char* msg, int32_t length);

}  // namespace orvane
