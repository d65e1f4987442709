// The user's home folder.
#pragma once

#include <string>

namespace orvane::platform {

// $HOME when it is set and not empty, else the password database's entry for
// the current user; empty when neither gives one.
std::string homeFolder();

}  // namespace orvane::platform
