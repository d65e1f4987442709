#include "ugens/common/static_tables.h"

#include <atomic>
#include <cmath>

namespace orvane {

float gSqrt2M1;

void StaticTables_Init() {
  static std::atomic<bool> built{false};
  if (built.load(std::memory_order_acquire)) return;
  SineTables_Init();
  gSqrt2M1 = static_cast<float>(std::sqrt(2.0) - 1.0);
  built.store(true, std::memory_order_release);
}

namespace {

// The start-up build. The families also call StaticTables_Init when they
// load, so the tables exist even where this unit's initialiser runs late.
[[maybe_unused]] const bool gStaticTablesBuilt = (StaticTables_Init(), true);

}  // namespace

}  // namespace orvane
