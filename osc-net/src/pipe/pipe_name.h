// Pipe names and where their sockets live.
//
// A pipe is named like "\\.\pipe\NAME". Here a pipe is a Unix-domain stream
// socket in the user's runtime folder (platform/runtime_folder.h); its file
// name is "orvane-pipe-" followed by NAME with every byte other than ASCII
// letters, digits, '-', '_' and '.' written as "%XX" (upper-case hex), so no
// name can leave the folder, and different names never share a file. Names
// are compared exactly, letter case included.
#pragma once

#include <string>
#include <string_view>

namespace orvane::osc_net {

// "\\.\pipe\": two backslashes, a full stop, a backslash, "pipe", a backslash.
inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// The name itself when it begins with kPipePrefix exactly (letter case
// included), else kPipePrefix followed by the name.
std::string pipe_full_name(std::string_view name);

// The socket file of a pipe's full name in folder. Empty when nothing follows
// the prefix. A path too long for a socket is given all the same: the
// listener refuses it, and its refusal names it.
std::string pipe_socket_path(std::string_view fullName, std::string_view folder);

}  // namespace orvane::osc_net
