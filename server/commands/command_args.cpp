#include "server/commands/command_args.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "server/command_library.h"
#include "server/commands/sequenced_command.h"
#include "server/group.h"
#include "server/node.h"
#include "server/packet_writer.h"
#include "server/perform_osc.h"
#include "server/world.h"

namespace orvane {

// ---------------------------------------------------------------------------
// Node arguments

Node* Cmd_GetNode(World* world, OscArgReader& args) {
  if (args.hasTypeTags() && args.nextTag() == 's') {
    const char* path = args.nextString("");
    const int32_t start = args.nextInt(0);
    gLastReadNodeId = start;
    Node* node = World_FindNode(world, start);
    for (const char* p = path; node && *p; ++p) {
      switch (*p) {
        case 'h': node = node->mIsGroup ? static_cast<Group*>(node)->mHead : nullptr; break;
        case 't': node = node->mIsGroup ? static_cast<Group*>(node)->mTail : nullptr; break;
        case 'n': node = node->mNext; break;
        case 'p': node = node->mPrev; break;
        case 'u': node = node->mParent; break;
        default: break;
      }
    }
    return node;
  }
  const int32_t id = args.nextInt(0);
  gLastReadNodeId = id;
  return World_FindNode(world, id);
}

// ---------------------------------------------------------------------------
// Replies built by handlers
//
// One pool block: the address, then the room for "," and the type tags, then
// the argument data. A block that runs out of either room is replaced by one
// with twice that room; finish() moves the data down to follow the tags.

namespace {

// First rooms: 14 tags and 64 data bytes hold the usual small reply, in a
// block of the pool's smallest sizes.
constexpr int64_t kFirstTagRoom = 16;
constexpr int64_t kFirstDataRoom = 64;

// The room after growth: twice the old, at least what is needed, never more
// than a whole reply may take.
int64_t Enlarged(int64_t room, int64_t needed) {
  if (needed <= room) return room;
  return std::max(std::min<int64_t>(2 * room, kHandlerReplyMaxBytes), needed);
}

void PutBigEndian32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

}  // namespace

ReplyBuilder::ReplyBuilder(World* world, const char* address)
    : mWorld(world), mBlock(nullptr), mAddressBytes(0), mTagRoom(0), mDataRoom(0), mNumTags(0), mDataBytes(0) {
  const size_t length = std::strlen(address);
  const int64_t addressBytes = OscPaddedStringBytes(static_cast<int64_t>(length));
  if (addressBytes + 4 > kHandlerReplyMaxBytes) {
    mFull = true;
    return;
  }
  mAddressBytes = static_cast<int32_t>(addressBytes);
  if (!grow(kFirstTagRoom, kFirstDataRoom)) return;
  std::memset(mBlock, 0, static_cast<size_t>(addressBytes));
  std::memcpy(mBlock, address, length);
  mBlock[mAddressBytes] = ',';
}

ReplyBuilder::~ReplyBuilder() {
  if (mBlock) World_Free(mWorld, mBlock);
}

// Moves what is built into a block with the given rooms. On failure the
// builder lets go of everything: a reply with part of its arguments is never
// sent.
bool ReplyBuilder::grow(int64_t tagRoom, int64_t dataRoom) {
  auto* block =
      static_cast<char*>(World_Alloc(mWorld, static_cast<size_t>(int64_t{mAddressBytes} + tagRoom + dataRoom)));
  if (block && mBlock) {
    std::memcpy(block, mBlock, static_cast<size_t>(mAddressBytes + 1 + mNumTags));
    std::memcpy(block + mAddressBytes + tagRoom, mBlock + mAddressBytes + mTagRoom, static_cast<size_t>(mDataBytes));
  }
  if (mBlock) World_Free(mWorld, mBlock);
  mBlock = block;
  if (!block) return false;
  mTagRoom = static_cast<int32_t>(tagRoom);
  mDataRoom = static_cast<int32_t>(dataRoom);
  return true;
}

char* ReplyBuilder::reserve(char tag, size_t bytes) {
  // The message as it would stand with this argument: address, ",", the
  // tags with this one and their terminator padded, data and these bytes.
  const int64_t tagBytes = OscPaddedStringBytes(int64_t{mNumTags} + 2);
  const int64_t dataBytes = int64_t{mDataBytes} + static_cast<int64_t>(bytes);
  if (mFull || int64_t{mAddressBytes} + tagBytes + dataBytes > kHandlerReplyMaxBytes) {
    mFull = true;
    return nullptr;
  }
  if (mBlock && (tagBytes > mTagRoom || dataBytes > mDataRoom)) {
    grow(Enlarged(mTagRoom, tagBytes), Enlarged(mDataRoom, dataBytes));
  }
  if (!mBlock) {
    // Without a block the reply is still measured, so a caller adding values
    // in a loop of a client's count meets the size limit as it would with
    // memory, instead of going round up to 2^31 times doing nothing.
    ++mNumTags;
    mDataBytes = static_cast<int32_t>(dataBytes);
    return nullptr;
  }
  mBlock[mAddressBytes + 1 + mNumTags] = tag;
  ++mNumTags;
  char* at = mBlock + mAddressBytes + mTagRoom + mDataBytes;
  mDataBytes = static_cast<int32_t>(dataBytes);
  return at;
}

void ReplyBuilder::addInt(int32_t value) {
  if (char* p = reserve('i', 4)) PutBigEndian32(p, static_cast<uint32_t>(value));
}

void ReplyBuilder::addFloat(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  if (char* p = reserve('f', 4)) PutBigEndian32(p, bits);
}

void ReplyBuilder::addDouble(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  if (char* p = reserve('d', 8)) {
    PutBigEndian32(p, static_cast<uint32_t>(bits >> 32));
    PutBigEndian32(p + 4, static_cast<uint32_t>(bits));
  }
}

void ReplyBuilder::addString(const char* text) { addString(text, text ? std::strlen(text) : 0); }

void ReplyBuilder::addString(const char* text, size_t length) {
  if (length > static_cast<size_t>(kHandlerReplyMaxBytes)) {
    mFull = true;
    return;
  }
  const size_t total = static_cast<size_t>(OscPaddedStringBytes(static_cast<int64_t>(length)));
  if (char* p = reserve('s', total)) {
    std::memset(p, 0, total);
    if (length) std::memcpy(p, text, length);
  }
}

const char* ReplyBuilder::finish(int32_t* size) {
  *size = 0;
  if (!mBlock) return nullptr;
  // Every reserve left room for the padded tags, so they fit their room.
  const int64_t tagBytes = OscPaddedStringBytes(int64_t{mNumTags} + 1);
  char* tags = mBlock + mAddressBytes;
  std::memset(tags + 1 + mNumTags, 0, static_cast<size_t>(tagBytes - 1 - mNumTags));
  std::memmove(tags + tagBytes, tags + mTagRoom, static_cast<size_t>(mDataBytes));
  mTagRoom = static_cast<int32_t>(tagBytes);
  *size = mAddressBytes + static_cast<int32_t>(tagBytes) + mDataBytes;
  return mBlock;
}

int32_t ReplyBuilder::send(const ReplyRoute* route, int32_t limit) {
  if (mFull) return Command_FailOverflow();
  int32_t size = 0;
  const char* msg = finish(&size);
  if (!msg) return kErr_OutOfRealTimeMemory;
  if (size > limit) return Command_FailOverflow();
  return Cmd_SendReply(mWorld, route, msg, size);
}

int32_t Cmd_SendReply(World* world, const ReplyRoute* route, const char* msg, int32_t size) {
  return Cmd_RunSequenced<SendReplyCmd>(world, size, msg, route);
}

}  // namespace orvane
