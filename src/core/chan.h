#pragma once
// The one queue between tasks: a bounded, closable, multi-producer multi-consumer channel with
// Go's semantics, a close-only signal, a select over several receive cases, and exit tokens.
// Every operation is safe from any number of threads at once. A send on a closed channel never
// faults: it returns false (or kClosed) and drops the value, because late writers race the stop.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace bp {

using Deadline = std::chrono::steady_clock::time_point;

enum class SendStatus { kOk, kFull, kTimeout, kClosed };
enum class RecvStatus { kOk, kEmpty, kTimeout, kClosed };

// The outcome of a non-blocking or timed receive: a value (kOk), nothing yet (kEmpty for
// try_recv, kTimeout for the timed forms), or closed and drained (kClosed).
template <class T>
struct RecvResult {
  RecvStatus status;
  std::optional<T> value;  // set exactly when status == kOk
  bool ok() const { return status == RecvStatus::kOk; }
};

namespace chan_detail {

// A select in progress, registered on every channel it watches. `fired` is sticky until the
// select has rescanned, so a send between its scan and its wait is never lost. While `parked`,
// a sender on a rendezvous channel may complete the select itself: it stores the value through
// the case's delivery and sets `winner`, which the select then returns.
// Lock order: a channel's mutex, then a waiter's mutex.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  bool parked = false;
  int winner = -1;
};

// Whether more than one processor is allowed to this process, so that a brief spin can pay.
bool SpinPays();

// Before parking, a blocked party polls its flag for a few microseconds: a counterpart that is
// already running usually answers within that time, and a futex wake-up costs several times
// more. Pointless on one processor, where the counterpart cannot run meanwhile.
inline void SpinBriefly(const std::atomic<bool>& ready, const Deadline* d) {
  if (!SpinPays()) return;
  const auto start = std::chrono::steady_clock::now();
  auto until = start + std::chrono::microseconds(10);
  if (d != nullptr && *d < until) until = *d;
  for (unsigned i = 1;; ++i) {
    if (ready.load(std::memory_order_acquire)) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
    if (i % 32 == 0 && std::chrono::steady_clock::now() >= until) return;
  }
}

}  // namespace chan_detail

// The number of processors this process may run on, for the channels' brief spin. Read from the
// calling thread's affinity on first use; whoever narrows the affinity later (the one-processor
// pinning) reports the new count here.
void SetAllowedCpuCount(int n);

// The part of a channel a select needs, independent of the value type.
class ChanBase {
 public:
  ChanBase() = default;
  ChanBase(const ChanBase&) = delete;
  ChanBase& operator=(const ChanBase&) = delete;

  // `deliver` (may be null) stores a value of this channel's type into the select's case
  // `index`; it must stay valid until the waiter is removed.
  void add_waiter(chan_detail::Waiter* w, int index = -1, const std::function<void(void*)>* deliver = nullptr) {
    std::lock_guard lk(mu_);
    waiters_.push_back({w, index, deliver});
  }
  void remove_waiter(chan_detail::Waiter* w) {
    std::lock_guard lk(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [w](const Registered& r) { return r.w == w; });
    if (it != waiters_.end()) waiters_.erase(it);
  }
  // Selects registered now (tests and diagnostics).
  size_t waiter_count() const {
    std::lock_guard lk(mu_);
    return waiters_.size();
  }

 protected:
  ~ChanBase() = default;
  // REQUIRES: mu_ held. Called whenever a receive may have become possible.
  void notify_waiters() {
    for (auto& r : waiters_) {
      std::lock_guard wl(r.w->mu);
      r.w->fired = true;
      r.w->cv.notify_one();
    }
  }
  // REQUIRES: mu_ held. Completes the first parked select that can take `v` (a pointer to a
  // value of the channel's type, moved from on success): a rendezvous send then finds a
  // receiver in a select, as it finds one blocked in recv.
  bool hand_to_select(void* v) {
    for (auto& r : waiters_) {
      if (r.deliver == nullptr || !*r.deliver) continue;
      std::lock_guard wl(r.w->mu);
      if (!r.w->parked || r.w->winner >= 0) continue;
      (*r.deliver)(v);
      r.w->winner = r.index;
      r.w->fired = true;
      r.w->cv.notify_one();
      return true;
    }
    return false;
  }

