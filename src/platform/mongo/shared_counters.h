#pragma once
// The driver sets up its shared-memory counters from a library constructor, before the agent can
// turn them off; their /dev/shm name is per process id.

namespace bp::mongo {

// Removes this process's counters name at once (the mapping stays valid), so a process that ends
// with _exit leaves no /dev/shm file behind to collide with a later process of its pid. Call
// first thing in the entry.
void UnlinkSharedCounters();

}  // namespace bp::mongo
