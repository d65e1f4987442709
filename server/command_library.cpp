/*
 * Maps the commands' names and numbers to handlers, runs a handler and turns whatever goes wrong
 * in it into a log line and a "/fail" reply. CommandLibrary_Init must come first: registering does
 * nothing without the table. A message is then resolved by its leading bytes, and Perform collects
 * the handler's result from its return code, an exception or a raise. The failure text, its number
 * and the raised flag are plain globals shared by all handlers, so one thread at a time may
 * perform, and a text lasts only until the next failure. Replies are built on the stack and sent
 * only when they fit.
 */
#include "server/command_library.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "engine/services/ring_log.h"
#include "platform/printable_text.h"
#include "server/command_outcome.h"
#include "server/hash_table.h"
#include "server/osc_bytes.h"
#include "server/packet_writer.h"
#include "server/world.h"

namespace orvane {

namespace {
HashTable* gCommandsByName = nullptr;
// Room for what a "/fail" carries beside its address and command name.
char gFailureText[kReplyBufferBytes - 64] = {};
}  // namespace

// Points at the same objects as the table's slash entries and owns nothing; null where no command
// took the number.
HX_LibCmd* gCommandsByNumber[kNumCommandNumbers] = {};
// Printed into the node and group texts of HX_ErrorString, so it must hold the id in question
// before such a code is formatted.
int32_t gLastReadNodeId = 0;

namespace {

// Lets code that cannot return an error code make the running command fail; Perform reads and
// clears it.
bool gFailureRaised = false;
// The number the last failure names after its text, if it names one.
std::optional<int32_t> gFailureValue;

// Drops the previous failure's number first, or a later failure without one would be sent with it.
void FormatFailure(const char* format, va_list args) {
  gFailureValue.reset();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // Cuts a text that is too long. No argument may point into gFailureText itself, since vsnprintf
  // must not read the buffer it writes.
  std::vsnprintf(gFailureText, sizeof gFailureText, format, args);
#pragma GCC diagnostic pop
}

}  // namespace

// Returns the code that makes Perform send the stored text, so a handler can end with "return
// Command_Fail(...)".
int32_t Command_Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatFailure(format, args);
  va_end(args);
  return kErr_FailedWithText;
}

int32_t Command_FailNaming(int32_t value, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatFailure(format, args);
  va_end(args);
  // Set after FormatFailure, which clears it.
  gFailureValue = value;
  return kErr_FailedWithText;
}

void Command_Raise(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatFailure(format, args);
  va_end(args);
  gFailureRaised = true;
}

// Reads and clears in one step, so that one raise fails at most one command.
bool Command_TakeRaised() { return std::exchange(gFailureRaised, false); }

int32_t Command_FailOverflow() { return Command_Fail("buffer overflow"); }

const char* Command_FailureText() { return gFailureText; }

// ---------------------------------------------------------------------------
// Named objects and commands

HX_NamedObj::HX_NamedObj() {
  Name_Store(mName, kNamedObjNameWords, "?");
  mHash = Hash_Name(mName);
}

HX_NamedObj::~HX_NamedObj() = default;

bool HX_NamedObj::SetName(const char* name) {
  // The last byte is kept for the ending 0: 8 words hold 31 characters. A refused name leaves the
  // old name and hash as they were.
  if (!name || std::strlen(name) > kNamedObjNameWords * 4 - 1) return false;
  // Str_CopyPadded pads only to the next word, so the words beyond it are cleared here; lookups
  // compare against names that are zero to the end.
  std::memset(mName, 0, sizeof mName);
  Str_CopyPadded(reinterpret_cast<char*>(mName), name);
  mHash = Hash_Name(mName);
  return true;
}

// Keeps the facts pointer and copies nothing, so what it points to must outlive the entry. It may
// be null, and readers of a message's facts must check for that.
HX_LibCmd::HX_LibCmd(CmdFunc func, const CommandFacts* facts) : mFunc(func), mFacts(facts) {}

HX_LibCmd::~HX_LibCmd() = default;

