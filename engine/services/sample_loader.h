// The background sample loader: reads sound files for "b_allocRead" off the
// audio thread and installs them in a later block.
//
// This is what the server commands, the block renderers and the host see of
// it; the loader thread itself lives in the engine runtime
// (engine/runtime/sample_loader_thread.h). enqueue offers a read to the
// process-wide loader and answers false while there is none, so the command
// reads the file itself.
//
// To a client both paths look the same: the answer ("/done" or "/fail") goes
// to the client that asked, the completion message is performed once the
// buffer is installed, and a "/sync" that follows is answered only after the
// loads its client asked for before it have been answered (holdSync); a
// load of another client is none of its business. Each load keeps what
// it touches (its buffer and what its completion message names), so that the
// engine holds later commands on those buffers until it is installed
// (pendingLoadsMeet; engine/runtime/load_order.h).
#pragma once

#include <cstdint>

#include "engine/services/buffer_scope.h"

namespace orvane {

struct World;
struct ReplyRoute;

// One "b_allocRead" as the command hands it over. The pointers are read
// during enqueue only: what the loader keeps, it copies.
struct LoadRequest {
  World* world = nullptr;
  int32_t bufferNumber = 0;
  const char* path = nullptr;
  int32_t startFrame = 0;
  int32_t frameCount = 0;
  // Where "/done" or "/fail" goes; none answers only the broadcast.
  const ReplyRoute* route = nullptr;
  // The completion message, performed through route once the buffer is
  // installed; none when completionSize < 1.
  const char* completion = nullptr;
  int32_t completionSize = 0;
  // The buffers the load touches: its own and those its completion message
  // names (BufferScope_OfLoad).
  BufferScope touches;
};

class SampleLoader {
 public:
  virtual ~SampleLoader() = default;

  // The loader that enqueue hands requests to; none removes it. Called by the
  // host at boot and shutdown, never while a block runs.
  static void setInstance(SampleLoader* loader);
  static SampleLoader* instance();

  // Offers a read to the loader (audio thread). True means the loader has
  // taken the request over and will answer the client itself, exactly once;
  // false when no loader exists, or it cannot take the request (queue full,
  // paused, a path too long for it, no pool room for the completion
  // message).
  static bool enqueue(const LoadRequest& request);

  // Audio thread: while set, enqueue refuses every request, so the command
  // reads in place: the packet being performed goes on with commands on a
  // buffer a load of it would touch. Returns the setting before.
  static bool keepLoadsInPlace(bool keep);

  // Audio thread: whether a load taken and not yet answered touches a buffer
  // the scope touches.
  static bool pendingLoadsMeet(const BufferScope& scope);

  // Offers the answer of a "/sync" with this id (audio thread). True when
  // loads taken before it that answer the same route (the same client) are
  // still unanswered: the loader then sends "/synced" through a copy of
  // route once they have been answered. False when the caller answers now.
  static bool holdSync(const ReplyRoute& route, int32_t id);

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
  virtual bool queueRequest(const LoadRequest& request) = 0;
  // Keeps a "/synced" back while loads are unanswered; false to answer now.
  virtual bool queueSync(const ReplyRoute& route, int32_t id) = 0;
  // Whether an unanswered load touches a buffer the scope touches; a loader
  // that keeps no loads has none.
  virtual bool loadsMeet(const BufferScope& /*scope*/) const { return false; }
};

}  // namespace orvane
