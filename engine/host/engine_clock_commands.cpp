#include "engine/host/engine_control.h"

#include "engine/host/orvane_engine.h"

namespace orvane {

bool EngineControl::handleLinkCommand(const DrainCallCtx& /*call*/, const uint8_t* /*message*/,
                                      uint32_t /*length*/) {
  // TODO(control): the "/clock/" command table.
  return false;
}

}  // namespace orvane
