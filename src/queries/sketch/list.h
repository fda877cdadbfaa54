#pragma once
// A doubly linked, circular list of values whose nodes live in one array fixed at creation,
// linked by 32-bit indices. Free slots are a stack, so the slot freed last is taken first, and
// no operation but construction and Init allocates. Flavours: unsigned 64-bit values
// (U64List) and texts (TextList).
//
// Calls that break the contract (a free node, an index at or above the capacity, a push onto a
// full list) throw std::logic_error with a fixed text; a correct caller never sees one.
// Not safe for concurrent use: every user holds its own lock around every call.
#include <cstdint>
#include <string>
#include <vector>

namespace bp::sketch {

using Idx = uint32_t;
// No index: the front of an empty list, a walk past either end, the mark of a free node.
inline constexpr Idx kNoIdx = 0xFFFFFFFF;

template <class V>
class List {
 public:
  // What a forced push answers: the new node, and the node dropped to make room with its value
  // (kNoIdx and V{} when there was room).
  struct Forced {
    Idx idx;
    Idx dropped_idx;
    V dropped;
  };

  // Throws std::logic_error("invalid list capacity") for 0.
  explicit List(Idx capacity);

  // Empties the list; the next push takes slot 0.
  void Init();
  Idx Len() const { return length_; }
  Idx Cap() const { return capacity_; }
  int64_t SpaceLeft() const { return int64_t{capacity_} - int64_t{length_}; }
  bool IsEmpty() const { return length_ == 0; }
  bool IsFull() const { return length_ == capacity_; }

  // REQUIRES: !IsFull(). Each returns the index of the new node.
  Idx PushBack(V v);
  Idx PushFront(V v);
  // When full, first drops the front (ForceBack) or the back (ForceFront); the new value then
  // lands in the dropped node's slot.
  Forced ForceBack(V v);
  Forced ForceFront(V v);

  // REQUIRES: idx is a node in use.
  void MoveToBack(Idx idx);
  void MoveToFront(Idx idx);

  Idx Front() const { return first_; }
  Idx Back() const { return first_ == kNoIdx ? kNoIdx : node_[first_].prev; }
  // kNoIdx for kNoIdx and past the back (Next) or before the front (Prev).
  Idx Next(Idx idx) const;
  Idx Prev(Idx idx) const;

  // "Get with invalid idx" for a free node.
  const V& Get(Idx idx) const;
  // "Remove and item not present" for a free node or an empty list. Returns the value.
  V Remove(Idx idx);
  // The values front to back, then back to front (2 x Len() values).
  std::vector<V> GetAllElements() const;

 private:
  struct Node {
    V val{};
    Idx prev = kNoIdx;
    Idx next = kNoIdx;  // kNoIdx exactly when the node is free
  };
  void check(Idx idx) const;
  void check_in_use(Idx idx, const char* what) const;
  void unlink(Idx idx);
  void link_before_front(Idx idx);  // REQUIRES: the list is not empty

  std::vector<Node> node_;
  std::vector<Idx> freelist_;  // entries from length_ upward are the free slots
  Idx first_ = kNoIdx;
  Idx length_ = 0;
  const Idx capacity_;
};

using U64List = List<uint64_t>;
using TextList = List<std::string>;

extern template class List<uint64_t>;
extern template class List<std::string>;

}  // namespace bp::sketch
