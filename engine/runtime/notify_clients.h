// Clients registered with "notify" survive a cold device switch: teardown
// saves them (client id and client number) from the old World, and the next
// bring-up registers them again with the new one, so they keep receiving
// notifications without registering again; a client whose connection
// ended meanwhile is not brought back.
//
// Runs only while no block runs (teardown, bring-up, shutdown).
#pragma once

#include <cstdint>

namespace orvane {

// Empties the saved list, then saves every notified client of the engine's
// World (nothing without a World).
void save_notify_clients();

// Registers every saved client with the engine's World under its saved
// number (or the first free one when that is taken); clients present already
// are skipped.
void restore_notify_clients();

// Forgets the saved clients (shutdown).
void clear_saved_notify_clients();

// Forgets one saved client: its connection ended while the switch held its
// "client closed" message (client_closed.h), which the old World never
// performed.
void forget_saved_notify_client(uint32_t sourceId);

}  // namespace orvane
