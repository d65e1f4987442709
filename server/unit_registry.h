// Registries of unit types, unit commands, plug-in commands and buffer
// generators.
//
// Families register what they offer at start-up through the plug-in interface
// (registerUnit, registerUnitCmd, registerUnitCmdWithReply, registerPlugInCmd,
// registerBufGen, setUnitMinIO, setBufGenMaxChannels, setBufGenBufferArgument). Registration runs once on the start-up
// thread; the lookups and the "cmd" handler run on the audio thread and take
// no lock. Records come from the ordinary heap and live for the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "server/osc_arg_reader.h"

#include "server/plugin_interface.h"

namespace orvane {

class HashTable;
struct ReplyRoute;

// Names of up to 31 characters, stored as 8 zero-padded 32-bit words.
inline constexpr int32_t kRegistryNameWords = 8;
inline constexpr size_t kRegistryNameMaxChars = kRegistryNameWords * 4 - 1;

struct UnitType {
  int32_t mName[kRegistryNameWords];
  uint32_t mHash;
  uint64_t mAllocSize;  // state size including the Unit header, a multiple of 8
  UnitCtorFunc mCtor;
  UnitDtorFunc mDtor;   // none when the unit frees nothing
  HashTable* mCmds;     // UnitCmd by name; none until the first is registered
  int32_t mFlags;       // kUnitFlag_... bits
  int32_t mMinInputs;   // least inputs the unit reads (0: no demand)
  int32_t mMinOutputs;  // least outputs the unit writes (0: no demand)
};

inline constexpr int32_t kUnitFlag_NoInputOutputAlias = 1;  // outputs never share a wire buffer with inputs
// The unit computes one value per call whatever count it is called with, so
// it may run at demand rate. A unit without it is pulled with a sample count
// up to the block size and would write that many values into a one-value wire.
inline constexpr int32_t kUnitFlag_DemandRate = 2;

struct UnitCmd {
  int32_t mName[kRegistryNameWords];
  uint32_t mHash;
  union {
    UnitCmdFunc mFunc;            // registered without reply
    UnitCmdReplyFunc mReplyFunc;  // registered with reply
  };
  bool mWithReply;
};

struct PlugInCmd {
  int32_t mName[kRegistryNameWords];
  uint32_t mHash;
  PlugInCmdFunc mFunc;
  void* mUserData;  // passed back unchanged
};

struct BufGen {
  int32_t mName[kRegistryNameWords];
  uint32_t mHash;
  BufGenFunc mFunc;
  int32_t mMaxChannels;  // most channels it fills; 0 = any
  // The argument after its name (counted from 1) that names a buffer it
  // reads, as "copy" its source; 0 = none.
  int32_t mBufferArgument;
};

// Creates the unit-type (512 / 1024 slots), buffer-generator (512 / 1024) and
// plug-in-command (64 / 128) tables, all growable, once; later calls keep
// them. Raises the HashTable allocation failure.
void UnitRegistry_Init();

// Registration. Never raises; false (nothing kept) for a missing or too long
// name (32 characters or more), a missing function, a registry that does not
// exist, an exhausted heap, or a name already taken (where noted the call
// still answers true and the first registration keeps the name).
bool UnitType_Register(const char* name, size_t allocSize, UnitCtorFunc ctor, UnitDtorFunc dtor, int32_t flags);
// True also when the type already has a command of that name (the first keeps it).
bool UnitCmd_Register(const char* unitName, const char* cmdName, UnitCmdFunc func);
bool UnitCmd_RegisterWithReply(const char* unitName, const char* cmdName, UnitCmdReplyFunc func);
// True also when the name is taken (the first keeps it).
bool PlugInCmd_Register(const char* name, PlugInCmdFunc func, void* userData);
bool BufGen_Register(const char* name, BufGenFunc func);
// Least inputs and outputs of a registered type; false for an unknown type or
// a negative count.
bool UnitType_SetMinIO(const char* name, int32_t minInputs, int32_t minOutputs);
// Most channels a registered generator fills (0 = any); false for an unknown
// generator or a negative count.
bool BufGen_SetMaxChannels(const char* name, int32_t maxChannels);
// Which argument after its name (counted from 1) names a buffer a
// registered generator reads (0 = none); false for an unknown generator or a
// negative position.
bool BufGen_SetBufferArgument(const char* name, int32_t argument);
// The number of the buffer the generator reads, from its arguments (args at
// the first argument after the name; the caller's cursor does not move):
// none where it reads none; 0 where the argument is missing, as the
// generator reads it.
std::optional<int32_t> BufGen_BufferNamed(const BufGen& gen, OscArgReader args);

// Lookups by name (none for an unknown or too long name).
UnitType* UnitType_Find(const char* name);
BufGen* BufGen_Find(const char* name);
PlugInCmd* PlugInCmd_Find(const char* name);
UnitCmd* UnitCmd_Find(const UnitType* type, const char* name);

// "cmd": runs a registered plug-in command with the arguments after its name.
// 1 when the first argument is missing or not a string; raises
// std::runtime_error "<name> not found" for an unregistered name; otherwise 0,
// whatever the command does.
int32_t PlugIn_RunCommand(World* world, int32_t size, const char* args, const ReplyRoute* route);

}  // namespace orvane
