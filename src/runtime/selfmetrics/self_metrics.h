#pragma once
// The agent's metrics about itself, sent into the metric samples queue like any collector's:
// the traffic of its service API clients every tick, and the ticks its tasks did not take in
// time every second. Each reporter is one task; both only wait on the samples queue, so while
// it is full they report later, never twice for one tick.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "core/sample.h"
#include "core/ticker.h"
#include "runtime/aggregator/sender.h"

namespace bp::selfmetrics {

inline constexpr std::string_view kApiTrafficTask = "GetApiTraffic";
inline constexpr std::string_view kApiTrafficSubscription = "GetApiTraffic";
inline constexpr std::string_view kMissedTicksTask = "sys.GetMissedMultiticks";
inline constexpr std::string_view kMissedTicksSubscription = "GetMissedMultiticks";

// What every API client of the process has sent so far.
struct ApiTraffic {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> by_key;  // endpoint family (first path segment) -> bytes
};
// Reads the process's API traffic totals; the service layer provides it (it owns the client).
using TrafficSource = std::function<ApiTraffic()>;

// The API-traffic reporter. For every tick t, one sample (host, t) with the totals as 'd'
// points "agents.<p>.api.total.req_count", "agents.<p>.api.total.bytes_sent" and
// "agents.<p>.api.<family>.bytes_sent" (p the scrubbed agent name, the family scrubbed too),
// plus, when a total grew since the last sample, the growth as 'c' points
// "agents.all.api.total.req_count" / "agents.all.api.total.bytes_sent" (the first sample carries
// everything since the start). Each put waits as long as it takes, then `ok` reports the task
// healthy. Returns when `ticks` is closed.
void GetApiTraffic(Chan<Sample>& out, uint64_t host, std::string_view agent_name, Chan<SysTime>& ticks,
                   const TrafficSource& traffic, const std::function<void()>& ok);

struct MissedTicksOptions {
  // The 1 s timer; empty: aggregator::NewPeriodicTimer.
  std::function<std::unique_ptr<aggregator::TickSource>(Duration period)> new_timer;
};

// The dropped-ticks reporter, on its own 1 s timer. Each second, one sample (host, timer tick)
// with "agents.<p>.dropped_ticks" = the dropped total of all listed tickers ('c', a running
// total on the wire), and, for each ticker whose total changed since the last second, every
// non-zero subscription count as "agents.<p>.<subscription>.dropped_ticks" ('g'). Returns,
// without a sample, at the first timer tick after every listed ticker has stopped.
void GetMissedMultiticks(Chan<Sample>& out, uint64_t host, std::string_view agent_name,
                         const std::vector<std::shared_ptr<Ticker>>& tickers, const MissedTicksOptions& options = {});

}  // namespace bp::selfmetrics