  struct Registered {
    chan_detail::Waiter* w;
    int index;
    const std::function<void(void*)>* deliver;
  };
  mutable std::mutex mu_;
  std::vector<Registered> waiters_;
};

// Chan<T>(cap): cap values are buffered; cap 0 is a rendezvous, where a send completes only once
// a receiver holds the value. Values buffered before close() are still received; a receive
// reports closed only when the channel is closed and drained. Blocked senders and receivers are
// served first come, first served. Not copyable or movable: share it by reference or pointer.
//
// Chan<T>(cap, byte_budget, cost): a buffered channel that is also full once the costs of its
// buffered values would pass byte_budget; a value always fits an empty buffer, so one value
// dearer than the whole budget still passes. A value's cost must not change while it is
// buffered.
template <class T>
class Chan : public ChanBase {
 public:
  using CostFn = size_t (*)(const T&);
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(size_t capacity, size_t byte_budget, CostFn cost) : cap_(capacity), budget_(byte_budget), cost_(cost) {}
  ~Chan() = default;

  // Blocks while the channel is full (cap 0: until a receiver takes the value). False when the
  // channel is or becomes closed first; the value is then dropped.
  bool send(T v) { return send_impl(v, nullptr, true) == SendStatus::kOk; }
  // Never waits: kOk, kFull (cap 0: no receiver waiting in recv or in a select), or kClosed.
  SendStatus try_send(T v) { return send_impl(v, nullptr, false); }
  // kOk, kTimeout (the value is not in the channel) or kClosed.
  SendStatus send_until(T v, Deadline d) { return send_impl(v, &d, true); }
  template <class Rep, class Per>
  SendStatus send_for(T v, std::chrono::duration<Rep, Per> d) {
    return send_until(std::move(v), std::chrono::steady_clock::now() + d);
  }

