// What each unit family registers, found by running its load function once
// more against a copy of the interface table whose registerUnit only writes
// the name down; the families are loaded again with the real table after, so
// units keep running through it.
//
//   test::WorldHarness harness;                        // loads the families
//   const auto table = test::RecordFamilies();        // table[i]: family i's units
#pragma once

#include <string>
#include <vector>

#include "server/plugin_interface.h"
#include "server/plugin_registry.h"
#include "ugens/unit_families.h"

namespace orvane::test {

struct Registration {
  std::string name;
  UnitCtorFunc ctor;
};

namespace registrations_detail {

inline std::vector<Registration>* gRecording = nullptr;

inline bool RecordUnit(const char* name, size_t /*allocSize*/, UnitCtorFunc ctor, UnitDtorFunc /*dtor*/,
                       int32_t /*flags*/) {
  gRecording->push_back({name, ctor});
  return true;
}
inline bool IgnorePlugInCmd(const char*, PlugInCmdFunc, void*) { return true; }
inline bool IgnoreUnitCmd(const char*, const char*, UnitCmdFunc) { return true; }
inline bool IgnoreUnitCmdWithReply(const char*, const char*, UnitCmdReplyFunc) { return true; }
inline bool IgnoreBufGen(const char*, BufGenFunc) { return true; }
inline bool IgnoreMinIO(const char*, int32_t, int32_t) { return true; }
inline bool IgnoreBufGenChannels(const char*, int32_t) { return true; }
inline bool IgnoreBufGenArgument(const char*, int32_t) { return true; }

}  // namespace registrations_detail

// Each family's registrations, in load order.
inline std::vector<std::vector<Registration>> RecordFamilies() {
  using namespace registrations_detail;
  PluginInterface recorder = *PluginInterface_Get();
  recorder.registerUnit = RecordUnit;
  recorder.registerPlugInCmd = IgnorePlugInCmd;
  recorder.registerUnitCmd = IgnoreUnitCmd;
  recorder.registerUnitCmdWithReply = IgnoreUnitCmdWithReply;
  recorder.registerBufGen = IgnoreBufGen;
  recorder.setUnitMinIO = IgnoreMinIO;
  recorder.setBufGenMaxChannels = IgnoreBufGenChannels;
  recorder.setBufGenBufferArgument = IgnoreBufGenArgument;
  std::vector<std::vector<Registration>> table;
  for (const UnitFamily& family : UnitFamilies()) {
    std::vector<Registration> units;
    gRecording = &units;
    family.load(&recorder);
    gRecording = nullptr;
    table.push_back(std::move(units));
  }
  // Each family keeps the table it was loaded with, and the recorder dies
  // with this function: load them again with the real one (their names are
  // taken, so nothing registers twice), or any later test in this process
  // runs units through a dangling table.
  for (const UnitFamily& family : UnitFamilies()) family.load(PluginInterface_Get());
  return table;
}

}  // namespace orvane::test
