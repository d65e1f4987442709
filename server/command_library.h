// The command library: every server command under its two names ("/" + name
// and the bare name) and its number, the running of a handler with its error
// codes and exceptions turned into "/fail" replies and log lines, and the
// builders of "/done" and "/fail".
//
// The library is filled once at start-up (CommandLibrary_Init, then
// Command_Register for each command) before the first message is performed,
// and only read afterwards, on the audio thread, without locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/command_facts.h"
#include "server/osc_arg_reader.h"
#include "server/reply_route.h"

namespace orvane {

struct World;
class HashTable;

// A command handler: the World, the size of the argument bytes (what follows
// the address: type tags, then the arguments), the argument bytes and the
// route replies go through. Returns an error code, 0 for success, or the
// result of Command_Fail for a failure with a text of its own. Handlers read
// their arguments with OscArgReader (server/osc_arg_reader.h). They run on
// the audio thread, where a throw allocates: a failure a client can cause is
// returned, never raised. HX_LibCmd::Perform still contains an int or a
// std::exception that escapes a handler.
using CmdFunc = int32_t (*)(World* world, int32_t size, const char* args, const ReplyRoute* route);

// Error codes of the handlers; HX_ErrorString gives their texts.
enum : int32_t {
  kErr_None = 0,
  kErr_Failed = 1,
  kErr_NodeNotFound = 2,
  kErr_TargetNodeNotFound = 3,
  kErr_GroupNotFound = 4,
  kErr_GraphDefNotFound = 5,
  kErr_NoSuchCommand = 6,
  kErr_WrongArgType = 7,
  kErr_IndexOutOfRange = 8,
  kErr_AccessDenied = 9,
  kErr_NoReplyPort = 10,
  kErr_InvalidControlIndex = 11,
  kErr_AlreadyLoggedIn = 12,
  kErr_NotLoggedIn = 13,
  kErr_TooManyUsers = 14,
  kErr_TooManyNodes = 15,
  kErr_DuplicateNodeID = 16,
  kErr_ReservedNodeID = 17,
  kErr_ReplaceRootGroup = 18,
  kErr_OutOfRealTimeMemory = 19,
  kErr_UnsupportedHeaderFormat = 20,
  kErr_UnsupportedSampleFormat = 21,
  kErr_BufGenNotFound = 22,
};

// The code Command_Fail returns: internal to the library, never answered as
// a code.
inline constexpr int32_t kErr_FailedWithText = -0x7FFF;

inline constexpr int32_t kNumCommandNumbers = 68;
inline constexpr int32_t kNamedObjNameWords = 8;    // names of at most 31 characters
inline constexpr size_t kErrorTextBytes = 128;      // room for every error text
inline constexpr int32_t kReplyBufferBytes = 8192;  // "/done" and "/fail" messages

class HX_NamedObj {
 public:
  HX_NamedObj();
  virtual ~HX_NamedObj();

  const char* name() const { return reinterpret_cast<const char*>(mName); }
  // Stores the name (words zero-filled after it) and its hash; false, and the
  // object keeps its name, when the name has more than 31 characters.
  bool SetName(const char* name);

  int32_t mName[kNamedObjNameWords];
  uint32_t mHash;
};

class HX_LibCmd : public HX_NamedObj {
 public:
  explicit HX_LibCmd(CmdFunc func, const CommandFacts* facts = nullptr);
  ~HX_LibCmd() override;

  // Runs the handler. A non-zero code, a failure with a text (Command_Fail,
  // or Command_Raise within the handler), a raised int (0 counts as
  // success) or a std::exception is answered with
  // "/fail" and logged while error notification is on (mFailReplies
  // non-zero, mBundleFailReplies not above 0); a failure with a text, like a
  // std::exception, is answered with its text and returns kErr_Failed. No
  // exception leaves this function.
  int32_t Perform(World* world, int32_t size, const char* args, const ReplyRoute* route);

