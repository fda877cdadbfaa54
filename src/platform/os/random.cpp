/*
 * Rand draws its bytes through RandomBytes and spells them in hex.
 */
#include "platform/os/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/os/errno_text.h"

namespace bp::os {

Error RandomBytes(void* out, size_t n) {
  auto* bytes = static_cast<unsigned char*>(out);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(bytes + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::New("getrandom: " + ErrnoText(errno));
    }
    // getrandom may deliver fewer bytes than asked, so the loop continues behind those already
    // received.
    got += static_cast<size_t>(r);
  }
  return Error();
}

std::string Rand(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> bytes(n, 0);
  if (RandomBytes(bytes.data(), n)) std::fill(bytes.begin(), bytes.end(), 0);
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    // The high half comes first and leading zeros stay: 0x0f becomes "0f", which keeps the length
    // at exactly 2n.
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace bp::os
