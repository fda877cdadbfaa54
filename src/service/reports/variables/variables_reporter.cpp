#include "service/reports/variables/variables_reporter.h"

#include <random>
#include <utility>

#include "core/text/outside_text.h"
#include "runtime/log/log.h"

namespace bp::variables {

bool LastKnown::Record(const std::string& name, const std::string& value, bool only_changes) {
  std::lock_guard lk(mu_);
  auto it = values_.find(name);
  const std::string& before = it == values_.end() ? std::string() : it->second;
  // Comparing and storing happen under one lock, so two callers with the same new value cannot
  // both be told that it changed.
  if (only_changes && before == value) return false;
  values_[name] = value;
  return true;
}

LastKnown& ProcessLastKnown() {
  // Never destroyed, so tasks still running while the process exits can go on using it.
  static auto* last = new LastKnown();
  return *last;
}

ReportFunc ReportVia(std::shared_ptr<api::Client> client) {
  return [client](uint64_t host_id, const VarMap& vars) { return client->Hosts.ReportVariables(host_id, vars); };
}

namespace {

std::function<uint32_t()> UniformDraw() {
  // Copies of the returned function share this generator, so they continue one sequence instead of
  // repeating it.
  auto rng = std::make_shared<std::mt19937>(std::random_device{}());
  return [rng] { return std::uniform_int_distribution<uint32_t>(0, 599)(*rng); };
}

}  // namespace

Reporter::Reporter(ReportFunc report, uint64_t host_id, Subscriber& sub, checkin::State& state, bool only_changes,
                   Options options)
    : report_(std::move(report)),
      host_id_(host_id),
      sub_(sub),
      state_(state),
      only_changes_(only_changes),
      last_known_(options.last_known ? *options.last_known : ProcessLastKnown()),
      draw_(options.draw ? std::move(options.draw) : UniformDraw()) {}

void Reporter::OnVars(const VarMap& vars) {
  bool added = false;
  for (const auto& [name, value] : vars) {
    // The value counts as known from here on, before it is sent. With only_changes set it would
    // not be picked up again, which is why a failed report must keep the pending map.
    if (!last_known_.Record(name, value, only_changes_)) continue;
    pending_[name] = value;
    added = true;
  }
  // Each re-arm pushes the report back, so a steady stream of changes could delay it forever.
  // After 10 the schedule stands still and later changes just join the pending map.
  if (!added || rearmed_ >= 10) return;
  if (rearmed_ == 9 && !hammered_logged_) {
    hammered_logged_ = true;
    if (pending_.size() < 50) {
      log::Printf("SendVarsToAPI hammered by %v", pending_);
    } else {
      log::Printf("SendVarsToAPI hammered by %d vars", pending_.size());
    }
  }
  // A draw of 120 gives a period of 420 with 415 already counted, leaving 5 until the next tick.
  const uint32_t r = draw_() % 600;
  // The next tick 5 s from now, then every r + 300 s until a report succeeds.
  sub_.SetPeriod(r + 300, r + 295);
  ++rearmed_;
}

bool Reporter::OnTick() {
  if (!pending_.empty()) {
    log::Printf("sending %d variables to API", pending_.size());
    api::Reply r = report_(host_id_, pending_);
    if (r.err || (r.response && r.response->StatusCode() != 200)) {
      state_.Error("");
      if (r.err) {
        log::Warnln("error sending variables:", text::ForLog(r.err));
      } else {
        log::Warnln("error sending variables:", r.response->StatusCode(), text::ForLog(r.response->Status()));
      }
      rearmed_ = 0;
      return true;  // pending values and the retry period stay
    }
  }
  sub_.SetPeriod(0, 0);
  state_.Ok();
  pending_.clear();
  rearmed_ = 0;
  return !queue_closed_;
}

bool Reporter::OnQueueClosed() {
  queue_closed_ = true;
  return !pending_.empty();
}

void Reporter::OnTicksClosed() {
  if (!pending_.empty()) log::Warnln("exiting SendVarsToAPI with", pending_.size(), "unsent variables");
}

void SendVarsToAPI(Chan<VarMap>& queue, const ReportFunc& report, uint64_t host_id, Ticker& ticker,
                   bool only_changes, Options options) {
  checkin::Table& table = options.table ? *options.table : checkin::Default();
  auto state = table.StartWithTimeout("SendVarsToAPI", Duration::zero());
  checkin::ExitGuard exit_guard(state);
  auto sub = ticker.Subscribe("SendVarsToAPI");
  struct Unsubscribe {
    Subscriber* s;
    // Runs on every return, after the reporter that refers to the subscription is gone and before
    // the exit guard acts.
    ~Unsubscribe() { s->Unsubscribe(); }
  } unsubscribe{sub.get()};
  sub->SetPeriod(0, 0);
  auto& ticks = sub->C();
  Reporter reporter(report, host_id, *sub, *state, only_changes, std::move(options));
  bool queue_open = true;
  for (;;) {
    std::optional<VarMap> vars;
    std::optional<SysTime> tick;
    int which;
    if (queue_open) {
      which = Select({RecvCase(queue, vars), RecvCase(ticks, tick)});
    } else {
      // A closed queue has nothing more to deliver, so only ticks are awaited while the remaining
      // values are retried.
      tick = ticks.recv();
      which = 1;
    }
    if (which == 0) {
      if (vars) {
        reporter.OnVars(*vars);
      } else {
        queue_open = false;
        if (!reporter.OnQueueClosed()) return;
      }
      continue;
    }
    if (!tick) {
      reporter.OnTicksClosed();
      return;
    }
    if (!reporter.OnTick()) return;
  }
}

}  // namespace bp::variables
