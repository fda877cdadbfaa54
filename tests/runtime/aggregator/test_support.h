#pragma once
// Seams for driving an aggregator sender loop by hand: timers whose ticks the test fires, a
// start offset that does not sleep, and a count of the loop's waits so a test knows when the
// loop has acted on what it was given. One object per test.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "runtime/aggregator/sender.h"

namespace bp::testing {

class ManualTicks final : public aggregator::TickSource {
 public:
  Chan<SysTime>& C() override { return ch_; }
  void Stop() override {}

 private:
  Chan<SysTime> ch_{1};
};

class SenderDriver {
 public:
  aggregator::SenderSeams Seams() {
    aggregator::SenderSeams s;
    s.new_timer = [this](Duration period) {
      auto t = std::make_unique<ManualTicks>();
      std::lock_guard lk(mu_);
      timers_[period] = t.get();
      cv_.notify_all();
      return t;
    };
    s.sleep = [](Duration) {};
    s.on_wait = [this] {
      std::lock_guard lk(mu_);
      ++waits_;
      cv_.notify_all();
    };
    return s;
  }

  // The number of times the loop has started waiting.
  int Waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }
  // Blocks until the loop has started waiting more than `n` times; returns the new count.
  int WaitBeyond(int n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return waits_ > n; });
    return waits_;
  }
  // Delivers one tick of the timer with that period and waits until the loop acted on it.
  void Fire(Duration period) {
    int before;
    aggregator::TickSource* t;
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::seconds(10), [&] { return timers_.count(period) && waits_ > 0; });
      t = timers_.at(period);
      before = waits_;
    }
    t->C().replace(Now());
    WaitBeyond(before);
  }
  // Sends one sample and waits until the loop acted on it.
  void Send(Chan<Sample>& ch, Sample s) {
    int before = WaitBeyond(0);
    ch.send(std::move(s));
    WaitBeyond(before);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Duration, aggregator::TickSource*> timers_;
  int waits_ = 0;
};

}  // namespace bp::aggregator