namespace {

// Decides only whether the client is told: the flag must be on and the bundle count must not be
// above 0. Failures with a text are logged either way.
bool ErrorNotificationOn(const World* world) {
  return world && world->mFailReplies != 0 && world->mBundleFailReplies <= 0;
}

// A reply that cannot be built (its text too long) is logged instead; nothing
// may escape the command library.
void SendFailSafely(const ReplyRoute* route, const char* name, const char* text,
                    std::optional<int32_t> value = std::nullopt) {
  try {
    if (value) {
      Reply_SendFailInt(route, name, text, *value);
    } else if (!Reply_SendFail(route, name, text)) {
      ring_log("ERROR: %s: /fail not sent: buffer overflow", name);
    }
  } catch (const std::exception& e) {
    ring_log("ERROR: %s: /fail not sent: %s", name, platform::ClientText(e.what()).c_str());
  } catch (...) {
    ring_log("ERROR: %s: /fail not sent", name);
  }
}

}  // namespace

// Failures with a text and std::exceptions come back as kErr_Failed; other codes are returned
// unchanged, after their standard text has been sent if replies are on.
int32_t HX_LibCmd::Perform(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  int32_t code;
  // A raise made before this handler ran (by a unit outside any command) is
  // not this command's.
  (void)Command_TakeRaised();
  try {
    code = mFunc ? mFunc(world, size, args, route) : kErr_None;
    // The flag is taken before the code is tested, so it is cleared even when the handler failed
    // by itself. A raise only turns success into failure; it does not replace the handler's own
    // code.
    if (Command_TakeRaised() && code == kErr_None) code = kErr_FailedWithText;
  } catch (int value) {
    ring_log("ERROR: %s threw int exception: %d", name(), value);
    // From here a thrown int is handled exactly like a returned code.
    code = value;
  } catch (const std::exception& e) {
    ring_log("ERROR: %s threw std::exception: %s", name(), platform::ClientText(e.what()).c_str());
    if (ErrorNotificationOn(world)) {
      // Sent inside the catch block because the text of what() lives no longer than the exception.
      SendFailSafely(route, name(), e.what());
      ring_log("FAILURE IN SERVER %s %s", name(), platform::ClientText(e.what()).c_str());
    }
    return kErr_Failed;
  } catch (...) {
    code = kErr_Failed;
  }
  if (code == kErr_None) return kErr_None;
  if (code == kErr_FailedWithText) {
    ring_log("ERROR: %s failed: %s", name(), platform::ClientText(gFailureText).c_str());
    if (ErrorNotificationOn(world)) {
      SendFailSafely(route, name(), gFailureText, gFailureValue);
      ring_log("FAILURE IN SERVER %s %s", name(), platform::ClientText(gFailureText).c_str());
    }
    return kErr_Failed;
  }
  // With replies off, a plain code is returned without a log line.
  if (!ErrorNotificationOn(world)) return code;

  char text[kErrorTextBytes];
  HX_ErrorString(code, text, sizeof text);
  SendFailSafely(route, name(), text);
  // Only the log line differs for this case; the client has already been sent the same "/fail" as
  // for any other command.
  if (code == kErr_NodeNotFound && std::strcmp(name(), "/n_free") == 0)
    ring_log("/n_free: %s - nothing to free", text);
  else
    ring_log("WARNING: %s failed - %s", name(), text);
  return code;
}

// ---------------------------------------------------------------------------
// The library

void CommandLibrary_Init() {
  // A second call keeps the table and the commands in it.
  if (gCommandsByName) return;
  // The name and hash sit after the object pointer; measured on a real object
  // rather than assumed.
  const HX_LibCmd probe(nullptr);
  const auto* base = reinterpret_cast<const char*>(&probe);
  const size_t nameOffset = static_cast<size_t>(reinterpret_cast<const char*>(probe.mName) - base);
  const size_t hashOffset = static_cast<size_t>(reinterpret_cast<const char*>(&probe.mHash) - base);
  gCommandsByName = new HashTable(64, true, nameOffset, hashOffset);
}

bool CommandLibrary_Exists() { return gCommandsByName != nullptr; }

