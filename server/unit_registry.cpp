/*
 * Keeps named records of unit types, their commands, plug-in commands and buffer generators, and
 * finds them again by name. Registration checks its arguments, fills a zeroed heap record and
 * hands it to a hash table; lookups rebuild the same name key and search that table. Three tables
 * are shared by the whole process, while unit commands sit in a table owned by their unit type.
 * UnitRegistry_Init has to come first, and a type or generator must be registered before commands
 * or limits can be attached to it. PlugIn_RunCommand goes from an incoming message to a lookup and
 * then to the registered function.
 */
#include "server/unit_registry.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "server/command_library.h"
#include "server/hash_table.h"
#include "server/perform_osc.h"

namespace orvane {

namespace {

// Null until UnitRegistry_Init; until then registrations answer false and lookups find nothing.
HashTable* gUnitTypes = nullptr;
HashTable* gBufGens = nullptr;
HashTable* gPlugInCmds = nullptr;

// Every registry record holds its 8 name words at offset 0 and its hash right after.
constexpr size_t kNameOffset = 0;
constexpr size_t kHashOffset = kRegistryNameWords * sizeof(int32_t);
// Eight 4-byte words put the hash at byte 32. The tables get untyped records and only these
// offsets, so a field moved in one struct must stop the build here.
static_assert(offsetof(UnitType, mHash) == kHashOffset);
static_assert(offsetof(UnitCmd, mHash) == kHashOffset);
static_assert(offsetof(PlugInCmd, mHash) == kHashOffset);
static_assert(offsetof(BufGen, mHash) == kHashOffset);

// The limit of 31 leaves at least one zero byte in the 32 bytes of name words. An empty name
// passes.
bool NameFits(const char* name) { return name && std::strlen(name) <= kRegistryNameMaxChars; }

// Name words and hash of a record; false when the name does not fit.
template <typename Record>
bool SetName(Record* rec, const char* name) {
  if (!Name_Store(rec->mName, kRegistryNameWords, name)) return false;
  // Hashed from the stored words, as FindIn does; a different input on either side would make
  // records unfindable.
  rec->mHash = Hash_Name(rec->mName);
  return true;
}

// A zero-filled record from the ordinary heap, or none.
template <typename Record>
Record* NewRecord() {
  // Fields a registration doesn't set stay 0, which the limits read as no demand, any channel
  // count or no buffer argument.
  return static_cast<Record*>(std::calloc(1, sizeof(Record)));
}

// Adds a record; a growth failure counts as a refusal (registration never raises).
bool TableAdd(HashTable* table, void* rec) {
  // After false the caller still owns the record and has to free it.
  try {
    return table->add(rec);
  } catch (const std::exception&) {
    return false;
  }
}

// Record must be the type the table was filled with, since the cast is unchecked. The key is built
// on the stack.
template <typename Record>
Record* FindIn(const HashTable* table, const char* name) {
  if (!table || !NameFits(name)) return nullptr;
  int32_t words[kRegistryNameWords];
  Name_Store(words, kRegistryNameWords, name);
  return static_cast<Record*>(table->find(Hash_Name(words), words));
}

// Exactly one of plain and withReply is given.
bool RegisterUnitCmd(const char* unitName, const char* cmdName, UnitCmdFunc plain, UnitCmdReplyFunc withReply) {
  if (!NameFits(unitName) || !NameFits(cmdName) || (!plain && !withReply)) return false;
  UnitType* type = UnitType_Find(unitName);
  if (!type) return false;
  if (!type->mCmds) {
    try {
      // Made with the type's first command. If a later step fails, the empty table stays and
      // serves the next attempt.
      type->mCmds = new HashTable(4, true, kNameOffset, kHashOffset);
    } catch (const std::exception&) {
      return false;
    }
  }
  UnitCmd* cmd = NewRecord<UnitCmd>();
  if (!cmd) return false;
  SetName(cmd, cmdName);
  // Tells which union member is set, so it must be tested before either function is called.
  cmd->mWithReply = withReply != nullptr;
  if (withReply)
    cmd->mReplyFunc = withReply;
  else
    cmd->mFunc = plain;
  // A name the type already has keeps its first command; the answer stays true.
  if (!TableAdd(type->mCmds, cmd)) std::free(cmd);
  return true;
}

}  // namespace

void UnitRegistry_Init() {
  // Each table is tested on its own, so a call repeated after a failed allocation creates only
  // those still absent.
  if (!gUnitTypes) gUnitTypes = new HashTable(512, true, kNameOffset, kHashOffset);
  if (!gBufGens) gBufGens = new HashTable(512, true, kNameOffset, kHashOffset);
  if (!gPlugInCmds) gPlugInCmds = new HashTable(64, true, kNameOffset, kHashOffset);
}

bool UnitType_Register(const char* name, size_t allocSize, UnitCtorFunc ctor, UnitDtorFunc dtor, int32_t flags) {
  if (!gUnitTypes || !NameFits(name) || !ctor) return false;
  UnitType* type = NewRecord<UnitType>();
  if (!type) return false;
  SetName(type, name);
  // Rounds up to a multiple of 8: 100 becomes 107, then 104 once the low three bits are cleared;
  // 104 stays 104.
  type->mAllocSize = (uint64_t{allocSize} + 7) & ~uint64_t{7};
  type->mCtor = ctor;
  type->mDtor = dtor;
  type->mCmds = nullptr;
  type->mFlags = flags;
  if (!TableAdd(gUnitTypes, type)) {
    std::free(type);
    return false;
  }
  return true;
}

bool UnitCmd_Register(const char* unitName, const char* cmdName, UnitCmdFunc func) {
  return RegisterUnitCmd(unitName, cmdName, func, nullptr);
}

bool UnitCmd_RegisterWithReply(const char* unitName, const char* cmdName, UnitCmdReplyFunc func) {
  return RegisterUnitCmd(unitName, cmdName, nullptr, func);
}

bool PlugInCmd_Register(const char* name, PlugInCmdFunc func, void* userData) {
  if (!gPlugInCmds || !NameFits(name) || !func) return false;
  PlugInCmd* cmd = NewRecord<PlugInCmd>();
  if (!cmd) return false;
  SetName(cmd, name);
  cmd->mFunc = func;
  cmd->mUserData = userData;
  // A name already taken keeps its first command; the answer stays true.
  if (!TableAdd(gPlugInCmds, cmd)) std::free(cmd);
  return true;
}

bool BufGen_Register(const char* name, BufGenFunc func) {
  if (!gBufGens || !NameFits(name) || !func) return false;
  BufGen* gen = NewRecord<BufGen>();
  if (!gen) return false;
  SetName(gen, name);
  gen->mFunc = func;
  if (!TableAdd(gBufGens, gen)) {
    std::free(gen);
    return false;
  }
  return true;
}

bool UnitType_SetMinIO(const char* name, int32_t minInputs, int32_t minOutputs) {
  // Both counts are checked before anything is written, so a refused call changes neither.
  if (minInputs < 0 || minOutputs < 0) return false;
  UnitType* type = UnitType_Find(name);
  if (!type) return false;
  type->mMinInputs = minInputs;
  type->mMinOutputs = minOutputs;
  return true;
}

bool BufGen_SetMaxChannels(const char* name, int32_t maxChannels) {
  if (maxChannels < 0) return false;
  BufGen* gen = BufGen_Find(name);
  if (!gen) return false;
  gen->mMaxChannels = maxChannels;
  return true;
}

bool BufGen_SetBufferArgument(const char* name, int32_t argument) {
  if (argument < 0) return false;
  BufGen* gen = BufGen_Find(name);
  if (!gen) return false;
  gen->mBufferArgument = argument;
  return true;
}

std::optional<int32_t> BufGen_BufferNamed(const BufGen& gen, OscArgReader args) {
  if (gen.mBufferArgument <= 0) return std::nullopt;
  // With mBufferArgument 3 this skips two arguments and nextInt reads the third; with 1 it skips
  // none.
  for (int32_t i = 1; i < gen.mBufferArgument; ++i) args.skip();
  return args.nextInt(0);
}

UnitType* UnitType_Find(const char* name) { return FindIn<UnitType>(gUnitTypes, name); }

BufGen* BufGen_Find(const char* name) { return FindIn<BufGen>(gBufGens, name); }

PlugInCmd* PlugInCmd_Find(const char* name) { return FindIn<PlugInCmd>(gPlugInCmds, name); }

UnitCmd* UnitCmd_Find(const UnitType* type, const char* name) {
  // A type without commands has a null table, which FindIn answers with null.
  return type ? FindIn<UnitCmd>(type->mCmds, name) : nullptr;
}

int32_t PlugIn_RunCommand(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  if (!args || size <= 0) return 1;
  OscArgReader reader(args, size);
  if (reader.atEnd()) return 1;
  // Without type tags there is nothing to check, and the first argument is simply read as a
  // string.
  if (reader.hasTypeTags() && reader.nextTag() != 's') return 1;
  const char* name = reader.nextString(nullptr);
  if (!name) return 1;
  PlugInCmd* cmd = PlugInCmd_Find(name);
  if (!cmd) {
    // No registered name is longer than 31 characters; a longer one is cut
    // in the text so that the "/fail" reply carrying it always fits.
    constexpr int kShownChars = 255;
    return Command_Fail("%.*s not found", kShownChars, name);
  }
  // The reader already stands past the name, so the command starts at its own first argument.
  cmd->mFunc(world, cmd->mUserData, &reader, route);
  return 0;
}

}  // namespace orvane
