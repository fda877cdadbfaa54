/*
 * Two reporter loops turn running totals into samples and put them on a shared output channel. One
 * is driven by the caller's tick channel and remembers the last totals to work out growth; the
 * other owns a timer, polls a list of tickers and ends with them. Neither shares state with the
 * other, as their memory is local to the call.
 */
#include "runtime/selfmetrics/self_metrics.h"

#include "core/text/gotext.h"
#include "core/metric_name.h"
#include "core/ts.h"

namespace bp::selfmetrics {

void GetApiTraffic(Chan<Sample>& out, uint64_t host, std::string_view agent_name, Chan<SysTime>& ticks,
                   const TrafficSource& traffic, const std::function<void()>& ok) {
  const std::string prefix = "agents." + ScrubMetricNameComponent(agent_name) + ".api.";
  uint64_t last_requests = 0;
  uint64_t last_bytes = 0;
  while (std::optional<SysTime> t = ticks.recv()) {
    ApiTraffic now = traffic();
    Sample s;
    s.Host = host;
    s.Timestamp = Ts::FromTime(*t);
    s.Add({prefix + "total.req_count", static_cast<double>(now.requests), 'd'});
    s.Add({prefix + "total.bytes_sent", static_cast<double>(now.bytes), 'd'});
    for (const auto& [key, bytes] : now.by_key) {
      s.Add({prefix + ScrubMetricNameComponent(key) + ".bytes_sent", static_cast<double>(bytes), 'd'});
    }
    // Totals of 100, 250 and 250 give growth points of 100, 150 and none.
    if (now.bytes > last_bytes) {
      s.Add({"agents.all.api.total.bytes_sent", static_cast<double>(now.bytes - last_bytes), 'c'});
      last_bytes = now.bytes;
    }
    if (now.requests > last_requests) {
      s.Add({"agents.all.api.total.req_count", static_cast<double>(now.requests - last_requests), 'c'});
      last_requests = now.requests;
    }
    out.send(std::move(s));
    // Runs only after the send has returned, so a blocked queue holds back the health report as
    // well.
    if (ok) ok();
  }
}

void GetMissedMultiticks(Chan<Sample>& out, uint64_t host, std::string_view agent_name,
                         const std::vector<std::shared_ptr<Ticker>>& tickers, const MissedTicksOptions& options) {
  const std::string p = ScrubMetricNameComponent(agent_name);
  struct Seen {
    bool stopped = false;
    uint64_t dropped = 0;
  };
  std::vector<Seen> seen(tickers.size());
  size_t running = tickers.size();
  if (running == 0) return;

  std::unique_ptr<aggregator::TickSource> timer = options.new_timer
                                                      ? options.new_timer(std::chrono::seconds(1))
                                                      : aggregator::NewPeriodicTimer(std::chrono::seconds(1));
  // Stops the timer on every return below.
  struct StopTimer {
    aggregator::TickSource& t;
    ~StopTimer() { t.Stop(); }
  } stop_timer{*timer};

  for (;;) {
    // A ticker's stop wakes the loop too: once every ticker has stopped the reporter ends at
    // once, and the orderly stop, which waits for it, does not wait out the rest of a second.
    std::optional<SysTime> tick;
    // The timer must stay first: the test on Select's result takes index 0 as a tick. The list is
    // rebuilt each round to leave out stopped tickers, whose stop channels would otherwise keep
    // waking the loop.
    std::vector<SelectCase> cases{RecvCase(timer->C(), tick)};
    for (const auto& tk : tickers) {
      if (!tk->Stopped()) cases.push_back(DoneCase(tk->StopCh()));
    }
    if (cases.size() == 1) return;
    if (Select(cases) != 0) continue;
    if (!tick) return;
    Sample s;
    s.Host = host;
    s.Timestamp = Ts::FromTime(*tick);
    uint64_t sum = 0;
    for (size_t i = 0; i < tickers.size(); ++i) {
      Ticker& tk = *tickers[i];
      uint64_t b = tk.Dropped();
      // A ticker found stopped still gets its details compared this once, then is skipped.
      if (!seen[i].stopped) {
        if (tk.Stopped()) {
          seen[i].stopped = true;
          // The last stop drops the half-built sample.
          if (--running == 0) return;
        }
        if (b != seen[i].dropped) {
          seen[i].dropped = b;
          for (const auto& [name, count] : tk.DroppedDetails()) {
            if (name == "ticker" || count == 0) continue;
            std::string sub = ScrubMetricNameComponent(name);
            // An empty component would leave two dots in a row in the metric name.
            if (sub.empty()) continue;
            s.Add({"agents." + p + "." + sub + ".dropped_ticks", static_cast<double>(count), 'g'});
          }
        }
      }
      // Stopped tickers still count here, so the running total does not fall when one ends.
      sum += b;
    }
    s.Add({"agents." + p + ".dropped_ticks", static_cast<double>(sum), 'c'});
    out.send(std::move(s));
  }
}

}  // namespace bp::selfmetrics