// Enters each command twice, as "/name" and as "name", in two separate objects, so that a client
// may use either spelling. The result is 0 even when nothing was entered.
int32_t Command_Register(const char* name, int32_t number, CmdFunc func, const CommandFacts* facts) {
  if (!gCommandsByName || !name) return 0;
  char slashName[256];
  // A name cut off at 255 characters is still far longer than an entry holds, so SetName refuses
  // it and no shortened name gets in.
  std::snprintf(slashName, sizeof slashName, "/%s", name);

  // A name that does not fit an entry is not entered at all: left as "?" it
  // would make the address "?" run the command.
  auto* withSlash = new HX_LibCmd(func, facts);
  if (!withSlash->SetName(slashName) || !gCommandsByName->add(withSlash)) {
    delete withSlash;
    withSlash = nullptr;
  }
  auto* bare = new HX_LibCmd(func, facts);
  if (!bare->SetName(name) || !gCommandsByName->add(bare)) delete bare;
  if (!withSlash) ring_log("ERROR: command %s not registered (name too long or taken)", name);

  // The number leads to the slash entry, so replies to a message sent by number name the command
  // with its slash. A number outside the table, such as -1, leaves the command reachable by name
  // only.
  if (number >= 0 && number < kNumCommandNumbers && withSlash) gCommandsByNumber[number] = withSlash;
  return 0;
}

// The length includes the padding: "/sync" has 5 characters and is looked up with 8 bytes.
HX_LibCmd* CommandLibrary_FindByName(const char* address, int32_t length) {
  // A registered name fits 8 words; a longer address cannot match. The copy
  // also gives the words their alignment.
  if (!gCommandsByName || !address || length <= 0 || length > kNamedObjNameWords * 4 || (length & 3)) return nullptr;
  // Zeroed in full to match how SetName stores names: "/sync" fills two words and the rest must be
  // 0 on both sides.
  int32_t words[kNamedObjNameWords] = {};
  std::memcpy(words, address, static_cast<size_t>(length));
  // The last copied word ends the name.
  if ((words[length / 4 - 1] & static_cast<int32_t>(0xFF000000u)) != 0) return nullptr;
  return gCommandsByName->findAs<HX_LibCmd>(Hash_Name(words), words);
}

HX_LibCmd* CommandLibrary_FindByNumber(int32_t number) {
  if (number < 0 || number >= kNumCommandNumbers) return nullptr;
  return gCommandsByNumber[number];
}

// A message with no usable name gives an empty result. An unknown command still gets its argument
// position and size, with command and facts null.
MessageCommand CommandLibrary_FindForMessage(const uint8_t* message, uint32_t length) {
  MessageCommand found;
  if (!message || length < 4 || length > static_cast<uint32_t>(INT32_MAX)) return found;
  const auto* bytes = reinterpret_cast<const char*>(message);
  if (bytes[0] == '\0') {
    // A first byte of 0 marks a command number in the fourth byte: 00 00 00 05 finds number 5, and
    // the arguments start at byte 4.
    found.command = CommandLibrary_FindByNumber(message[3]);
    found.nameBytes = 4;
  } else {
    // The performer's rule: a name that ends in a word with a 0 as its last
    // byte. A registered name's words end the same under any reading.
    const char* end = osc_bytes::OscStringEnd(bytes, bytes + length);
    if (!end) return found;
    found.nameBytes = static_cast<uint32_t>(end - bytes);
    found.command = CommandLibrary_FindByName(bytes, static_cast<int32_t>(found.nameBytes));
  }
  found.facts = found.command ? found.command->mFacts : nullptr;
  found.argumentBytes = bytes + found.nameBytes;
  // For "/n_free" with one int, 16 bytes in all, the name takes 8 and leaves 8: the tags ",i" with
  // padding, then the int.
  found.argumentSize = static_cast<int32_t>(length - found.nameBytes);
  return found;
}

// ---------------------------------------------------------------------------
// Error texts and replies

void HX_ErrorString(int32_t code, char* buffer, size_t size) {
  // Indexed by error code, so the order must follow the kErr_ values.
  static const char* const kTexts[] = {
      "none",
      "failed",
      "Node %i not found",
      "target Node %i not found",
      "Group %i not found",
      "SynthDef not found",
      "no such command",
      "wrong argument type",
      "index out of range",
      "access denied",
      "no reply port",
      "invalid control index",
      "already logged in",
      "not logged in",
      "too many users",
      "too many nodes",
      "duplicate node ID",
      "negative node IDs are reserved",
      "can't replace group 0",
      "out of real time memory",
      "unsupported header format",
      "unsupported sample format",
      "buf gen routine not found",
  };
  if (!buffer || size == 0) return;
  constexpr int32_t kCount = static_cast<int32_t>(sizeof kTexts / sizeof kTexts[0]);
  // These texts alone contain %i and serve as formats; the others are printed through "%s".
  if (code >= kErr_NodeNotFound && code <= kErr_GroupNotFound) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(buffer, size, kTexts[code], gLastReadNodeId);
#pragma GCC diagnostic pop
    return;
  }
  // The table ends at 22, so 23 or a negative code gives "unknown error".
  std::snprintf(buffer, size, "%s", (code >= 0 && code < kCount) ? kTexts[code] : "unknown error");
}

