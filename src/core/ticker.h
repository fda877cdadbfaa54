#pragma once
// The agent's heartbeat: one periodic timer fanned out to named subscriptions, each a one-slot
// queue of tick times with its own period and phase counted in ticks. A holder that is slow
// finds only the newest tick; the ticks it missed are counted as dropped, never queued.
//
// Threading: one mutex per ticker guards the registry and every subscription's fields; all
// Ticker and Subscriber calls and every delivery take it, and delivery never blocks. Holders
// receive from their queue without that mutex. Lock order: ticker mutex, then queue mutex.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "core/chan.h"
#include "core/clock.h"

namespace bp {

class Ticker;

namespace ticker_detail {
struct Subscription;
}

// A holder's handle on one subscription. Calling order: C() once, receive until the queue is
// closed, then Unsubscribe() on every way out (also after a panic), or the ticker never
// finishes. SetPeriod and Nuke may be called by any task at any time.
class Subscriber {
 public:
  Subscriber(std::shared_ptr<Ticker> owner, std::shared_ptr<ticker_detail::Subscription> sub);
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Marks the subscription started (only started ones receive ticks) and returns its queue.
  // Each tick is the wall time of its delivery, floored to the whole second.
  Chan<SysTime>& C();
  const std::string& Name() const;
  // Closes the queue if still open; the subscription stays registered until Unsubscribe.
  void Nuke();
  // Deliver every `period`-th tick, the first on the (period - phase)-th tick from now when
  // 0 <= phase < period, else on the period-th; period < 1 pauses until the next call.
  void SetPeriod(int64_t period, int64_t phase);
  // Removes the registration (only if it is still this subscription's) and closes the queue.
  void Unsubscribe();

 private:
  std::shared_ptr<Ticker> owner_;
  std::shared_ptr<ticker_detail::Subscription> sub_;
};

class Ticker : public std::enable_shared_from_this<Ticker> {
  struct Key {};

 public:
  // Starts the delivery task: it waits until the Unix time modulo `period` equals `phase`
  // (period 1 s, phase 1 s: the next whole second), delivers one tick at once and then one each
  // period. A negative phase skips both the alignment and the immediate tick.
  static std::shared_ptr<Ticker> New(Duration period, Duration phase);
  // A ticker without a delivery task: only deliver() sends ticks (tests, benchmarks).
  static std::shared_ptr<Ticker> NewManual();

  explicit Ticker(Key) {}
  ~Ticker();  // stops, and joins the delivery task
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Total ticks dropped by every subscription ever registered (never decreases).
  uint64_t Dropped() const;
  // Each registered subscription's dropped count, plus "ticker" with the total.
  std::map<std::string, uint64_t> DroppedDetails() const;
  // Like Subscribe, but the queue is closed from the start: the holder never gets a tick, and
  // the finish signal still waits for its Unsubscribe.
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name);
  // The names of the subscriptions still registered, in name order: after Stop, the holders
  // that have not unsubscribed yet, which the finish signal is waiting for.
  std::vector<std::string> SubscriptionNames() const;
  // Closed once the ticker is stopped and no subscription is registered.
  Done& FinishCh() { return finish_; }
  // Closed once Stop has been called.
  Done& StopCh() { return stop_; }
  // Idempotent. Interrupts the alignment wait, ends deliveries and closes every queue.
  void Stop();
  bool Stopped() const;
  // A new subscription under `name`. An earlier subscription of that name is closed and marked
  // unsubscribed, and its dropped count carries over. After Stop the queue is closed at once.
  std::shared_ptr<Subscriber> Subscribe(const std::string& name);

  // Delivers one tick stamped `t` to every started, open subscription that is due (the delivery
  // task's own step, also the seam for tests). Does nothing once stopped.
  void deliver(SysTime t);

 private:
  friend class Subscriber;

  std::shared_ptr<Subscriber> subscribe(const std::string& name, bool dry);
  void run(Duration period, Duration phase);
  // Waits until the wall clock is on or just past a boundary; false when stopped meanwhile.
  bool wait_for_boundary(Duration period, Duration phase);
  void deliver_locked(SysTime t);
  void close_all_locked();
  void maybe_finish_locked();

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ticker_detail::Subscription>> subscribers_;
  bool stopped_ = false;
  uint64_t dropped_ = 0;
  Done stop_;
  Done finish_;
  Task task_;
};

// How long the delivery task first sleeps: until `now` (Unix time) modulo `period` equals
// `phase` (zero when it already does).
Duration TickAlignmentDelay(SysTime now, Duration period, Duration phase);

}  // namespace bp
