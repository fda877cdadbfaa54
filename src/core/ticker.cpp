#include "core/ticker.h"

#include <pthread.h>

#include <utility>

namespace bp {

namespace ticker_detail {

// Every field but the queue's own state is guarded by the owning ticker's mutex.
struct Subscription {
  explicit Subscription(std::string n) : name(std::move(n)) {}
  const std::string name;
  Chan<SysTime> ch{1};
  bool started = false;
  bool ch_closed = false;
  bool unsubscribed = false;
  uint64_t dropped = 0;
  int64_t period = 1;         // 0: paused
  int64_t ticks_to_skip = 0;  // negative while paused
};

}  // namespace ticker_detail

namespace {

// Position of `t` within its period, measured from the phase: zero on a boundary.
Duration OffsetInPeriod(SysTime t, Duration period, Duration phase) {
  auto ns = std::chrono::duration_cast<Duration>(t.time_since_epoch()) - phase;
  auto o = ns % period;
  return o < Duration::zero() ? o + period : o;
}

SysTime FloorToSecond(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

}  // namespace

Duration TickAlignmentDelay(SysTime now, Duration period, Duration phase) {
  auto a = std::chrono::duration_cast<Duration>(now.time_since_epoch()) % period;
  if (a < Duration::zero()) a += period;
  if (a == phase) return Duration::zero();
  return a < phase ? phase - a : period + phase - a;
}

// ---- Subscriber ----

Subscriber::Subscriber(std::shared_ptr<Ticker> owner, std::shared_ptr<ticker_detail::Subscription> sub)
    : owner_(std::move(owner)), sub_(std::move(sub)) {}

Chan<SysTime>& Subscriber::C() {
  std::lock_guard lk(owner_->mu_);
  sub_->started = true;
  return sub_->ch;
}

const std::string& Subscriber::Name() const { return sub_->name; }

void Subscriber::Nuke() {
  std::lock_guard lk(owner_->mu_);
  if (!sub_->ch_closed) {
    sub_->ch.close();
    sub_->ch_closed = true;
  }
}

void Subscriber::SetPeriod(int64_t period, int64_t phase) {
  std::lock_guard lk(owner_->mu_);
  auto& s = *sub_;
  bool changed;
  if (period < 1) {
    changed = true;
    s.period = 0;
    s.ticks_to_skip = -1;
  } else {
    changed = period != s.period;
    s.period = period;
    s.ticks_to_skip = (phase >= 0 && phase < period) ? period - phase - 1 : 0;
  }
  // A tick taken under the old period would arrive off the new rhythm.
  if (changed && s.started && !s.ch_closed && s.ch.try_recv().ok() && s.ticks_to_skip > 0) {
    --s.ticks_to_skip;
  }
}

void Subscriber::Unsubscribe() {
  std::lock_guard lk(owner_->mu_);
  auto& s = *sub_;
  if (!s.unsubscribed) {
    s.unsubscribed = true;
    // The name may already belong to a newer subscription, which must keep its ticks.
    auto it = owner_->subscribers_.find(s.name);
    if (it != owner_->subscribers_.end() && it->second == sub_) owner_->subscribers_.erase(it);
  }
  if (!s.ch_closed) {
    s.ch.close();
    s.ch_closed = true;
  }
  owner_->maybe_finish_locked();
}

// ---- Ticker ----

std::shared_ptr<Ticker> Ticker::New(Duration period, Duration phase) {
  if (period <= Duration::zero()) period = std::chrono::seconds(1);
  auto t = std::make_shared<Ticker>(Key{});
  Ticker* raw = t.get();  // the task never owns the ticker; the destructor joins it
  t->task_ = StartTask("ticker", [raw, period, phase] { raw->run(period, phase); });
  return t;
}

std::shared_ptr<Ticker> Ticker::NewManual() { return std::make_shared<Ticker>(Key{}); }

Ticker::~Ticker() {
  Stop();
  if (task_.joinable()) task_.join();
}

uint64_t Ticker::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

std::map<std::string, uint64_t> Ticker::DroppedDetails() const {
  std::lock_guard lk(mu_);
  std::map<std::string, uint64_t> out;
  for (const auto& [name, s] : subscribers_) out[name] = s->dropped;
  out["ticker"] = dropped_;
  return out;
}

std::vector<std::string> Ticker::SubscriptionNames() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> names;
  names.reserve(subscribers_.size());
  for (const auto& [name, s] : subscribers_) names.push_back(name);
  return names;
}

std::shared_ptr<Subscriber> Ticker::Subscribe(const std::string& name) { return subscribe(name, false); }

std::shared_ptr<Subscriber> Ticker::DrySubscribe(const std::string& name) { return subscribe(name, true); }

std::shared_ptr<Subscriber> Ticker::subscribe(const std::string& name, bool dry) {
  std::lock_guard lk(mu_);
  auto s = std::make_shared<ticker_detail::Subscription>(name);
  auto it = subscribers_.find(name);
  if (it != subscribers_.end()) {
    auto& old = *it->second;
    s->dropped = old.dropped;
    if (!old.ch_closed) {
      old.ch.close();
      old.ch_closed = true;
    }
    // Always, so the replaced holder's Unsubscribe cannot touch the new registration.
    old.unsubscribed = true;
  }
  if (stopped_ || dry) {
    s->ch.close();
    s->ch_closed = true;
  }
  subscribers_[name] = s;
  return std::make_shared<Subscriber>(shared_from_this(), std::move(s));
}

void Ticker::Stop() {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  stopped_ = true;
  stop_.close();
  close_all_locked();
  maybe_finish_locked();
}

bool Ticker::Stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

void Ticker::deliver(SysTime t) {
  std::lock_guard lk(mu_);
  deliver_locked(t);
}

void Ticker::deliver_locked(SysTime t) {
  if (stopped_) return;
  for (auto& [name, sp] : subscribers_) {
    auto& s = *sp;
    if (!s.started || s.ch_closed) continue;
    if (s.ticks_to_skip != 0) {
      if (s.ticks_to_skip > 0) --s.ticks_to_skip;
      continue;
    }
    s.ticks_to_skip = s.period - 1;
    if (s.ch.replace(t)) {
      ++s.dropped;
      ++dropped_;
    }
  }
}

void Ticker::close_all_locked() {
  for (auto& [name, s] : subscribers_) {
    if (!s->ch_closed) {
      s->ch.close();
      s->ch_closed = true;
    }
  }
}

void Ticker::maybe_finish_locked() {
  if (stopped_ && subscribers_.empty()) finish_.close();
}

bool Ticker::wait_for_boundary(Duration period, Duration phase) {
  // A wake-up a little before the boundary (clock slew, rounding) would be stamped with the
  // previous second; sleep out the rest. A wake-up well past it is simply late.
  for (;;) {
    Duration o = OffsetInPeriod(Now(), period, phase);
    if (o < period / 2) return true;
    if (stop_.wait_for(period - o)) return false;
  }
}

void Ticker::run(Duration period, Duration phase) {
  pthread_setname_np(pthread_self(), "ticker");
  const bool aligned = phase >= Duration::zero();
  bool running = true;
  if (aligned) {
    running = !stop_.wait_for(TickAlignmentDelay(Now(), period, phase)) && wait_for_boundary(period, phase);
    if (running) deliver(FloorToSecond(Now()));
  }
  Deadline next = std::chrono::steady_clock::now() + period;
  while (running) {
    if (aligned) {
      // Each wait is measured from the wall clock, so slots missed while the process was held
      // up are skipped and a stepped clock is followed, never caught up on.
      Duration o = OffsetInPeriod(Now(), period, phase);
      if (stop_.wait_for(period - o) || !wait_for_boundary(period, phase)) break;
    } else {
      if (stop_.wait_until(next)) break;
      auto now = std::chrono::steady_clock::now();
      next += period;
      if (next <= now) next += ((now - next) / period + 1) * period;
    }
    deliver(FloorToSecond(Now()));
  }
  std::lock_guard lk(mu_);
  close_all_locked();
}

}  // namespace bp
