#pragma once
// For library calls that write lines of their own to standard error and have no setting to
// silence them (gperftools' profilers): the call runs with descriptor 2 pointed at /dev/null.
// Descriptor 2 is process-wide, so whatever else the process writes to standard error meanwhile
// is lost too; callers run this inside a hook that holds the process's own writers.
#include <functional>

namespace bp::os {

// Runs `f` with descriptor 2 at /dev/null, restored before it returns. Without a spare
// descriptor `f` runs as it is, and its lines get through.
void WithoutStderr(const std::function<void()>& f);

}  // namespace bp::os
