#include "engine/host/engine_control.h"

#include "engine/host/orvane_engine.h"

namespace orvane {

bool EngineControl::handleOrvaneCommand(const DrainCallCtx& /*call*/, const uint8_t* /*message*/,
                                        uint32_t /*length*/) {
  // TODO(control): the "/orvane/" command table.
  return false;
}

}  // namespace orvane
