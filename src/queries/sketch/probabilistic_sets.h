#pragma once
// Two fixed-size sketches of 64-bit keys: SetSketch remembers whether a key was seen,
// LastSeenSketch remembers a 32-bit value per key. Each has seven tables whose sizes are the
// first seven primes not below ceil(10n/7); a key's slot in a table is the key modulo the
// table's size (keys are already hashes). All memory is taken when the sketch is made; answers
// are approximate: later keys may overwrite a key's slots, and keys sharing a fingerprint are
// taken for one another. No lock: the owner serialises every call.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"

namespace bp::sketch {

// Answers of Update and Lookup.
inline constexpr int kAbsent = 0;    // a slot was empty: absent (Lookup) or new (Update)
inline constexpr int kNotKnown = 1;  // every slot holds another fingerprint
inline constexpr int kPresent = 2;

inline constexpr int kTables = 7;
// The largest size for which seven primes are available below the table's bound.
inline constexpr int64_t kMaxSketchSize = 1048588;

// Up to `count` primes, ascending, none below `start`; a start of 2 or less yields 2 first.
// Odd primes are known below 1,498,112 only (the largest is 1,498,097).
std::vector<uint64_t> GetPrimesFrom(uint64_t start, size_t count);

// The seven table sizes for a sketch of `n` entries, or "NewSketch unsupported size".
Result<std::array<uint64_t, kTables>> TableSizes(uint64_t n);

// Checks the "max-sample-slots" value before anything is made from it, so the start-up can
// refuse it with a clear line instead of a task failing later. The error names the option,
// the value and the supported range.
Error ValidateMaxSampleSlots(int64_t value);

class SetSketch {
 public:
  static Result<std::unique_ptr<SetSketch>> New(uint64_t size);

  // Writes the key's fingerprint into all seven slots: kAbsent when any slot was empty, else
  // kPresent when any held the fingerprint, else kNotKnown.
  int Update(uint64_t key);
  int Lookup(uint64_t key) const;
  const std::array<uint64_t, kTables>& sizes() const { return sizes_; }

  // The fingerprint: the low 32 bits, else the high 32 bits, else 0x89A50209.
  static uint32_t Fingerprint(uint64_t key);

 private:
  explicit SetSketch(const std::array<uint64_t, kTables>& sizes);
  std::array<uint64_t, kTables> sizes_;
  std::array<std::vector<uint32_t>, kTables> s_;
};

class LastSeenSketch {
 public:
  struct Found {
    uint32_t value = 0;
    int result = kAbsent;
  };
  static Result<std::unique_ptr<LastSeenSketch>> New(uint64_t size);

  // Stores `value` (never below the largest value stored before anywhere in the sketch; the
  // very first 0 is stored as 1) with the key's low 32 bits in all seven slots.
  int Update(uint64_t key, uint32_t value);
  Found Lookup(uint64_t key) const;
  const std::array<uint64_t, kTables>& sizes() const { return sizes_; }

 private:
  explicit LastSeenSketch(const std::array<uint64_t, kTables>& sizes);
  std::array<uint64_t, kTables> sizes_;
  std::array<std::vector<uint64_t>, kTables> s_;
  uint32_t first_value_ = 0;
  uint32_t last_value_ = 0;
};

}  // namespace bp::sketch