  // One-slot replacement for a capacity >= 1 channel: when full, the oldest value is discarded
  // to make room. Returns whether a value was discarded. On a closed channel the value is
  // dropped and false is returned; callers that care check closed() under their own lock.
  bool replace(T v) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    if (hand_to_receiver(v)) return false;
    bool dropped = false;
    if (cap_ == 0) return false;
    if (buf_.size() >= cap_) {
      bytes_ -= Cost(buf_.front());
      buf_.pop_front();
      dropped = true;
    }
    bytes_ += Cost(v);
    buf_.push_back(std::move(v));
    notify_waiters();
    return dropped;
  }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> recv() { return std::move(recv_impl(nullptr, true).value); }
  RecvResult<T> try_recv() { return recv_impl(nullptr, false); }
  RecvResult<T> recv_until(Deadline d) { return recv_impl(&d, true); }
  template <class Rep, class Per>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Per> d) {
    return recv_until(std::chrono::steady_clock::now() + d);
  }

  // Idempotent. Wakes every blocked sender (they return closed, their values dropped), every
  // blocked receiver of an empty channel, and every registered select.
  void close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto* r : recvq_) {
      r->closed = true;
      r->ready.store(true, std::memory_order_release);
      r->cv.notify_one();
    }
    recvq_.clear();
    for (auto* s : sendq_) {
      s->closed = true;
      s->ready.store(true, std::memory_order_release);
      s->cv.notify_one();
    }
    sendq_.clear();
    notify_waiters();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Values buffered now (blocked senders of a rendezvous channel not counted).
  size_t size() const {
    std::lock_guard lk(mu_);
    return buf_.size();
  }
  size_t capacity() const { return cap_; }
  // The summed cost of the values buffered now (0 without a byte budget).
  size_t buffered_bytes() const {
    std::lock_guard lk(mu_);
    return bytes_;
  }
  // Senders and receivers blocked now (tests and diagnostics).
  size_t blocked_senders() const {
    std::lock_guard lk(mu_);
    return sendq_.size();
  }
  size_t blocked_receivers() const {
    std::lock_guard lk(mu_);
    return recvq_.size();
  }

 private:
  // A blocked party lives on its own stack; the counterpart completes it under mu_ and
  // notifies while still holding mu_, and the owner retakes mu_ before it leaves, so the slot
  // is never touched after its owner returns.
  struct RecvSlot {
    std::optional<T> value;
    bool closed = false;
    std::atomic<bool> ready{false};  // value or closed set; only a hint for the spin
    std::condition_variable cv;
  };
  struct SendSlot {
    SendSlot(T* v, size_t c) : value(v), cost(c) {}
    T* value;
    size_t cost;
    bool done = false;
    bool closed = false;
    std::atomic<bool> ready{false};  // done or closed set; only a hint for the spin
    std::condition_variable cv;
  };

  // REQUIRES: mu_ held. A waiting receiver implies an empty buffer.
  bool hand_to_receiver(T& v) {
    if (recvq_.empty()) return false;
    RecvSlot* r = recvq_.front();
    recvq_.pop_front();
    r->value.emplace(std::move(v));
    r->ready.store(true, std::memory_order_release);
    r->cv.notify_one();
    return true;
  }

  size_t Cost(const T& v) const { return cost_ ? cost_(v) : 0; }
  // REQUIRES: mu_ held.
  bool Fits(size_t cost) const {
    return buf_.size() < cap_ && (budget_ == 0 || buf_.empty() || bytes_ + cost <= budget_);
  }

  SendStatus send_impl(T& v, const Deadline* d, bool wait) {
    const size_t cost = Cost(v);
    std::unique_lock lk(mu_);
    if (closed_) return SendStatus::kClosed;
    if (hand_to_receiver(v)) return SendStatus::kOk;
    if (cap_ == 0 && hand_to_select(&v)) return SendStatus::kOk;
    if (Fits(cost)) {
      buf_.push_back(std::move(v));
      bytes_ += cost;
      notify_waiters();
      return SendStatus::kOk;
    }
    if (!wait) return SendStatus::kFull;
    SendSlot s(&v, cost);
    sendq_.push_back(&s);
    if (cap_ == 0) notify_waiters();  // a select may now take the value
    lk.unlock();
    chan_detail::SpinBriefly(s.ready, d);
    lk.lock();
    while (!s.done && !s.closed) {
      if (d == nullptr) {
        s.cv.wait(lk);
      } else if (s.cv.wait_until(lk, *d) == std::cv_status::timeout && !s.done && !s.closed) {
        erase(sendq_, &s);
        return SendStatus::kTimeout;
      }
    }
    return s.done ? SendStatus::kOk : SendStatus::kClosed;
  }

  RecvResult<T> recv_impl(const Deadline* d, bool wait) {
    std::unique_lock lk(mu_);
    if (!buf_.empty()) {
      bytes_ -= Cost(buf_.front());
      RecvResult<T> out{RecvStatus::kOk, std::move(buf_.front())};
      buf_.pop_front();
      // Blocked senders' values take the freed room, in their order, as far as it goes.
      while (!sendq_.empty() && Fits(sendq_.front()->cost)) {
        SendSlot* s = sendq_.front();
        sendq_.pop_front();
        buf_.push_back(std::move(*s->value));
        bytes_ += s->cost;
        s->done = true;
        s->ready.store(true, std::memory_order_release);
        s->cv.notify_one();
      }
      return out;
    }
    if (!sendq_.empty()) {  // rendezvous: take straight from the sender
      SendSlot* s = sendq_.front();
      sendq_.pop_front();
      RecvResult<T> out{RecvStatus::kOk, std::move(*s->value)};
      s->done = true;
      s->ready.store(true, std::memory_order_release);
      s->cv.notify_one();
      return out;
    }
    if (closed_) return {RecvStatus::kClosed, std::nullopt};
    if (!wait) return {RecvStatus::kEmpty, std::nullopt};
    RecvSlot r;
    recvq_.push_back(&r);
    lk.unlock();
    chan_detail::SpinBriefly(r.ready, d);
    lk.lock();
    while (!r.value && !r.closed) {
      if (d == nullptr) {
        r.cv.wait(lk);
      } else if (r.cv.wait_until(lk, *d) == std::cv_status::timeout && !r.value && !r.closed) {
        erase(recvq_, &r);
        return {RecvStatus::kTimeout, std::nullopt};
      }
    }
    if (r.value) return {RecvStatus::kOk, std::move(r.value)};
    return {RecvStatus::kClosed, std::nullopt};
  }

  template <class Q, class P>
  static void erase(Q& q, P* p) {
    auto it = std::find(q.begin(), q.end(), p);
    if (it != q.end()) q.erase(it);
  }

  const size_t cap_;
  const size_t budget_ = 0;  // 0: no byte budget
  const CostFn cost_ = nullptr;
  size_t bytes_ = 0;
  bool closed_ = false;
  std::deque<T> buf_;
  std::deque<RecvSlot*> recvq_;
  std::deque<SendSlot*> sendq_;
};

