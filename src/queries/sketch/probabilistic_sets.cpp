/*
 * Builds hash-table-like sketches whose seven table sizes are distinct primes, taken from a sieve
 * made on first use. Two keys that share a slot in one table will therefore seldom share one in
 * the others. Zero marks an empty slot, so whatever is stored must be nonzero, and no slot is ever
 * emptied again. Since an update writes all seven slots, a single empty one proves that the key
 * was never stored.
 */
#include "queries/sketch/probabilistic_sets.h"

#include <algorithm>
#include <string>

namespace bp::sketch {

namespace {

// One bit per odd number below the bound, set exactly when it is prime: bit i of word w stands
// for 128 * w + 2 * i + 1. Made once by a sieve, then only read.
constexpr uint64_t kPrimeBound = 1498112;
// The bound is a multiple of 128, so the words cover it exactly and no odd number below it falls
// outside them.
constexpr size_t kPrimeWords = kPrimeBound / 128;  // 11,704

const std::vector<uint64_t>& PrimeBits() {
  static const std::vector<uint64_t> bits = [] {
    std::vector<bool> composite(kPrimeBound, false);
    for (uint64_t p = 3; p * p < kPrimeBound; p += 2) {
      if (composite[p]) continue;
      // Starts at p * p because smaller multiples have a smaller prime factor and are already
      // marked. The step of 2 * p skips even numbers, which are never looked up.
      for (uint64_t m = p * p; m < kPrimeBound; m += 2 * p) composite[m] = true;
    }
    std::vector<uint64_t> out(kPrimeWords, 0);
    for (uint64_t n = 3; n < kPrimeBound; n += 2) {
      if (!composite[n]) out[n / 128] |= uint64_t{1} << ((n % 128) / 2);
    }
    return out;
  }();
  return bits;
}

// Requires an odd n below kPrimeBound. For 131 it reads word 1, bit 1, which stands for 128 + 2 +
// 1; an even n would read the bit of n + 1.
bool OddIsPrime(uint64_t n) {
  const auto& bits = PrimeBits();
  return (bits[n / 128] >> ((n % 128) / 2)) & 1;
}

}  // namespace

std::vector<uint64_t> GetPrimesFrom(uint64_t start, size_t count) {
  std::vector<uint64_t> out;
  if (count == 0) return out;
  if (start <= 2) {
    out.push_back(2);
    start = 3;
  }
  uint64_t n = start | 1;  // the first odd number not below start
  // May stop at the bound with fewer than `count` primes, so callers must check the size.
  for (; n < kPrimeBound && out.size() < count; n += 2) {
    if (OddIsPrime(n)) out.push_back(n);
  }
  return out;
}

Result<std::array<uint64_t, kTables>> TableSizes(uint64_t n) {
  // Checked first, so the multiplication below cannot overflow.
  if (n > static_cast<uint64_t>(kMaxSketchSize)) return Error::New("NewSketch unsupported size");
  // Adding 6 rounds the division up: n = 100 gives 1006 / 7 = 143, and the sizes run from 149 to
  // 179. For n = 0 they run from 2 to 17, so no size is zero and the modulo is always defined.
  std::vector<uint64_t> primes = GetPrimesFrom((n * 10 + 6) / 7, kTables);
  if (primes.size() < kTables) return Error::New("NewSketch unsupported size");
  std::array<uint64_t, kTables> sizes{};
  std::copy(primes.begin(), primes.end(), sizes.begin());
  return sizes;
}

Error ValidateMaxSampleSlots(int64_t value) {
  if (value >= 0 && value <= kMaxSketchSize) return {};
  return Error::New("invalid max-sample-slots " + std::to_string(value) + ": the sample sketches support 0 to " +
                    std::to_string(kMaxSketchSize) + " slots");
}

// Never returns 0, which would read as an empty slot. Keys 5 and 0x500000000 both give 5, the
// second because its low half is zero.
uint32_t SetSketch::Fingerprint(uint64_t key) {
  auto low = static_cast<uint32_t>(key);
  if (low != 0) return low;
  auto high = static_cast<uint32_t>(key >> 32);
  if (high != 0) return high;
  return 0x89A50209u;
}

SetSketch::SetSketch(const std::array<uint64_t, kTables>& sizes) : sizes_(sizes) {
  for (int i = 0; i < kTables; ++i) s_[i].assign(sizes_[i], 0);
}

Result<std::unique_ptr<SetSketch>> SetSketch::New(uint64_t size) {
  auto sizes = TableSizes(size);
  if (!sizes.ok()) return sizes.error();
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<SetSketch>(new SetSketch(*sizes));
}

int SetSketch::Update(uint64_t key) {
  const uint32_t f = Fingerprint(key);
  int result = kNotKnown;
  for (int i = 0; i < kTables; ++i) {
    uint32_t& slot = s_[i][key % sizes_[i]];
    // An empty slot settles the answer as absent, even after an earlier match, but the loop goes
    // on because all seven slots must be written. Each slot is judged before it is overwritten.
    if (result != kAbsent) {
      if (slot == 0) {
        result = kAbsent;
      } else if (slot == f) {
        result = kPresent;
      }
    }
    slot = f;
  }
  return result;
}

int SetSketch::Lookup(uint64_t key) const {
  const uint32_t f = Fingerprint(key);
  int i = 0;
  for (; i < kTables; ++i) {
    uint32_t slot = s_[i][key % sizes_[i]];
    if (slot == 0) return kAbsent;
    if (slot == f) break;
  }
  if (i == kTables) return kNotKnown;
  // A match alone is not enough: an empty slot in a later table shows that the fingerprint came
  // from another key.
  for (++i; i < kTables; ++i) {
    if (s_[i][key % sizes_[i]] == 0) return kAbsent;
  }
  return kPresent;
}

LastSeenSketch::LastSeenSketch(const std::array<uint64_t, kTables>& sizes) : sizes_(sizes) {
  for (int i = 0; i < kTables; ++i) s_[i].assign(sizes_[i], 0);
}

Result<std::unique_ptr<LastSeenSketch>> LastSeenSketch::New(uint64_t size) {
  auto sizes = TableSizes(size);
  if (!sizes.ok()) return sizes.error();
  return std::unique_ptr<LastSeenSketch>(new LastSeenSketch(*sizes));
}

int LastSeenSketch::Update(uint64_t key, uint32_t value) {
  uint32_t w;
  if (last_value_ == 0) {  // nothing stored yet: every stored value is at least 1
    w = value == 0 ? 1 : value;
    first_value_ = w;
    last_value_ = w;
  } else if (value >= last_value_) {
    w = value;
    last_value_ = value;
  } else {
    // Stored values never decrease: after 5, an update with 3 stores 5 again. Lookup's answer for
    // an overwritten key depends on this.
    w = last_value_;
  }
  const auto low = static_cast<uint32_t>(key);
  // The value is at least 1, so the word is nonzero even when the key's low half is 0, and no
  // substitute fingerprint is needed.
  const uint64_t stored = (uint64_t{w} << 32) | low;
  int result = kNotKnown;
  for (int i = 0; i < kTables; ++i) {
    uint64_t& slot = s_[i][key % sizes_[i]];
    if (result != kAbsent) {
      if (slot == 0) {
        result = kAbsent;
      } else if (static_cast<uint32_t>(slot) == low) {
        result = kPresent;
      }
    }
    slot = stored;
  }
  return result;
}

LastSeenSketch::Found LastSeenSketch::Lookup(uint64_t key) const {
  const auto low = static_cast<uint32_t>(key);
  uint32_t min_value = UINT32_MAX;
  int i = 0;
  for (; i < kTables; ++i) {
    uint64_t slot = s_[i][key % sizes_[i]];
    if (slot == 0) return {0, kAbsent};
    if (static_cast<uint32_t>(slot) == low) break;
    min_value = std::min(min_value, static_cast<uint32_t>(slot >> 32));
  }
  // If the key was stored, its slots were overwritten later by values no smaller than its own, so
  // the smallest one is an upper limit for the lost value.
  if (i == kTables) return {min_value, kNotKnown};
  // The first match suffices, since the key's last update wrote the same word into all seven
  // slots.
  const auto value = static_cast<uint32_t>(s_[i][key % sizes_[i]] >> 32);
  for (++i; i < kTables; ++i) {
    if (s_[i][key % sizes_[i]] == 0) return {0, kAbsent};
  }
  return {value, kPresent};
}

}  // namespace bp::sketch
