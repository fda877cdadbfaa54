#pragma once
// MD5 digests for identifiers and hashed choices; not for security. Thread-safe.
#include <array>
#include <cstdint>
#include <string_view>

namespace bp {

using Md5Digest = std::array<uint8_t, 16>;
Md5Digest Md5(std::string_view data);

}  // namespace bp