// A close-only signal (cancelled, exited, severed): close() once or many times, wait for it.
// Thread-safe.
class Done {
 public:
  Done() = default;
  void close() { ch_.close(); }
  bool closed() const { return ch_.closed(); }
  void wait() { ch_.recv(); }
  // True when closed before the deadline.
  bool wait_until(Deadline d) { return ch_.recv_until(d).status == RecvStatus::kClosed; }
  template <class Rep, class Per>
  bool wait_for(std::chrono::duration<Rep, Per> d) {
    return wait_until(std::chrono::steady_clock::now() + d);
  }
  Chan<std::monostate>& chan() { return ch_; }

 private:
  Chan<std::monostate> ch_{0};  // nobody ever sends
};

// One receive case of a select: `try_take` attempts a receive without waiting and reports
// whether the case fired (a value, or the channel closed).
struct SelectCase {
  ChanBase* chan;
  std::function<bool()> try_take;
  // Takes a value that a sender hands over directly (a pointer to the channel's value type);
  // empty for a case that no sender completes.
  std::function<void(void*)> deliver = {};
};

// Fires with the received value in `out`, or with `out` empty when the channel is closed and
// drained. `ch` and `out` must outlive the select.
template <class T>
SelectCase RecvCase(Chan<T>& ch, std::optional<T>& out) {
  return {&ch,
          [&ch, &out] {
            RecvResult<T> r = ch.try_recv();
            if (r.status == RecvStatus::kOk) {
              out = std::move(r.value);
              return true;
            }
            if (r.status == RecvStatus::kClosed) {
              out.reset();
              return true;
            }
            return false;
          },
          [&out](void* v) { out.emplace(std::move(*static_cast<T*>(v))); }};
}

// Fires once the signal is closed.
inline SelectCase DoneCase(Done& d) {
  Chan<std::monostate>* ch = &d.chan();
  return {ch, [ch] { return ch->try_recv().status == RecvStatus::kClosed; }};
}

inline constexpr int kSelectTimeout = -1;

// Waits until one case fires and returns its index, or kSelectTimeout once the deadline has
// passed with none ready. When several are ready, the scan starts at a rotating index so a busy
// channel cannot starve another. Closed channels count as ready.
int Select(std::span<const SelectCase> cases, std::optional<Deadline> deadline = std::nullopt);
inline int Select(std::initializer_list<SelectCase> cases, std::optional<Deadline> deadline = std::nullopt) {
  return Select(std::span<const SelectCase>(cases.begin(), cases.size()), deadline);
}

// A task's exit queue: capacity 1, born holding one token. Whoever starts the task takes the
// token (try_recv) just before starting it; the task puts it back (try_send) once on its way
// out, never once per restart; the stop waits for a value or close (recv_until). A task that
// never started leaves its token in place, so the stop's wait returns at once.
std::shared_ptr<Chan<int>> NewExitChan();

}  // namespace bp
