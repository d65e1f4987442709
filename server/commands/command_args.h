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

// Builds a reply whose arguments are not known in advance. The working space
// (about 80 KB) is one block of the World's real-time pool, taken by the
// constructor (ok() is false, and every add does nothing, when the pool has
// no room: the handler then returns 19) and returned by the destructor. Each
// add checks the room left; a reply that would pass kHandlerReplyMaxBytes
// raises "buffer overflow" (Packet_ThrowOverflow), which the command library
// answers with "/fail".
class ReplyBuilder {
 public:
  ReplyBuilder(World* world, const char* address);
  ~ReplyBuilder();
  ReplyBuilder(const ReplyBuilder&) = delete;
  ReplyBuilder& operator=(const ReplyBuilder&) = delete;

  bool ok() const { return mBlock != nullptr; }

  void addInt(int32_t value);
  void addFloat(float value);
  void addDouble(double value);
  void addString(const char* text);
  void addString(const char* text, size_t length);

  int32_t numArgs() const { return mNumTags; }

  // Joins address, type tags and arguments into the whole message and
  // returns it (valid until the builder is destroyed); none when !ok().
  const char* finish(int32_t* size);

 private:
  char* reserve(char tag, size_t bytes);

  World* mWorld;
  char* mBlock;
  int32_t mAddressBytes;
  int32_t mNumTags;
  int32_t mDataBytes;
};

// Sends a message built by a handler through a SendReplyCmd: the command is
// taken from the World's pool, copies the message into the pool and sends it
// through the route before this returns. 0, or 19 when the pool cannot hold
// the command or the copy.
int32_t Cmd_SendReply(World* world, const ReplyRoute* route, const char* msg, int32_t size);

}  // namespace orvane
