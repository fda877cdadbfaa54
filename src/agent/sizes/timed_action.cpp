/*
 * Constructing a Timer resolves each missing option to a usable default and then reads the clock,
 * so Done and report need no fallbacks of their own. The first Done stops the run, feeds the
 * shared average if there is one, and compares that average, or else the run itself, with the
 * limit. Only an exceeded limit reaches report, which logs first and then posts; a Timer destroyed
 * without Done records nothing.
 */
#include "platform/os/random.h"
#include "agent/sizes/timed_action.h"

#include <cmath>

#include "core/text/gotext.h"
#include "core/ident.h"
#include "core/ts.h"
#include "runtime/log/log.h"

namespace bp::sizes {

namespace {

class RealSteadyClock : public MonoClock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
};

log::LogLevel LevelOf(const std::string& level_done) {
  if (level_done == "crit") return log::kError;
  if (level_done == "info") return log::kInfo;
  if (level_done == "warn") return log::kWarn;
  return log::kDebug;
}

}  // namespace

const MonoClock& SteadyClock() {
  static const RealSteadyClock clock;
  return clock;
}

Timer::Timer(std::shared_ptr<api::Client> client, uint64_t host, std::string name, std::optional<TimerOptions> opts,
             process::MovingAverage* avg)
    : host_(host), name_(std::move(name)), avg_(avg) {
  TimerOptions o = opts ? std::move(*opts) : TimerOptions{};
  max_expected_ = o.MaxExpected;
  event_type_ = o.EvtTypeDone.empty() ? std::string(kDefaultEvtTypeDone) : o.EvtTypeDone;
  level_done_ = o.LevelDone.empty() ? std::string(kDefaultLevelDone) : o.LevelDone;
  if (o.MsgDone) {
    msg_done_ = std::move(o.MsgDone);
  } else {
    // Captures a copy of the name, so the callback does not depend on this Timer's address.
    msg_done_ = [n = name_](Duration d) { return text::Sprintf("Action \"%s\" completed after %s", n, d); };
  }
  if (client) {
    client_ = events::CreateVia(std::move(client));
  } else if (o.Client) {
    client_ = std::move(o.Client);
  } else {
    client_ = [](api::Event&) { return api::Reply{}; };
  }
  clock_ = o.Clock ? o.Clock : &SteadyClock();
  // Read last, so the setup above is not counted in the run.
  start_ = clock_->Now();
}

Duration Timer::Done() {
  if (done_) return std::chrono::duration_cast<Duration>(*done_ - start_);
  done_ = clock_->Now();
  Duration d = std::chrono::duration_cast<Duration>(*done_ - start_);
  std::string text;
  if (avg_ != nullptr) {
    avg_->Add(static_cast<double>(d.count()));
    double v = std::trunc(avg_->Value());
    // Converting NaN or infinity to an integer is undefined, so such an average counts as 0 and
    // cannot exceed the limit.
    Duration a{std::isfinite(v) ? static_cast<int64_t>(v) : 0};
    text = msg_done_(a);
    // With a 2 s limit, a 5 s run that leaves the average at 1.8 s is not reported; exactly 2 s is
    // not either.
    exceeded_ = max_expected_ > Duration::zero() && a > max_expected_;
  } else {
    text = msg_done_(d);
    exceeded_ = max_expected_ > Duration::zero() && d > max_expected_;
  }
  if (exceeded_) report(text);
  return d;
}

void Timer::report(const std::string& text) {
  log::Writef(LevelOf(level_done_), "%s: %s", event_type_, text);
  api::Event e;
  e.Start = Ts::FromTime(bp::Now()).seconds();
  e.UUID = os::Rand();
  e.Host = host_;
  e.Type = event_type_;
  e.Level = level_done_;
  e.Message = text;
  api::Reply r = client_(e);
  // A failed post is only logged; Done still returns the run time.
  if (r.err) log::Warnf("failed to send '%s' event (%s): %s", event_type_, text, r.err);
}

}  // namespace bp::sizes
