/*
 * Implements the list as a ring of array slots in which only first_ says where it starts, so the
 * back is the front's prev and some moves merely turn the ring. PushBack takes slots and Remove
 * gives them back; the other pushes are built on these two. length_ is both the element count and
 * the boundary of the free stack, so it must change in step with freelist_.
 */
#include "queries/sketch/list.h"

#include <stdexcept>
#include <utility>

namespace bp::sketch {

template <class V>
List<V>::List(Idx capacity) : capacity_(capacity) {
  if (capacity == 0) throw std::logic_error("invalid list capacity");
  node_.resize(capacity);
  freelist_.resize(capacity);
  Init();
}

// The ascending free stack makes the next pushes take slots 0, 1, 2 and so on. Old values stay in
// their nodes until a push overwrites them.
template <class V>
void List<V>::Init() {
  for (Idx i = 0; i < capacity_; ++i) {
    freelist_[i] = i;
    node_[i].next = kNoIdx;
  }
  first_ = kNoIdx;
  length_ = 0;
}

// This also rejects kNoIdx, which is at or above every possible capacity.
template <class V>
void List<V>::check(Idx idx) const {
  if (idx >= capacity_) throw std::out_of_range("list index out of range");
}

template <class V>
void List<V>::check_in_use(Idx idx, const char* what) const {
  check(idx);
  if (node_[idx].next == kNoIdx) throw std::logic_error(what);
}

// Joins the neighbours but leaves the node's own links and first_ alone. The caller must relink
// the node or mark it free, and must move first_ if it named this node.
template <class V>
void List<V>::unlink(Idx idx) {
  Node& n = node_[idx];
  node_[n.prev].next = n.next;
  node_[n.next].prev = n.prev;
}

template <class V>
void List<V>::link_before_front(Idx idx) {
  // Read before the front's prev is overwritten below. The node lands between back and front,
  // which makes it the back as long as first_ stays put.
  Idx back = node_[first_].prev;
  node_[idx].prev = back;
  node_[idx].next = first_;
  node_[back].next = idx;
  node_[first_].prev = idx;
}

template <class V>
Idx List<V>::PushBack(V v) {
  if (length_ == capacity_) throw std::logic_error("push onto a full list");
  // Entries below length_ are stale. With capacity 3 and two nodes in use, freelist_[2] names the
  // one free slot.
  Idx idx = freelist_[length_];
  ++length_;
  node_[idx].val = std::move(v);
  if (first_ == kNoIdx) {
    // A lone node is its own neighbour, so later links and moves need no case for missing
    // neighbours.
    node_[idx].prev = idx;
    node_[idx].next = idx;
    first_ = idx;
  } else {
    link_before_front(idx);
  }
  return idx;
}

template <class V>
Idx List<V>::PushFront(V v) {
  Idx idx = PushBack(std::move(v));
  first_ = idx;  // in a ring the node behind the front is the back; naming it the front turns the ring
  return idx;
}

template <class V>
typename List<V>::Forced List<V>::ForceBack(V v) {
  Forced out{kNoIdx, kNoIdx, V{}};
  if (length_ == capacity_) {
    // Saved first because Remove changes first_. Remove leaves the freed slot on top of the stack,
    // where PushBack picks it up at once.
    out.dropped_idx = first_;
    out.dropped = Remove(first_);
  }
  out.idx = PushBack(std::move(v));
  return out;
}

template <class V>
typename List<V>::Forced List<V>::ForceFront(V v) {
  Forced out{kNoIdx, kNoIdx, V{}};
  if (length_ == capacity_) {
    out.dropped_idx = Back();
    out.dropped = Remove(out.dropped_idx);
  }
  out.idx = PushFront(std::move(v));
  return out;
}

template <class V>
void List<V>::MoveToBack(Idx idx) {
  check_in_use(idx, "MoveToBack and item not present");
  if (idx == node_[first_].prev) return;
  // Turning the ring is enough here: for A B C, naming B the front gives B C A without touching a
  // link.
  if (idx == first_) {
    first_ = node_[idx].next;
    return;
  }
  unlink(idx);
  link_before_front(idx);
}

template <class V>
void List<V>::MoveToFront(Idx idx) {
  check_in_use(idx, "MoveToFront and item not present");
  if (idx == first_) return;
  // If the node is the back, these two calls put it where it was, and the new first_ alone does
  // the move.
  unlink(idx);
  link_before_front(idx);
  first_ = idx;
}

template <class V>
Idx List<V>::Next(Idx idx) const {
  if (idx == kNoIdx) return kNoIdx;
  check(idx);
  Idx n = node_[idx].next;
  // The back's next is the front, so arriving at first_ means the walk has passed the end.
  return n == first_ ? kNoIdx : n;
}

template <class V>
Idx List<V>::Prev(Idx idx) const {
  if (idx == kNoIdx || idx == first_) return kNoIdx;
  check(idx);
  return node_[idx].prev;
}

template <class V>
const V& List<V>::Get(Idx idx) const {
  check_in_use(idx, "Get with invalid idx");
  return node_[idx].val;
}

template <class V>
V List<V>::Remove(Idx idx) {
  if (length_ == 0) throw std::logic_error("Remove and item not present");
  check_in_use(idx, "Remove and item not present");
  --length_;
  freelist_[length_] = idx;
  if (length_ == 0) {
    first_ = kNoIdx;
  } else {
    // first_ must step on while the node's next still names its neighbour.
    if (idx == first_) first_ = node_[idx].next;
    unlink(idx);
  }
  // Marks the slot free, and comes last because the steps above read next.
  node_[idx].next = kNoIdx;
  return std::move(node_[idx].val);
}

template <class V>
std::vector<V> List<V>::GetAllElements() const {
  std::vector<V> out;
  out.reserve(size_t{length_} * 2);
  Idx idx = first_;
  // Counted by length_, since a ring has no end mark to stop at.
  for (Idx i = 0; i < length_; ++i) {
    const Node& n = node_[idx];
    if (n.prev >= capacity_ || n.next >= capacity_) throw std::logic_error("GetAllElements with free idx");
    out.push_back(n.val);
    idx = n.next;
  }
  // Backward by the prev links, so the answer shows both directions of the ring.
  idx = Back();
  for (Idx i = 0; i < length_; ++i) {
    out.push_back(node_[idx].val);
    idx = node_[idx].prev;
  }
  return out;
}

// The method bodies are visible only here, so a further value type needs its own line here and a
// matching extern line in the header.
template class List<uint64_t>;
template class List<std::string>;

}  // namespace bp::sketch
