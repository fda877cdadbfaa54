#pragma once
// Keeps the whole process on one processor.
#include "core/error.h"

namespace bp::os {

// Pins every thread of the process, those already running included, to the processor the
// calling thread runs on at this moment, and returns that processor's number. Threads started
// later inherit the pinning from their starter. Also tells the channels that one processor is
// all they have, so they stop spinning. On failure the affinity may be pinned for some threads
// only; nothing else changes.
Result<int> PinToCurrentCpu();

}  // namespace bp::os
