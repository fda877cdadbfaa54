#pragma once
// How the agent starts its tasks: every task body runs under the process's panic catcher (the
// "PANIC:" line and status 125, as on the entry's own task), also the restart runner's bodies
// when it gives up.
#include <functional>
#include <string>

#include "core/task.h"

namespace bp::process {

// Installs the panic catcher around every task started from now on. Call first in the entry.
void InstallTaskGuard();

// Starts a task that nobody joins; its end is seen through its channels and status.
void Go(std::string name, std::function<void()> body);

}  // namespace bp::process
