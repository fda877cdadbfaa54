#pragma once
// Random hex identifiers (events, faults) from the cryptographic source. Thread-safe.
#include <cstddef>
#include <string>

namespace bp::os {

// `n` bytes from the cryptographic random source as 2n lower-case hex digits. A failing source
// is not reported: the bytes it did not fill stay 0.
std::string Rand(size_t n = 16);

}  // namespace bp::os
