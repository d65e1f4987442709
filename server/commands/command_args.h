// Argument conventions shared by the command handlers: node arguments, and
// replies that a handler builds itself and hands to a SendReplyCmd.
//
// Audio thread only, like every handler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

struct World;
struct Node;
struct OscArgReader;
struct ReplyRoute;

// The node named by the node argument at the cursor, or none.
//
// With type tags and a string at the cursor the argument is a path and a
// start ID: the path's letters walk from the start node ("h" first child and
// "t" last child of a group, "n" next and "p" previous sibling, "u" parent;
// any other letter stays). Otherwise it is an ID ("i", or "f" truncated;
// anything else reads as 0, and so does a missing argument: the root group).
// ID -1 names the node created last. The ID read (the start ID for a path) is
// stored in gLastReadNodeId for the error texts.
Node* Cmd_GetNode(World* world, OscArgReader& args);

// Largest reply message a handler may build (address, tags and arguments).
inline constexpr int32_t kHandlerReplyMaxBytes = 65516;

// Builds a reply whose arguments are not known in advance, in a block of the
// World's real-time pool that starts small and doubles as arguments arrive,
// so a reply of a few values needs only a few hundred bytes of the pool.
// When the pool cannot give the first block or a larger one, the builder
// lets go of its block, ok() turns false, every later add only counts
// toward the size limit below and send() returns 19. Each add checks the
// size first: a reply that would pass kHandlerReplyMaxBytes makes the
// builder full(), every later add does nothing, and send() returns
// Command_FailOverflow ("buffer overflow"), which the command library
// answers with "/fail". A caller that adds in a loop of a client's count
// stops when full(). Nothing is thrown. The destructor returns the block.
class ReplyBuilder {
 public:
  ReplyBuilder(World* world, const char* address);
  ~ReplyBuilder();
  ReplyBuilder(const ReplyBuilder&) = delete;
  ReplyBuilder& operator=(const ReplyBuilder&) = delete;

  // False when the pool ran out (a full builder is ok: it answers the
  // overflow).
  bool ok() const { return mBlock != nullptr || mFull; }
  // A reply past the size limit: nothing more is added.
  bool full() const { return mFull; }

  void addInt(int32_t value);
  void addFloat(float value);
  void addDouble(double value);
  void addString(const char* text);
  void addString(const char* text, size_t length);

  // Joins address, type tags and arguments into the whole message and
  // returns it (valid until the builder is destroyed); none when !ok().
  const char* finish(int32_t* size);

  // Finishes the reply and sends it with Cmd_SendReply. A full builder or a
  // message longer than limit gives Command_FailOverflow; 19 when the pool
  // ran out while the reply was built.
  int32_t send(const ReplyRoute* route, int32_t limit = kHandlerReplyMaxBytes);

 private:
  char* reserve(char tag, size_t bytes);
  bool grow(int64_t tagRoom, int64_t dataRoom);

  World* mWorld;
  // The address, then mTagRoom bytes for "," and the tags with their
  // padding, then mDataRoom bytes for the argument data.
  char* mBlock;
  int32_t mAddressBytes;
  int32_t mTagRoom;
  int32_t mDataRoom;
  int32_t mNumTags;
  int32_t mDataBytes;
  bool mFull = false;
};

// Sends a message built by a handler through a SendReplyCmd: the command is
// taken from the World's pool, copies the message into the pool and sends it
// through the route before this returns. 0, or 19 when the pool cannot hold
// the command or the copy.
int32_t Cmd_SendReply(World* world, const ReplyRoute* route, const char* msg, int32_t size);

}  // namespace orvane
