#pragma once
// The 64-bit ID of a text (queries, digests, seeds). Thread-safe.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bp {

// The first 8 bytes of the MD5 digest of `text`, read big-endian. "abc" -> 0x900150983cd24fb0.
uint64_t IDFromString(std::string_view text);

}  // namespace bp
