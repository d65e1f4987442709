#include "engine/host/control/control_ring.h"

#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring.h"

namespace orvane {

bool ControlRing::write(uint32_t sourceId, const uint8_t* message, uint32_t length) {
  if (!message || length == 0) return false;
  if (ring_write_record(data, kControlRingBytes, &head, &tail, &sequence, &writerLock, message, length, sourceId))
    return true;
  if (EngineMetrics* m = engine_metrics()) m->dropped.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool ControlRing::queueNrtMessage(void* ring, const RouteCallCtx* call, const uint8_t* message, uint32_t length) {
  if (ring) static_cast<ControlRing*>(ring)->write(call ? call->sourceId : 0, message, length);
  return true;
}

}  // namespace orvane
