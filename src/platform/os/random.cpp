#include "platform/os/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <vector>

namespace bp::os {

std::string Rand(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> bytes(n, 0);
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    std::fill(bytes.begin(), bytes.end(), 0);
  }
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace bp::os
