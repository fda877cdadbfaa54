#pragma once
// Random bytes and hex identifiers (events, faults, generated passwords) from the system's
// cryptographic source. Thread-safe.
#include <cstddef>
#include <string>

#include "core/error.h"

namespace bp::os {

// Fills `n` bytes at `out` from the system's cryptographic source, waiting only until the source
// is first seeded at boot. A failure is "getrandom: <errno text>"; the buffer is then partly filled.
Error RandomBytes(void* out, size_t n);

// `n` bytes from the cryptographic random source as 2n lower-case hex digits. A failing source
// is not reported: the bytes are then all 0.
std::string Rand(size_t n = 16);

}  // namespace bp::os
