#include "core/ident.h"

#include <openssl/rand.h>

#include <algorithm>
#include <vector>

#include "core/md5.h"

namespace bp {

uint64_t IDFromString(std::string_view text) {
  Md5Digest d = Md5(text);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | d[static_cast<size_t>(i)];
  return id;
}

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

}  // namespace bp
