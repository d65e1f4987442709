/*
 * Publishes a route table through one non-owning atomic pointer; the release store and acquire
 * load show readers every route added before installation.
 */
#include "engine/runtime/rt_route_table.h"

#include <atomic>

namespace orvane {
namespace {

std::atomic<const PrefixRouteTable*> gRtTable{nullptr};

}  // namespace

void engine_set_rt_route_table(const PrefixRouteTable* table) { gRtTable.store(table, std::memory_order_release); }

const PrefixRouteTable* engine_rt_route_table() { return gRtTable.load(std::memory_order_acquire); }

void engine_withdraw_rt_route_table(const PrefixRouteTable* table) {
  // A failed exchange overwrites this copy with the pointer it found.
  const PrefixRouteTable* expected = table;
  gRtTable.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

}  // namespace orvane