char* Str_CopyPadded(char* dst, const char* src) {
  const size_t len = std::strlen(src);
  std::memcpy(dst, src, len);
  char* p = dst + len;
  // Writes one to four zeros, so even a full word gets an ending: "abc" takes 4 bytes, "abcd"
  // takes 8. The caller must provide that room.
  do {
    *p++ = '\0';
  } while ((p - dst) & 3);
  return p;
}

namespace {

// A message that did not fit its buffer is not sent.
bool SendDoneOrFail(const ReplyRoute* route, PacketWriter& w) {
  if (w.overflowed()) return false;
  // Without a route there is nobody to tell, which counts as success; false means only that the
  // message did not fit.
  if (route) ReplyRoute_Send(*route, w.data(), w.size());
  return true;
}

// A missing name is sent as the empty string.
bool SendOutcome(const ReplyRoute* route, CommandOutcome outcome, const char* cmdName, const char* text,
                 std::optional<int32_t> value) {
  char buffer[kReplyBufferBytes];
  PacketWriter w(buffer, sizeof buffer);
  write_command_outcome(w, outcome, cmdName ? cmdName : "", text, value);
  return SendDoneOrFail(route, w);
}

}  // namespace

void Reply_SendDone(const ReplyRoute* route, const char* cmdName) {
  SendOutcome(route, CommandOutcome::Done, cmdName, nullptr, std::nullopt);
}

void Reply_SendDoneInt(const ReplyRoute* route, const char* cmdName, int32_t value) {
  SendOutcome(route, CommandOutcome::Done, cmdName, nullptr, value);
}

bool Reply_SendDoneArgs(const ReplyRoute* route, const char* cmdName, const char* tags, ...) {
  if (!tags) tags = "";
  char buffer[kReplyBufferBytes];
  PacketWriter w(buffer, sizeof buffer);
  w.addString("/done");
  const size_t numTags = std::strlen(tags);
  // Two more than the caller's tags, for the comma and the command name's own 's': "if" becomes
  // ",sif".
  char* tagText = w.addStringSpace(2 + numTags);
  if (!tagText) return false;
  tagText[0] = ',';
  tagText[1] = 's';
  std::memcpy(tagText + 2, tags, numTags);
  w.addString(cmdName);
  va_list args;
  va_start(args, tags);
  // Arguments must match the tags in type and order: an 'h' needs a real int64_t, and 'f' arrives
  // as a double by promotion. Other letters would stay in the tag text without a value, so only
  // these six may be passed.
  for (const char* t = tags; *t; ++t) {
    switch (*t) {
      case 'i': w.addInt32(va_arg(args, int)); break;
      case 'h': w.addInt64(va_arg(args, int64_t)); break;
      case 'f': w.addFloat(static_cast<float>(va_arg(args, double))); break;
      case 'd': w.addDouble(va_arg(args, double)); break;
      case 's': w.addString(va_arg(args, const char*)); break;
      case 'b': {
        // A blob takes two arguments, size then pointer; both are read even when the pointer is
        // null, to keep the later ones in step.
        const int n = va_arg(args, int);
        const void* bytes = va_arg(args, const void*);
        w.addBlob(bytes, bytes ? n : 0);
        break;
      }
      default: break;
    }
  }
  va_end(args);
  return SendDoneOrFail(route, w);
}

bool Reply_SendFail(const ReplyRoute* route, const char* cmdName, const char* text) {
  return SendOutcome(route, CommandOutcome::Fail, cmdName, text ? text : "", std::nullopt);
}

void Reply_SendFailInt(const ReplyRoute* route, const char* cmdName, const char* text, int32_t value) {
  SendOutcome(route, CommandOutcome::Fail, cmdName, text ? text : "", value);
}

void Reply_SendSynced(const ReplyRoute* route, int32_t id) {
  // The message takes 16 bytes: 8 for the address, 4 for the tags and 4 for the id.
  char buffer[32];
  PacketWriter w(buffer, sizeof buffer);
  w.addString("/synced");
  w.addString(",i");
  w.addInt32(id);
  SendDoneOrFail(route, w);
}

}  // namespace orvane
