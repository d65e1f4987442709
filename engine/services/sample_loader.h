// The background sample loader: reads sound files for "b_allocRead" off the
// audio thread and installs them in a later block.
//
// This is what the server commands, the block renderers and the host see of
// it; the loader thread itself lives in the engine runtime
// (engine/runtime/sample_loader_thread.h). enqueue offers a read to the
// process-wide loader and answers false while there is none, so the command
// reads the file itself.
#pragma once

#include <cstdint>

namespace orvane {

struct World;

class SampleLoader {
 public:
  virtual ~SampleLoader() = default;

  // The loader that enqueue hands requests to; none removes it. Called by the
  // host at boot and shutdown, never while a block runs.
  static void setInstance(SampleLoader* loader);
  static SampleLoader* instance();

  // Offers a read to the loader (audio thread). True means the loader has
  // taken the request over and will answer the client itself; false when no
  // loader exists, or it cannot take the request (queue full, paused, a path
  // too long for it).
  static bool enqueue(World* world, int32_t bufferNumber, const char* path, int32_t startFrame, int32_t frameCount);

  // Installs the loads that have finished and answers them (audio thread,
  // once per device callback before any block). A loader that keeps no
  // finished loads has nothing to do.
  virtual void pollCompleted() {}

  // Around a device switch that rebuilds the World and the engine heap
  // (host thread): pause makes every load asked for so far stale and
  // returns only when no load touches the heap any more; resume lets
  // finished loads be handled again.
  virtual void pause() {}
  virtual void resume() {}

 protected:
  // Stores one request; false when it cannot be taken.
  virtual bool queueRequest(World* world, int32_t bufferNumber, const char* path, int32_t startFrame,
                            int32_t frameCount) = 0;
};

}  // namespace orvane
