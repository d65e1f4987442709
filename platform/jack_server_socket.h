// Whether a JACK server of a given name is listening, told from the socket
// it creates in its folder, without loading libjack.
//
// libjack opens a database shared by every process of the user before it
// looks for the server, and that database is not safe against processes that
// create it together: a crowd of programs starting at once on a fresh machine
// can have one of them crash inside the library. Looking for the socket
// first keeps a machine without a JACK server out of it altogether.
#pragma once

#include <string>

namespace orvane::platform {

enum class JackServerSocket {
  kPresent,  // a socket under the server's name: worth asking libjack
  kAbsent,   // no such socket: no server of that name runs
  kUnknown,  // the folder cannot be read: only libjack can tell
};

// The folder JACK servers put their sockets in.
inline constexpr const char* kJackServerFolder = "/dev/shm";

// The name libjack's clients use: JACK_DEFAULT_SERVER, else "default".
[[nodiscard]] std::string jackServerName();

// Looks in `folder` for the server's request socket, "jack_<name>_<user>_0".
// The user part must be a number but need not be ours, so a server shared
// between users counts.
[[nodiscard]] JackServerSocket findJackServerSocket(const std::string& folder, const std::string& serverName);

}  // namespace orvane::platform
