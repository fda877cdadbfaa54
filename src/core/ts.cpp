/*
 * Converts between clock time and 32-bit Unix seconds, and picks repeatable pseudo-random seconds
 * by hashing the stamp.
 */
#include "core/ts.h"

#include "core/md5.h"

namespace bp {

Ts Ts::Now() { return FromTime(bp::Now()); }

Ts Ts::FromTime(SysTime t) {
  // Flooring rounds towards the past: half a second before the epoch gives -1, not 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return Ts(static_cast<uint32_t>(static_cast<uint64_t>(secs)));
}

SysTime Ts::Time() const { return SysTime(std::chrono::seconds(s_)); }

Ts Ts::RandomlyWithinNext(uint32_t period, std::initializer_list<uint32_t> seeds) const {
  uint32_t v = s_;
  if (seeds.size() > 0) v += *seeds.begin();
  // The bytes are laid out big-endian by hand, so the choice does not depend on the host's byte
  // order.
  const unsigned char be[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                               static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  Md5Digest d = Md5(std::string_view(reinterpret_cast<const char*>(be), sizeof be));
  uint32_t r = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | uint32_t{d[3]};
  return Ts(s_ + r % period);
}

}  // namespace bp
