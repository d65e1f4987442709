#include "osc-net/src/ffi/cue_server.h"

namespace orvane::osc_net {

CueServer::~CueServer() {
  stop->store(true);
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace orvane::osc_net
