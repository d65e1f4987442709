// The background sample loader: reads sound files for "b_allocRead" off the
// audio thread and installs them in a later block.
//
// Only the entry the server commands use exists so far: enqueue offers a read
// to the process-wide loader and answers false while there is none, so the
// command reads the file itself. The loader thread, its queues and the
// installation of finished loads fill this class in.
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
  // loader exists or its queue is full.
  static bool enqueue(World* world, int32_t bufferNumber, const char* path, int32_t startFrame, int32_t frameCount);

 protected:
  // Stores one request; false when the queue is full.
  virtual bool queueRequest(World* world, int32_t bufferNumber, const char* path, int32_t startFrame,
                            int32_t frameCount) = 0;
};

}  // namespace orvane
