// How notifications ("/n_go", "/tr", a unit's reply, "/d_removed") reach the
// clients registered with "notify".
//
// Without a channel each notification goes to each client through the route
// that client registered with, one send per client. A host whose clients are
// all reached through one outlet registers a channel instead (the engine: one
// OUT-ring record that its gateway hands to every client on a list of its
// own), so that a notification costs the outlet one copy however many clients
// listen. The channel is told whenever the set of clients changes and keeps
// its own list from the World's, in the order of the commands that changed it.
//
// Both functions run where the World runs (the audio thread) and must neither
// allocate nor wait; clientsChanged is also called by whoever registers
// clients while no block runs (a bring-up that restores them).
#pragma once

#include <cstdint>

namespace orvane {

class NotifyChannel {
 public:
  virtual ~NotifyChannel() = default;

  // One notification for every registered client (the World calls it only
  // while there is one). False when the outlet has no room for it now: the
  // caller keeps the notification and offers it again later.
  [[nodiscard]] virtual bool sendToClients(const char* msg, int32_t length) = 0;
  // A client was registered or unregistered.
  virtual void clientsChanged() = 0;
};

}  // namespace orvane
