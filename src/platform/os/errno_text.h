#pragma once
// The system's text for an errno value in the form the agent's texts use everywhere: Go's
// ("no such file or directory", "permission denied", "errno 4321"). Thread-safe.
#include <string>

namespace bp::os {

std::string ErrnoText(int err);

}  // namespace bp::os
