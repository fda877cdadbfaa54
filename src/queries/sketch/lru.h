#pragma once
// A set of values kept in least-recently-used order over a fixed-capacity List: the front is
// the least recently used value, the back the most recent, and a push into a full set drops
// the front. The map from value to node is sized for the full capacity when the set is made,
// so pushes, look-ups and evictions take constant time. Flavours: U64Lru and TextLru.
//
// Not safe for concurrent use: every user holds its own lock around every call.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "queries/sketch/list.h"

namespace bp::sketch {

enum class PushStatus : uint8_t {
  kAdded = 0,      // new; nothing dropped
  kRefreshed = 1,  // present; it became the most recent
  kDropped = 2,    // new; the least recently used value was dropped to make room
};

template <class V>
class Lru {
 public:
  struct Pushed {
    V dropped;  // V{} unless status is kDropped
    PushStatus status;
  };

  // Throws std::logic_error("invalid list capacity") for 0.
  explicit Lru(Idx capacity);

  // Empties the set.
  void Init();
  Idx Cap() const { return list_.Cap(); }
  Idx Len() const { return list_.Len(); }
  bool Exists(const V& v) const { return known_.contains(v); }
  // Makes a present value the most recent; false (and no change) when absent.
  bool Refresh(const V& v);
  Pushed Push(const V& v);
  // Forgets a value; false when it was absent.
  bool Evict(const V& v);
  // The values from the most recent to the least recent, separated by single blanks (the
  // numbers in decimal).
  std::string String() const;

 private:
  List<V> list_;
  std::unordered_map<V, Idx> known_;  // every value in the list, with its node
};

using U64Lru = Lru<uint64_t>;
using TextLru = Lru<std::string>;

extern template class Lru<uint64_t>;
extern template class Lru<std::string>;

}  // namespace bp::sketch
