/*
 * Queues triggers, node replies and node events in the rings of their World, and later turns each
 * waiting record into one OSC message. A post goes through one template, which evicts the oldest
 * record of a full ring. A drain looks at the front record, sends it, and pops it only when the
 * sender answers true, so true means "done with", whether sent or dropped, and false means "offer
 * again". A reply also owns a pool block, freed on eviction or by its sender.
 */
#include "server/node_fifos.h"

#include <atomic>
#include <cstring>
#include <string_view>

#include "engine/services/ring_log.h"
#include "platform/printable_text.h"
#include "server/packet_writer.h"
#include "server/world.h"

namespace orvane {

namespace {

// Indexed by mType, so the order must follow NodeEventType: kNodeEvent_Move is 4 and picks
// "/n_move".
const char* const kNodeEventAddresses[] = {"/n_go", "/n_end", "/n_on", "/n_off", "/n_move", "/n_info"};

std::atomic<uint64_t> gDropped{0};

// Posts into a ring, dropping its oldest record when it is full; release
// gives back what a dropped record holds.
template <typename T>
void Post(NodeFifo<T> WorldPrivate::*ring, const T& msg, void (*release)(const T&) = nullptr) {
  if (!msg.mWorld || !msg.mWorld->mPrivate) return;
  T oldest;
  // oldest is filled only when the ring was full, so it may be read only after a true answer. With
  // 8192 slots, 8191 records can wait and the next post evicts one.
  if (!(msg.mWorld->mPrivate->*ring).WriteOverOldest(msg, &oldest)) return;
  if (release) release(oldest);
  gDropped.fetch_add(1, std::memory_order_relaxed);
}

void ReleaseNodeReply(const NodeReplyMsg& msg) {
  if (msg.mRTMemory && msg.mWorld) World_Free(msg.mWorld, msg.mRTMemory);
}

}  // namespace

void NodeFifos_PostTrigger(const TriggerMsg& msg) { Post(&WorldPrivate::mTriggers, msg); }
void NodeFifos_PostNodeReply(const NodeReplyMsg& msg) { Post(&WorldPrivate::mNodeMsgs, msg, ReleaseNodeReply); }
void NodeFifos_PostNodeEvent(const NodeEventMsg& msg) { Post(&WorldPrivate::mNodeEvents, msg); }

uint64_t NodeFifos_Dropped() { return gDropped.load(std::memory_order_relaxed); }

bool World_SendToClients(World* world, const char* msg, int32_t length) {
  if (!world || !world->mPrivate) return true;
  WorldPrivate* p = world->mPrivate;
  // True lets the drain pop the record; with nobody listening, records would otherwise pile up
  // until the ring is full.
  if (p->mClients.size() == 0) return true;
  if (p->mNotifyChannel) return p->mNotifyChannel->sendToClients(msg, length);
  // Results of direct sends are not looked at, so only a channel can make a record wait.
  for (const ReplyRoute& client : p->mClients) ReplyRoute_Send(client, msg, length);
  return true;
}

bool World_SendTrigger(const TriggerMsg& msg) {
  char buffer[64];
  PacketWriter w(buffer, sizeof buffer);
  w.addString("/tr");
  w.addString(",iif");
  w.addInt32(msg.mNodeID);
  w.addInt32(msg.mTriggerID);
  w.addFloat(msg.mValue);
  return World_SendToClients(msg.mWorld, w.data(), w.size());
}

bool World_SendNodeEvent(const NodeEventMsg& msg) {
  // Answering false here would block the ring for good, since the same record would be refused at
  // every drain.
  if (msg.mType < kNodeEvent_Go || msg.mType > kNodeEvent_Info) {
    ring_log("ERROR: node event of unknown type %d for node %d dropped", msg.mType, msg.mNodeID);
    return true;
  }
  // The longest case is a group's "/n_move": 8 bytes of address, 12 of tags and 28 of integers, 48
  // in all.
  char buffer[64];
  PacketWriter w(buffer, sizeof buffer);
  w.addString(kNodeEventAddresses[msg.mType]);
  const bool group = msg.mIsGroup != 0;
  w.addString(group ? ",iiiiiii" : ",iiiii");
  w.addInt32(msg.mNodeID);
  w.addInt32(msg.mParentID);
  w.addInt32(msg.mPrevID);
  w.addInt32(msg.mNextID);
  w.addInt32(group ? 1 : 0);
  if (group) {
    w.addInt32(msg.mHeadID);
    w.addInt32(msg.mTailID);
  }
  return World_SendToClients(msg.mWorld, w.data(), w.size());
}

bool World_SendNodeReply(const NodeReplyMsg& msg) {
  // Checked before building, so that an oversized reply is dropped here rather
  // than as an exception in the middle of the block.
  const int64_t nameLen = msg.mCmdNameSize > 0 && msg.mCmdName ? msg.mCmdNameSize : 0;
  const int64_t numValues = msg.mNumValues > 0 && msg.mValues ? msg.mNumValues : 0;
  // The 3 counts ',' and the two 'i' tags, the 8 their integers. A 5-character name with 2 values
  // takes 8 + 8 + 8 + 8 = 32 bytes. The sum is 64-bit so that a huge mNumValues cannot wrap below
  // the limit.
  const int64_t bytes = OscPaddedStringBytes(nameLen) + OscPaddedStringBytes(3 + numValues) + 8 + 4 * numValues;
  if (bytes > kNotificationBufferBytes) {
    // The name has no terminator, so the search for its end is bounded by its size, and by 64 to
    // keep the log line short.
    const size_t shown = nameLen > 0 ? strnlen(msg.mCmdName, static_cast<size_t>(nameLen > 64 ? 64 : nameLen)) : 0;
    ring_log("ERROR: node reply %s of node %d with %d values does not fit %d bytes, dropped",
             platform::ClientText(std::string_view(msg.mCmdName ? msg.mCmdName : "", shown)).c_str(), msg.mNodeID,
             msg.mNumValues, kNotificationBufferBytes);
  } else {
    char buffer[kNotificationBufferBytes];
    PacketWriter w(buffer, sizeof buffer);
    w.addString(msg.mCmdName, static_cast<size_t>(nameLen));
    char* tags = w.addStringSpace(static_cast<size_t>(3 + numValues));
    if (!tags) return true;  // measured above: cannot happen
    tags[0] = ',';
    tags[1] = 'i';
    tags[2] = 'i';
    for (int64_t i = 0; i < numValues; ++i) tags[3 + i] = 'f';
    w.addInt32(msg.mNodeID);
    w.addInt32(msg.mReplyID);
    for (int64_t i = 0; i < numValues; ++i) w.addFloat(msg.mValues[i]);
    // Leaves before the release: the record stays in its ring, and the next try reads the name and
    // values from the same block.
    if (!World_SendToClients(msg.mWorld, w.data(), w.size())) return false;
  }
  ReleaseNodeReply(msg);
  return true;
}

namespace {

// Sends the records of one ring, oldest first, until it is empty (true) or a
// record finds no room (false: it and those behind it stay for later).
template <typename T>
bool DrainFifo(NodeFifo<T>& fifo, bool (*send)(const T&)) {
  while (const T* m = fifo.Front()) {
    if (!send(*m)) return false;
    // Popped only after the send, because m points into the ring and a popped slot may be
    // refilled.
    fifo.Pop();
  }
  return true;
}

}  // namespace

// The && chain stops at the first ring that could not be emptied, so a refused trigger also holds
// back replies and events, and the rings keep their order.
void NodeFifos_Drain(World* world) {
  if (!world || !world->mPrivate) return;
  WorldPrivate* p = world->mPrivate;
  (void)(DrainFifo(p->mTriggers, World_SendTrigger) && DrainFifo(p->mNodeMsgs, World_SendNodeReply) &&
         DrainFifo(p->mNodeEvents, World_SendNodeEvent));
}

bool NodeFifos_Pending(const World* world) {
  if (!world || !world->mPrivate) return false;
  const WorldPrivate* p = world->mPrivate;
  return !p->mTriggers.IsEmpty() || !p->mNodeMsgs.IsEmpty() || !p->mNodeEvents.IsEmpty();
}

}  // namespace orvane
