/*
 * Pairs a hash map with the list, so a value's node is found by look-up and reordered by
 * relinking. Both must hold the same values, so whatever adds or removes a value does so in both.
 */
#include "queries/sketch/lru.h"

#include <type_traits>

namespace bp::sketch {

template <class V>
Lru<V>::Lru(Idx capacity) : list_(capacity) {
  known_.reserve(capacity);
}

template <class V>
void Lru<V>::Init() {
  list_.Init();
  std::unordered_map<V, Idx> fresh;
  fresh.reserve(list_.Cap());
  known_.swap(fresh);
}

template <class V>
bool Lru<V>::Refresh(const V& v) {
  auto it = known_.find(v);
  if (it == known_.end()) return false;
  list_.MoveToBack(it->second);
  return true;
}

template <class V>
typename Lru<V>::Pushed Lru<V>::Push(const V& v) {
  auto it = known_.find(v);
  if (it != known_.end()) {
    list_.MoveToBack(it->second);
    return {V{}, PushStatus::kRefreshed};
  }
  // With capacity 2 holding a then b, pushing c drops a, and c takes over its slot.
  auto forced = list_.ForceBack(v);
  Pushed out{V{}, PushStatus::kAdded};
  if (forced.dropped_idx != kNoIdx) {
    // Erased before the value is moved out below, and before the insert, so the map never holds
    // more than the capacity.
    known_.erase(forced.dropped);
    out = {std::move(forced.dropped), PushStatus::kDropped};
  }
  known_.emplace(v, forced.idx);
  return out;
}

template <class V>
bool Lru<V>::Evict(const V& v) {
  auto it = known_.find(v);
  if (it == known_.end()) return false;
  // Copied out because erasing invalidates the iterator.
  Idx idx = it->second;
  known_.erase(it);
  list_.Remove(idx);
  return true;
}

template <class V>
std::string Lru<V>::String() const {
  std::string out;
  // Prev answers kNoIdx at the front, which ends the walk; an empty set gives an empty text.
  for (Idx i = list_.Back(); i != kNoIdx; i = list_.Prev(i)) {
    if (i != list_.Back()) out += ' ';
    if constexpr (std::is_same_v<V, std::string>) {
      out += list_.Get(i);
    } else {
      out += std::to_string(list_.Get(i));
    }
  }
  return out;
}

template class Lru<uint64_t>;
template class Lru<std::string>;

}  // namespace bp::sketch
