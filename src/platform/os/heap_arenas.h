#pragma once
// The C library's allocator, set for a long-running agent that must stay small.
// Arenas: the allocator gives each thread that allocates under contention a heap (arena) of its
// own. The agent runs every thread on one processor, so those heaps buy no parallelism; they
// only keep memory one task freed away from the others and add to the resident size.
// Big blocks: the allocator maps a block of its mmap threshold or more straight from the system
// and unmaps it when freed, but it raises that threshold to the size of each such block freed, up
// to 32 MiB. After one explain reply of megabytes the next ones come from the heap, whose freed
// space stays resident; a fixed threshold hands every big block back as soon as it is freed.
#include <cstddef>

namespace bp::os {

// Has every thread allocate from the one main heap. Call first thing at start, before any task
// exists (an arena made before stays in use by its thread). Returns false when the allocator
// refused the setting.
bool UseOneHeapArena();

// The size from which blocks are mapped from the system and returned to it when freed.
inline constexpr size_t kBigBlockBytes = size_t{1} << 20;

// Fixes the mmap threshold at kBigBlockBytes (which also keeps the allocator from raising the
// size at which it trims the top of its heap). Call at start; false when refused.
bool ReturnBigBlocks();

}  // namespace bp::os
