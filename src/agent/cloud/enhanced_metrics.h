#pragma once
// The enhanced-monitoring reader: at the instance's monitoring interval it fetches the newest
// operating-system report from the CloudWatch Logs group "RDSOSMetrics" and puts the parts it
// knows (CPU, disks, file systems, load, memory, network, swap, tasks) into the metric pool as
// gauges; per-device and per-file-system figures are summed into totals. Failures are logged
// with growing gaps (2, 4, ... 1024 s) and the reader goes on at its next turn.
//
// Threading: one task owns the reader and its request; the pool is the only shared part.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/cloud/cloud_api.h"
#include "agent/cloud/metric_pool.h"
#include "core/chan.h"
#include "core/clock.h"
#include "runtime/log/exp_logger.h"

namespace bp::cloud {

inline constexpr char kEnhancedLogGroup[] = "RDSOSMetrics";

// The one operation the reader needs.
using GetLogEventsFunc = std::function<Result<std::vector<LogEvent>>(const GetLogEventsRequest&)>;
GetLogEventsFunc GetLogEventsVia(aws::Client logs);

// The gauges of one report (a JSON object); an error when it is not an object or has no keys.
Result<std::map<std::string, double>> EnhancedMetricValues(const std::string& message);

class EnhancedReader {
 public:
  // interval: seconds between reads (1..60); start: the reader's start, the first StartTime.
  EnhancedReader(GetLogEventsFunc call, Pool& pool, int64_t interval, std::string stream, SysTime start,
                 log::ExpLoggerState::LogFunction log = nullptr);

  // The first read comes at the interval-th tick, then every interval ticks; one quick retry
  // at the next tick follows a read that found nothing after one that stored values (and at
  // the start).
  void OnTick(SysTime t);
  const GetLogEventsRequest& request() const { return request_; }

 private:
  enum class Outcome { kFailed, kNoEvent, kDone };
  Outcome Read(SysTime t);

  GetLogEventsFunc call_;
  Pool& pool_;
  const int64_t interval_;
  GetLogEventsRequest request_;
  log::ExpLoggerState errors_;
  int64_t countdown_;
  bool stored_ = true;  // whether the last read stored values
};

// The reader's task: reads on the ticks of `ticks` until it is closed.
void getEnhancedMetrics(GetLogEventsFunc call, Pool& pool, Chan<SysTime>& ticks, int64_t interval,
                        const std::string& stream);

}  // namespace bp::cloud
