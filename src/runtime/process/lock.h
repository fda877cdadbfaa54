#pragma once
// The single-instance lock: one agent per host and machine. The lock file is created in the
// lock directory and kept open (never closed, never deleted) so the lock lasts until the
// process ends. Called once, on the start-up task.
#include <string>

#include "core/error.h"

namespace bp::process {

// Creates `dir` (fatal, status 1, when it cannot be made), opens dir/name (created 0400) and
// locks it without waiting. Returns the open error, or "Cannot lock file" when another process
// holds the lock.
Error LockProcess(const std::string& dir, const std::string& name);

// Test seam: closes the descriptor LockProcess kept, which releases the lock.
void ReleaseProcessLockForTesting();

}  // namespace bp::process
