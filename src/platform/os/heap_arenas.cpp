/*
 * Sets two malloc options through mallopt, which returns 1 when it accepts one.
 */
#include "platform/os/heap_arenas.h"

#include <malloc.h>

namespace bp::os {

bool UseOneHeapArena() { return ::mallopt(M_ARENA_MAX, 1) == 1; }

bool ReturnBigBlocks() { return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kBigBlockBytes)) == 1; }

}  // namespace bp::os
