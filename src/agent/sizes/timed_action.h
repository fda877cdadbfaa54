#pragma once
// A stopwatch for one run of a slow database action. It measures the run, feeds the run time
// into a moving average shared by every timer of one context, and when the (averaged) time is
// above a limit it logs the action's message and posts an event to the service at once, so
// that the caller can give up the work.
//
// Threading: a Timer and an EwmaContext belong to the task that made them (the average is not
// locked). The event is posted on the caller's task, waiting for the service's answer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "runtime/process/ewma.h"
#include "service/api/client.h"
#include "service/reports/events/event_reporter.h"
#include "service/api/records.h"

namespace bp::sizes {

using SteadyTime = std::chrono::steady_clock::time_point;

// Where timers read the time of a run. The process uses the steady clock; tests use their own.
class MonoClock {
 public:
  virtual ~MonoClock() = default;
  virtual SteadyTime Now() const = 0;
};
const MonoClock& SteadyClock();

// A clock that only moves when told to.
class ManualMonoClock : public MonoClock {
 public:
  SteadyTime Now() const override { return SteadyTime(std::chrono::nanoseconds(ns_.load())); }
  void Advance(Duration d) { ns_.fetch_add(d.count()); }

 private:
  std::atomic<int64_t> ns_{1'000'000'000};
};

inline constexpr std::string_view kDefaultLevelDone = "warn";
inline constexpr std::string_view kDefaultEvtTypeDone = "Stale Action";

struct TimerOptions {
  Duration MaxExpected{0};  // limit for the (averaged) run time; 0: none
  std::string LevelDone;    // "crit", "info", "warn" (log level and event level); empty: "warn"
  // The message of an exceeded run; empty: `Action "<name>" completed after <duration>`.
  std::function<std::string(Duration)> MsgDone;
  std::string EvtTypeDone;        // empty: "Stale Action"
  events::CreateFunc Client;      // used when the timer is given no API client; empty: posts nothing
  const MonoClock* Clock = nullptr;  // null: the steady clock
};

class Timer {
 public:
  // Starts at once. With `client` the event goes to its POST "/events"; `avg` (may be null)
  // must outlive the timer.
  Timer(std::shared_ptr<api::Client> client, uint64_t host, std::string name, std::optional<TimerOptions> opts,
        process::MovingAverage* avg);

  // Finishes the run and returns its measured time (never the average). A second call only
  // returns the same time again: at most one event per timer.
  Duration Done();
  // Whether the run (or the average) was above the limit; meaningful after Done.
  bool Exceeded() const { return exceeded_; }

 private:
  void report(const std::string& text);

  uint64_t host_;
  std::string name_;
  Duration max_expected_;
  std::string event_type_;
  std::string level_done_;
  std::function<std::string(Duration)> msg_done_;
  events::CreateFunc client_;
  const MonoClock* clock_;
  SteadyTime start_;
  std::optional<SteadyTime> done_;
  process::MovingAverage* avg_;
  bool exceeded_ = false;
};

inline Timer NewEWMATimer(std::shared_ptr<api::Client> client, uint64_t host, std::string name,
                          std::optional<TimerOptions> opts, process::MovingAverage* avg) {
  return Timer(std::move(client), host, std::move(name), std::move(opts), avg);
}

// Timers that share one moving average of their run times.
class EwmaContext {
 public:
  EwmaContext(std::shared_ptr<api::Client> client, uint64_t host, TimerOptions opts,
              std::unique_ptr<process::MovingAverage> avg)
      : client_(std::move(client)), host_(host), opts_(std::move(opts)), avg_(std::move(avg)) {}
  Timer Start(const std::string& name) { return Timer(client_, host_, name, opts_, avg_.get()); }
  const process::MovingAverage& Average() const { return *avg_; }

 private:
  std::shared_ptr<api::Client> client_;
  uint64_t host_;
  TimerOptions opts_;
  std::unique_ptr<process::MovingAverage> avg_;
};

}  // namespace bp::sizes
