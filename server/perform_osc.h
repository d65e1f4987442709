// Performing OSC packets on the audio thread. The argument cursor that every
// command handler, buffer generator and unit command reads with is
// server/osc_arg_reader.h, included here for them.
//
// Every packet is hostile until shown otherwise: all readers here stay inside
// the bytes they were given, whatever sizes, type tags or strings the packet
// claims. A bad packet costs a log line (or, for a command that was found, a
// "/fail"), never a read past its end.
#pragma once

#include <cstdint>

#include "server/osc_arg_reader.h"
#include "server/reply_route.h"

namespace orvane {

struct World;

// Largest message or bundle performed; bundles nest at most this deep below
// the top one and hold at most this many elements.
inline constexpr int32_t kMaxOscPacketBytes = 65536;
inline constexpr int32_t kMaxBundleDepth = 8;
inline constexpr int32_t kMaxBundleElements = 256;
// Completion messages performed inside completion messages, at most.
inline constexpr int32_t kMaxCompletionDepth = 8;

struct OscPacket {
  const char* mData;
  int32_t mSize;
  ReplyRoute mReplyRoute;
};

// Performs one message: looks its command up by name or number and runs it.
// Returns the handler's error code, 1 for a refused message, 6 when no command
// matches (only a log line then; the sender gets no answer). A null route
// drops every reply.
int32_t PerformOSCMessage(World* world, int32_t size, const char* data, const ReplyRoute* route);

// Performs every element of a bundle, at once and in order; time tags are not
// looked at. Nested bundles are performed at depth + 1 up to kMaxBundleDepth.
void PerformOSCBundleTop(World* world, const OscPacket* packet);
void PerformOSCBundle(World* world, const OscPacket* packet, int32_t depth);

// A staged command's completion message: a bundle (>= 16 bytes starting
// "#bun") or a message, performed with the packet's route. Completion
// messages nest at most kMaxCompletionDepth deep; a deeper one is skipped with
// a log line. Always 0.
int32_t PerformCompletionMsg(World* world, const OscPacket* packet);

// Prints a message as debug lines: mode bit 0 parsed ("<prefix>[ ... ]"),
// bit 1 the first 64 bytes in hex.
void OscMessage_Dump(int32_t mode, int32_t size, const char* data, const char* prefix);

// The parsed form of a message as the dump prints it, "[ \"/n_free\", 1000 ]"
// (a client's text made printable), into out, terminated: cut to capacity
// bytes, ending "... ]", when longer. Returns its length (0 with capacity
// under 9 or no message). Allocates nothing: the refusals of the audio
// thread name a client's message with it.
int32_t OscMessage_Describe(int32_t size, const char* data, char* out, int32_t capacity);

}  // namespace orvane