  CmdFunc mFunc;
  // What the command's row in the command table says of it
  // (server/command_facts.h), registered with the entry; none for a command
  // no row registered.
  const CommandFacts* mFacts;
};

// The commands by number; the table by name is private to the library.
extern HX_LibCmd* gCommandsByNumber[kNumCommandNumbers];
// The node ID most recently read from a node argument; the texts of codes 2,
// 3 and 4 print it.
extern int32_t gLastReadNodeId;

// A handler's failure with a text of its own, formatted into the library's
// one failure text (audio thread only, like the handlers; cut to fit a
// "/fail"): return what it returns, and the library answers "/fail" with the
// text. Allocates nothing and throws nothing.
[[nodiscard]] int32_t Command_Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same, with the number the failure is about after the text
// ("/fail" ,ssi name text value): the buffer a buffer command named.
[[nodiscard]] int32_t Command_FailNaming(int32_t value, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The failure of a reply too large for its message: "buffer overflow".
[[nodiscard]] int32_t Command_FailOverflow();
// The text of the last Command_Fail or Command_Raise.
const char* Command_FailureText();

// The failure of a copy the real-time pool cannot hold.
inline constexpr char kAllocFailedText[] = "alloc failed, increase server's memory allocation (e.g. via the -m option)";

// A failure with a text met where no code can be handed back: inside a
// plug-in's or a unit's command function, which return nothing. Formats the
// text as Command_Fail does and marks it raised; HX_LibCmd::Perform answers
// the command whose handler is running with "/fail" and the text, as if the
// handler had returned Command_Fail's code. A raise counts only for the
// command function it is made in. Allocates nothing and throws nothing.
void Command_Raise(const char* format, ...) __attribute__((format(printf, 1, 2)));
// True once after a Command_Raise (its text is Command_FailureText()), for
// what runs a command function outside HX_LibCmd::Perform; clears the mark.
bool Command_TakeRaised();

// Creates the table by name (room for 64, 128 slots, growable) once; later calls keep
// the existing library. Raises the HashTable allocation failure.
void CommandLibrary_Init();
bool CommandLibrary_Exists();

// Registers a command under "/" + name and under name, and under its number
// when 0 <= number < 68 (any other number registers the names only), each
// entry carrying facts (which must outlive the library; none for a command
// without a row). Names registered before keep their first command.
// Returns 0.
int32_t Command_Register(const char* name, int32_t number, CmdFunc func, const CommandFacts* facts = nullptr);

// Lookups used when a message is performed: the address as it stands in the
// message (terminated and zero-padded, length bytes; need not be aligned),
// and the command number (none for 68 and above, or an empty number).
HX_LibCmd* CommandLibrary_FindByName(const char* address, int32_t length);
HX_LibCmd* CommandLibrary_FindByNumber(int32_t number);

// The command a message names, with what its row says of it and its
// arguments: the one lookup behind every look at a message (the performer,
// the room its answers take, the buffers it touches, the memory it will ask
// for, the cutting of a bundle, a cold switch's answers), so that each reads
// the name as the performer does and asks the row, never the name, what the
// command does.
struct MessageCommand {
  // None for a name no command has.
  HX_LibCmd* command = nullptr;
  // What the command's row says of it (server/command_facts.h); none also for
  // a command no row registered.
  const CommandFacts* facts = nullptr;
  // What the name takes: 4 for a command number, else the address up to the
  // first word whose last byte is 0. 0 when the name does not end within the
  // message; command is none then.
  uint32_t nameBytes = 0;
  // What follows the name (type tags, then the arguments): what the handler
  // is given.
  const char* argumentBytes = nullptr;
  int32_t argumentSize = 0;

  // A reader of the arguments from the first.
  OscArgReader arguments() const { return OscArgReader(argumentBytes, argumentSize); }
};
// The command a message (length bytes) names: by its number when its first
// byte is 0, else by its address. Any thread once the library is filled;
// reads only within the message.
MessageCommand CommandLibrary_FindForMessage(const uint8_t* message, uint32_t length);

// Writes the code's text into buffer (cut to size, always terminated).
void HX_ErrorString(int32_t code, char* buffer, size_t size = kErrorTextBytes);

// Copies src and 1 to 4 zero bytes so that the copy ends on a 4-byte boundary
// counted from dst; returns the position after the last zero byte.
char* Str_CopyPadded(char* dst, const char* src);

// "/done" and "/fail" through the route. Each builds its message in a buffer
// of its own and has sent it when it returns; a message that does not fit
// 8,192 bytes is not sent (Reply_SendDoneArgs and Reply_SendFail then
// return false; a handler answers that with Command_FailOverflow). A route
// without a reply function sends nothing.
void Reply_SendDone(const ReplyRoute* route, const char* cmdName);
void Reply_SendDoneInt(const ReplyRoute* route, const char* cmdName, int32_t value);
// One argument per character of tags: 'i' int, 'h' int64_t, 'f' double (sent
// as float32), 'd' double, 's' const char*, 'b' int size then const void*
// bytes; any other character takes nothing and adds only its tag.
bool Reply_SendDoneArgs(const ReplyRoute* route, const char* cmdName, const char* tags, ...);
bool Reply_SendFail(const ReplyRoute* route, const char* cmdName, const char* text);
void Reply_SendFailInt(const ReplyRoute* route, const char* cmdName, const char* text, int32_t value);
// "/synced" id through the route: the answer of "sync", given by the command
// or, for a sync held back behind background loads, by the loader.
void Reply_SendSynced(const ReplyRoute* route, int32_t id);

}  // namespace orvane
