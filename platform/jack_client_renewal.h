// A JACK client held across its server's restarts. A server that goes away
// takes its clients with it and they stay dead; libjack crashes when such a
// client is closed (jack_dead_clients.h), so letting go of one keeps it, and
// once a server of the name serves again (a user restarted it) a new client
// takes the dead one's place.
//
// Usage, with a client type that has alive():
//   const auto letGo = [](auto& held) { letGoOfJackClient(held); };
//   if (!client->alive() && renewDeadJackClient(client, [&] { return Client::open(name); }, letGo))
//     ...;                      // client is the new one
//   letGoOfJackClient(client);  // wherever a holder lets go
#pragma once

#include <memory>
#include <utility>

#include "platform/device_server_call.h"
#include "platform/jack_dead_clients.h"
#include "platform/jack_server_socket.h"

namespace orvane::platform {

// Whether a client must be kept, whole, rather than closed: its server is
// gone, or a client of the process heard an end after it opened, after which
// libjack may have freed it under us (jack_dead_clients.h). Kept whole, since
// its callbacks may still run into it. A client opened since the last end
// heard (the one renewed after a restart) is as safe to close as to call: a
// server's end long ago is no reason to keep it, nor to stop what it runs.
template <class Client>
bool keepsJackClient(const Client& client) {
  return !client.alive();
}

// Lets go of a client: one that keepsJackClient is kept, never called into;
// any other goes as usual. The holder is empty after.
template <class Client>
void letGoOfJackClient(std::unique_ptr<Client>& client) {
  if (client && keepsJackClient(*client)) keepUntilExit(client.release());
  client.reset();
}
// The same for a client of several holders: this holder's share is kept.
template <class Client>
void letGoOfJackClient(std::shared_ptr<Client>& client) {
  if (client && keepsJackClient(*client)) keepUntilExit(new std::shared_ptr<Client>(std::move(client)));
  client.reset();
}

// Opens a client with the device calls' bound: a server that holds the open
// (stopped, hung) leaves the asker without a client rather than holding the
// thread that asked (the boot, a rescan, the quit); a client the open
// returns after the bound is closed then. `open` is run on another thread
// and may outlive the asker: it holds copies, never the asker's members.
// The asker first waits, with the same bound, until a client may open
// (awaitJackOpens): the open's own thread is a device call's, which never
// waits for it.
template <class Open>
auto openJackClientWithBound(Open open) -> decltype(open()) {
  using Holder = decltype(open());
  if (!awaitJackOpens()) return Holder{};
  auto opened = std::make_shared<Holder>();
  const DeviceCall outcome = callDeviceServer(
      "JACK client open", [opened, open] { *opened = open(); }, kDeviceCallLimit, [opened] { opened->reset(); });
  if (outcome != DeviceCall::Returned) return Holder{};
  return std::move(*opened);
}

// Opens a new client in the place of a dead one (or of none): true when
// `client` holds the new one, the dead one let go with letGo(client). Without the server's
// socket no server listens, and libjack is not asked; open() returns null
// when no server admits the new client.
template <class Holder, class Open, class LetGo>
bool renewDeadJackClient(Holder& client, Open&& open, LetGo&& letGo) {
  if (findJackServerSocket(kJackServerFolder, jackServerName()) == JackServerSocket::kAbsent) return false;
  Holder fresh = openJackClientWithBound(std::forward<Open>(open));
  if (!fresh) return false;
  letGo(client);
  client = std::move(fresh);
  return true;
}

}  // namespace orvane::platform
