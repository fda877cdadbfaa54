#pragma once
// CloudWatch and RDS metrics of the DocumentDB instance. The start-up task works out the
// instance's AWS identity from its endpoint, proves that CloudWatch answers with the instance's
// metric list, reports two RDS attributes as host variables ("awsRdsInstanceType",
// "awsRdsEnhancedMonitoring") and starts the collection: once a minute, at a second in the
// minute's last 40 that depends on the host, five workers fetch the latest statistics of every
// listed metric into the metric pool; every second the pool's live values go out as one sample
// of gauges. With RDS enhanced monitoring on, the enhanced-monitoring reader feeds the same
// pool. Feature "CloudWatch Metrics" and task status "GetCloudWatchMetrics" tell the service
// how it goes.
//
// Tasks: the start-up task, the collection task, the scheduler, five workers and the optional
// reader. Locks: the metric-list cache's mutex, held for a whole listing; the cloud error
// throttle's mutex; the pool's own. None is taken while another is held.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/cloud/cloud_api.h"
#include "agent/cloud/host_info.h"
#include "agent/cloud/metric_pool.h"
#include "agent/connection/credentials.h"
#include "core/chan.h"
#include "core/sample.h"
#include "core/ticker.h"
#include "platform/aws/environment.h"
#include "platform/aws/session.h"
#include "platform/dns/resolver.h"
#include "platform/http/http.h"
#include "runtime/log/current_error.h"
#include "service/reports/checkin/checkin.h"
#include "service/reports/features/features.h"

namespace bp::cloud {

using VarMap = std::map<std::string, std::string>;

inline constexpr char kTaskName[] = "GetCloudWatchMetrics";
inline constexpr char kInitSubscription[] = "CloudWatchInitialization";
inline constexpr int kWorkers = 5;
inline constexpr Duration kPoolTimeout = std::chrono::seconds(360);

// The cloud metrics' process-wide values. The process has one (ProcessCloudState()); tests
// make their own.
class CloudState {
 public:
  // The list cache: a cached list (also an empty one) is returned at once.
  std::mutex list_mu;  // held for a whole listing
  std::map<AWSHostInfo, std::vector<MetricDesc>> lists;  // guarded by list_mu

  // The cloud error throttle (1 hour, not sticky, no prefix) under its own lock.
  bool Update(const Error& err);
  void Set(const Error& err);

  // Set by the RDS step for the enhanced-monitoring reader (an empty stream: no reader).
  void SetEnhanced(int64_t interval, std::string stream);
  int64_t EnhancedInterval() const;
  std::string EnhancedStream() const;

 private:
  mutable std::mutex mu_;
  log::CurrentError throttle_{"", std::chrono::hours(1), false};  // guarded by mu_
  int64_t interval_ = 0;                                      // guarded by mu_
  std::string stream_;                                        // guarded by mu_
};
CloudState& ProcessCloudState();

// Everything the cloud tasks need besides the queues, fixed at start.
struct CloudSettings {
  std::string enable = "auto";  // "enable-cloudwatch": "auto" or "true" ("false" never starts)
  uint64_t host_id = 0;         // "host-id"
  aws::Env env = aws::ProcessEnv();
  http::Doer doer;                           // the process transport
  const dns::Resolver* resolver = nullptr;   // null: the system resolver
  checkin::Table* table = nullptr;           // null: the process's
  CloudState* state = nullptr;               // null: the process's
  std::shared_ptr<Done> finished;            // when set: closed once every cloud task has ended
};

// The code the throttle compares: the AWS error code of an AWS error, else the text before the
// first ':' of the message; an empty code is no error.
Error getCodedError(const Error& err);

// The instance's metrics, sorted by name, through the cache; a failed page caches nothing and
// reads "unable to read cloudwatch metrics[, page N]: <cause>".
Result<std::vector<MetricDesc>> fetchCloudWatchMetricsList(const aws::Client& cw, const AWSHostInfo& info,
                                                           CloudState& state);

// RDS attributes as host variables; they also set the state's enhanced-monitoring values.
void getRdsClusterAttributes(const aws::Client& rds, const std::string& id, Chan<VarMap>& vars);
void getRdsInstanceAttributes(const aws::Client& rds, const std::string& id, Chan<VarMap>& vars, CloudState& state);

// The answer of the reachability check. Its text may hold a line break of its own (before the
// diagnostics), which the log line keeps, while the AWS error and the environment it quotes
// must not break or forge a line: `for_log` is the same text with just those parts escaped.
// The feature shows `text` as it is.
struct Reachability {
  // 0 connected (the RDS attributes were read), 1 a transient failure, 2 unreachable (an empty
  // metric list).
  int code = 0;
  std::string text;  // ends with the credential diagnostics
  std::string for_log;
};
Reachability CloudWatchReachable(const AWSHostInfo& info, Chan<VarMap>& vars, const CloudSettings& settings);

// When the scheduler hands the metric list to the workers: at the first tick, then at a second
// in [m + 20, m + 60) of each following minute m, drawn from the host ID and the minute.
class MetricSchedule {
 public:
  explicit MetricSchedule(uint64_t host_id) : seed_(static_cast<uint32_t>(host_id)) {}
  // True when t is due; then the next due second is drawn.
  bool Due(Ts t);
  Ts next_due() const { return due_; }

 private:
  const uint32_t seed_;
  Ts due_{0};
};

// One worker: fetches each metric from `metrics` into the pool until the queue closes.
void collectCloudWatchStats(const aws::Client& cw, Pool& pool, Chan<MetricDesc>& metrics);
// The scheduler: five workers over one hand-over queue; ends (workers joined) when `ticks` closes.
void collectCloudWatchMetrics(const aws::Client& cw, Pool& pool, const std::vector<MetricDesc>& list,
                              Chan<SysTime>& ticks, uint64_t host_id);

// The collection task body: retries the listing every 60 ticks until it has metrics, then
// samples the pool every tick into `out`. Returns (its helpers ended) when `sub`'s ticks end.
// With `rds_vars` (a start-up that could not list the metrics) the RDS attributes are read
// once the listing works, before the helpers start, so the enhanced-monitoring reader still
// comes when they call for it.
void GetCloudWatchMetrics(Chan<Sample>& out, const AWSHostInfo& info, Subscriber& sub, features::Feature feature,
                          const CloudSettings& settings, Chan<VarMap>* rds_vars = nullptr);

// The start-up task body (runs on the caller's task): identity, reachability, then starts the
// collection task on its own thread subscribed as "GetCloudWatchMetrics", releasing `dry` once
// that subscription holds the ticker. Returns whether it started it.
bool CloudWatchStartup(const CloudSettings& settings, const connection::Credentials& creds,
                       const std::shared_ptr<Ticker>& ticker, Chan<Sample>& out, Chan<VarMap>& vars,
                       features::Feature feature, Subscriber& dry);

// Takes the dry subscription "CloudWatchInitialization", starts the start-up task and returns
// at once; the subscription is released when the start-up task ends or hands over to the
// collection. `out` and `vars` must
// outlive every cloud task (settings.finished tells when they have ended).
void MonitorDocDBCloudWatch(CloudSettings settings, connection::Credentials creds, std::shared_ptr<Ticker> ticker,
                            Chan<Sample>& out, Chan<VarMap>& vars, features::Feature feature);

}  // namespace bp::cloud
