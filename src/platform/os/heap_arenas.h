#pragma once
// The C library's allocator gives each thread that allocates under contention a heap (arena) of
// its own. The agent runs every thread on one processor, so those heaps buy no parallelism;
// they only keep memory one task freed away from the others and add to the resident size.
namespace bp::os {

// Has every thread allocate from the one main heap. Call first thing at start, before any task
// exists (an arena made before stays in use by its thread). Returns false when the allocator
// refused the setting.
bool UseOneHeapArena();

}  // namespace bp::os
