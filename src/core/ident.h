#pragma once
// Identifiers: the 64-bit ID of a text (queries, digests, seeds) and random hex IDs (events,
// faults). Thread-safe.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bp {

// The first 8 bytes of the MD5 digest of `text`, read big-endian. "abc" -> 0x900150983cd24fb0.
uint64_t IDFromString(std::string_view text);

// `n` bytes from the cryptographic random source as 2n lower-case hex digits. A failing source
// is not reported: the bytes it did not fill stay 0.
std::string Rand(size_t n = 16);

}  // namespace bp
