/*
 * Checks whether CloudWatch can serve the endpoint's instance and runs the tasks that turn its
 * statistics into gauge samples. MonitorDocDBCloudWatch starts a detached start-up task, which
 * calls CloudWatchStartup and CloudWatchReachable and may then start a second detached task around
 * GetCloudWatchMetrics. There a Collection passes ticks to a scheduler, the scheduler hands metric
 * descriptions to workers, and the workers write to a pool that is sampled on each tick.
 * CloudState carries the list cache, the error throttle and the enhanced-monitoring values from
 * the start-up to the collection. At shutdown, closed queues end the helpers, which are joined
 * before their owner goes.
 */
#include "agent/cloud/cloudwatch_metrics.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/cloud/cw_metric_name.h"
#include "core/task.h"
#include "agent/cloud/enhanced_metrics.h"
#include "agent/cloud/env_diagnostics.h"
#include "core/text/ascii.h"
#include "core/text/outside_text.h"
#include "runtime/process/fatal.h"
#include "runtime/log/log.h"

namespace bp::cloud {
namespace {

// The settings hold plain pointers and are copied into detached tasks, so an object set here must
// outlive those tasks; null falls back to the process-wide one.
CloudState& StateOf(const CloudSettings& s) { return s.state != nullptr ? *s.state : ProcessCloudState(); }
checkin::Table& TableOf(const CloudSettings& s) { return s.table != nullptr ? *s.table : checkin::Default(); }
const dns::Resolver& ResolverOf(const CloudSettings& s) {
  return s.resolver != nullptr ? *s.resolver : dns::SystemResolver();
}

// What AWS texts are trimmed of.
constexpr std::string_view kLineBlanks = " \t\r\n";

Result<aws::Session> OpenSession(const AWSHostInfo& info, const CloudSettings& s) {
  aws::SessionOptions o;
  o.known_region = info.Region;
  o.env = s.env;
  o.doer = s.doer;
  return aws::NewSession(std::move(o));
}

// Both parts must be present: "docdb" and "5.0.0" give "docdb 5.0.0", while one missing part gives
// "unknown" rather than half a name.
std::string EngineText(const std::optional<std::string>& engine, const std::optional<std::string>& version) {
  if (!engine || !version) return "unknown";
  return std::string(text::Trim(*engine + " " + *version, kLineBlanks));
}

// Leaves the key out when the value is absent, so the debug dump shows which fields the answer
// lacked.
template <class T>
void Put(nlohmann::ordered_json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}


// Runs f when the scope ends, on early returns too. Several in one scope run in reverse order of
// declaration, which the task bodies below rely on; whatever f captures by reference must be
// declared before it.
struct OnExit {
  std::function<void()> f;
  ~OnExit() { f(); }
};

// The RDS attributes of the cluster or the instance the endpoint names.
void ReadRdsAttributes(const aws::Session& session, const AWSHostInfo& info, Chan<VarMap>& vars, CloudState& state) {
  aws::Client rds = session.MakeClient(aws::kRds);
  if (info.Cluster) {
    getRdsClusterAttributes(rds, info.Instance, vars);
  } else {
    getRdsInstanceAttributes(rds, info.Instance, vars, state);
  }
}

}  // namespace

bool CloudState::Update(const Error& err) {
  std::lock_guard lk(mu_);
  return throttle_.Update(err);
}
void CloudState::Set(const Error& err) {
  std::lock_guard lk(mu_);
  throttle_.Set(err);
}
// Both values change under one lock. This has to happen before GetCloudWatchMetrics looks at the
// stream, because it decides only once whether to start the reader.
void CloudState::SetEnhanced(int64_t interval, std::string stream) {
  std::lock_guard lk(mu_);
  interval_ = interval;
  stream_ = std::move(stream);
}
int64_t CloudState::EnhancedInterval() const {
  std::lock_guard lk(mu_);
  return interval_;
}
std::string CloudState::EnhancedStream() const {
  std::lock_guard lk(mu_);
  return stream_;
}

CloudState& ProcessCloudState() {
  static CloudState* s = new CloudState();  // NOLINT: used by tasks up to the process exit
  return *s;
}

// Reduces an error to what identifies its kind, so that varying details do not look like new
// errors. Without a code, "timeout: host a" and "timeout: host b" both become "timeout"; a message
// with no colon is used whole, and one that starts with a colon counts as no error.
Error getCodedError(const Error& err) {
  if (!err) return Error();
  std::string code = err.has_code() ? err.code() : err.message().substr(0, err.message().find(':'));
  if (code.empty()) return Error();
  return log::SimpleCodedError(err, std::move(code));
}

Result<std::vector<MetricDesc>> fetchCloudWatchMetricsList(const aws::Client& cw, const AWSHostInfo& info,
                                                           CloudState& state) {
  // Held across the requests too, so a second caller waits and then finds the cached list instead
  // of listing again.
  std::lock_guard lk(state.list_mu);
  if (auto it = state.lists.find(info); it != state.lists.end()) return it->second;
  const Dimension filter{info.Cluster ? "DBClusterIdentifier" : "DBInstanceIdentifier", info.Instance};
  std::vector<MetricDesc> all;
  std::string token;
  int page = 0;
  // The first request goes out with an empty token; an empty token in the answer marks the last
  // page.
  do {
    ++page;
    log::Debugln("fetching cloudwatch metrics, page", page);
    Result<MetricsPage> p = ListMetrics(cw, info.CwNamespace, filter, token);
    if (!p.ok()) {
      const Error& cause = p.error();
      // The page number appears from page 2 on. The cause's code is kept, so getCodedError still
      // sees the AWS code and not this longer text.
      std::string text = "unable to read cloudwatch metrics" + (page > 1 ? ", page " + std::to_string(page) : "") +
                         ": " + cause.message();
      return cause.has_code() ? Error::Coded(cause.code(), text) : Error::New(text);
    }
    for (MetricDesc& m : p->Metrics) all.push_back(std::move(m));
    token = p->NextToken;
  } while (!token.empty());
  // Stable, so metrics that share a name and differ in their dimensions keep the order in which
  // the service returned them.
  std::stable_sort(all.begin(), all.end(),
                   [](const MetricDesc& a, const MetricDesc& b) { return a.MetricName < b.MetricName; });
  std::string names;
  for (const MetricDesc& m : all) names += m.MetricName + " ";
  log::Printf("fetchCloudWatchMetricsList found %d metrics in %d pages for %v: %s", all.size(), page, info.Text(),
              text::ForLog(names));
  // Reached only after every page was read, so a listing that failed half-way is never cached as
  // complete.
  state.lists[info] = all;
  return all;
}

// Reports nothing unless exactly one cluster matches. A cluster has no instance class here, so the
// type goes out blank and monitoring as "OFF", and the enhanced-monitoring state is not touched.
void getRdsClusterAttributes(const aws::Client& rds, const std::string& id, Chan<VarMap>& vars) {
  Result<std::vector<DBCluster>> res = DescribeDBClusters(rds, id);
  if (!res.ok() || res->size() != 1) {
    log::Warnf("DescribeDBClusters[%s] failed [res len %d]: %v", id, res.ok() ? res->size() : 0,
               res.ok() ? std::string("<nil>") : text::ForLog(res.error()));
    return;
  }
  const DBCluster& c = res->front();
  vars.send(VarMap{{"awsRdsInstanceType", ""}, {"awsRdsEnhancedMonitoring", "OFF"}});
  log::Println("AWS RDS", text::ForLog(EngineText(c.Engine, c.EngineVersion)), c.MultiAZ.value_or(false) ? "MultiAZ cluster" : "cluster");
  if (log::Enabled(log::kDebug)) {
    nlohmann::ordered_json j;
    Put(j, "Engine", c.Engine);
    Put(j, "EngineVersion", c.EngineVersion);
    Put(j, "MultiAZ", c.MultiAZ);
    log::Debugln("DBCluster:", j.dump(2));
  }
}

void getRdsInstanceAttributes(const aws::Client& rds, const std::string& id, Chan<VarMap>& vars, CloudState& state) {
  Result<std::vector<DBInstance>> res = DescribeDBInstances(rds, id);
  if (!res.ok() || res->size() != 1) {
    log::Warnf("DescribeDBInstances[%s] failed [res len %d]: %v", id, res.ok() ? res->size() : 0,
               res.ok() ? std::string("<nil>") : text::ForLog(res.error()));
    return;
  }
  const DBInstance& i = res->front();
  // A missing class and a blank one are treated alike: neither variable is sent and the
  // enhanced-monitoring state stays as it was.
  const std::string type = std::string(text::Trim(i.DBInstanceClass.value_or(""), kLineBlanks));
  if (type.empty()) {
    log::Warnf("DescribeDBInstances[%s] returned a nil or blank DBInstanceClass", id);
    return;
  }
  std::string stream;
  int64_t interval = 0;
  if (i.EnhancedMonitoringResourceArn && i.MonitoringInterval) {
    interval = *i.MonitoringInterval;
    const std::string& arn = *i.EnhancedMonitoringResourceArn;
    size_t at = arn.find("log-stream:");
    // The marker must occur exactly once, otherwise the stream name would be ambiguous. An ARN
    // ending in "log-stream:db-ABC" gives the stream "db-ABC".
    bool two_parts = at != std::string::npos && arn.find("log-stream:", at + 1) == std::string::npos;
    if (interval >= 1 && interval <= 60 && two_parts)
      stream = std::string(text::Trim(arn.substr(at + std::string("log-stream:").size()), kLineBlanks));
    // Also stored when the stream came out empty, which replaces an earlier name and means that no
    // reader is started.
    state.SetEnhanced(interval, stream);
  }
  // The stream decides, not the interval alone: interval 60 with a valid ARN reads "ON [60 secs]",
  // while interval 0 leaves the stream empty and reads "OFF".
  const std::string enhanced = stream.empty() ? "OFF" : "ON [" + std::to_string(interval) + " secs]";
  vars.send(VarMap{{"awsRdsInstanceType", type}, {"awsRdsEnhancedMonitoring", enhanced}});
  log::Printf("AWS RDS %s; instance type %s; enhanced monitoring %s", text::ForLog(EngineText(i.Engine, i.EngineVersion)),
              text::ForLog(type),
              enhanced);
  if (log::Enabled(log::kDebug)) {
    nlohmann::ordered_json j;
    Put(j, "DBInstanceClass", i.DBInstanceClass);
    Put(j, "Engine", i.Engine);
    Put(j, "EngineVersion", i.EngineVersion);
    Put(j, "EnhancedMonitoringResourceArn", i.EnhancedMonitoringResourceArn);
    Put(j, "MonitoringInterval", i.MonitoringInterval);
    log::Debugln("DBInstance:", j.dump(2));
  }
}

// Takes the steps in order (session, metric list, RDS attributes) and stops at the first that
// gives no result. Session and listing errors return 1 and are worth retrying; an empty list
// returns 2. Failures while reading the RDS attributes are only logged and do not change the code.
Reachability CloudWatchReachable(const AWSHostInfo& info, Chan<VarMap>& vars, const CloudSettings& settings) {
  CloudState& state = StateOf(settings);
  Reachability r;
  // Our own words go into both texts as they are; the AWS error and the environment (the
  // diagnostics quote its paths) are escaped in the log's.
  auto ours = [&r](std::string_view s) {
    r.text += s;
    r.for_log += s;
  };
  auto outside = [&r](std::string_view s) {
    r.text += s;
    r.for_log += text::ForLog(s);
  };
  // The environment is examined here, when the lambda is made, and not when it is called; each way
  // out then appends that same text last.
  auto diagnostics = [&, env = ExamineEnvVars(settings.env)] {
    ours("Env diagnostics: ");
    outside(env);
  };
  Result<aws::Session> session = OpenSession(info, settings);
  if (!session.ok()) {
    // Goes into the same throttle that ListUntilMetrics updates when the collection task tries
    // again.
    state.Set(getCodedError(session.error()));
    r.code = 1;
    ours("transient error trying to open session: ");
    outside(text::Trim(session.error().message(), kLineBlanks));
    ours("\n");
    diagnostics();
    return r;
  }
  Result<std::vector<MetricDesc>> list =
      fetchCloudWatchMetricsList(session->MakeClient(aws::kCloudWatch), info, state);
  if (!list.ok()) {
    state.Set(getCodedError(list.error()));
    r.code = 1;
    ours("transient error trying to list metrics: ");
    outside(text::Trim(list.error().message(), kLineBlanks));
    ours("\n");
    diagnostics();
    return r;
  }
  if (list->empty()) {
    r.code = 2;
    ours("metrics list empty\n");
    diagnostics();
    return r;
  }
  ReadRdsAttributes(*session, info, vars, state);
  diagnostics();
  return r;
}

bool MetricSchedule::Due(Ts t) {
  // due_ starts at 0, so the first tick is due at once and the pool does not wait a minute for its
  // first values.
  if (t < due_) return false;
  // For t = 125 the next full minute is 180, so the next due second lies from 200 to 239. Drawing
  // from t itself, not from the old due_, means that late ticks skip rounds instead of piling them
  // up.
  const Ts m = t.Ceil(60);
  due_ = Ts(m + 20).RandomlyWithinNext(40, {seed_});
  return true;
}

void collectCloudWatchStats(const aws::Client& cw, Pool& pool, Chan<MetricDesc>& metrics) {
  while (std::optional<MetricDesc> m = metrics.recv()) {
    log::Debugf("fetching cloudwatch stats for %s", text::ForLog(m->MetricName));
    const SysTime now = Now();
    // Asks for the last ten minutes because the newest point may lie some way back; only the
    // latest one is used below.
    Result<std::vector<Datapoint>> points = GetMetricStatistics(cw, *m, now - std::chrono::seconds(600), now);
    if (!points.ok()) {
      log::Warnf("error fetching cloudwatch stats for %s, dimensions %s: %s", text::ForLog(m->MetricName),
                 text::ForLog(DimensionsText(m->Dimensions)), text::ForLog(points.error()));
      // A failed metric is skipped for this round only, since the scheduler hands out the full
      // list again at the next one.
      continue;
    }
    if (points->empty()) continue;
    // The latest point; one without a time stamp counts as the earliest.
    auto latest = std::max_element(points->begin(), points->end(), [](const Datapoint& a, const Datapoint& b) {
      return a.Timestamp.value_or(SysTime::min()) < b.Timestamp.value_or(SysTime::min());
    });
    // With namespace "AWS/DocDB" and metric "CPUUtilization" the base is
    // "aws.aws_doc_db.cpu_utilization.", followed by one of four suffixes. A statistic missing
    // from the point is stored as 0.
    const std::string base = CwToBPMetricName("aws", m->Namespace, m->MetricName) + ".";
    pool.Update(base + "count", 'g', latest->SampleCount.value_or(0));
    pool.Update(base + "sum", 'g', latest->Sum.value_or(0));
    pool.Update(base + "min", 'g', latest->Minimum.value_or(0));
    pool.Update(base + "max", 'g', latest->Maximum.value_or(0));
  }
}

void collectCloudWatchMetrics(const aws::Client& cw, Pool& pool, const std::vector<MetricDesc>& list,
                              Chan<SysTime>& ticks, uint64_t host_id) {
  // With no buffer, each send waits until a worker takes the metric. The scheduler therefore reads
  // no ticks while it hands out a list, and rounds cannot queue up behind slow requests.
  Chan<MetricDesc> metrics(0);
  std::vector<Task> workers;
  for (int i = 0; i < kWorkers; ++i)
    workers.push_back(StartTask("cloudWorker", [&cw, &pool, &metrics] { collectCloudWatchStats(cw, pool, metrics); }));
  MetricSchedule schedule(host_id);
  while (std::optional<SysTime> t = ticks.recv()) {
    if (!schedule.Due(Ts::FromTime(*t))) continue;
    for (const MetricDesc& m : list) metrics.send(m);
  }
  // Closing must come before joining, or the workers would wait in recv for ever. The joins must
  // come before the return because the workers hold references to this function's queue.
  metrics.close();
  for (Task& w : workers) w.join();
}

namespace {

// The collection's helpers and what they use. Everything a helper touches is a member, so the
// destructor (which ends and joins the helpers before any member goes) covers every way out.
class Collection {
 public:
  Collection(uint64_t host_id, const aws::Session& session, std::vector<MetricDesc> list)
      : host_id_(host_id),
        list_(std::move(list)),
        pool_(host_id, kPoolTimeout),
        cw_(session.MakeClient(aws::kCloudWatch)) {}
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;
  // Both queues are closed first so that the helpers wind down side by side. The joinable checks
  // cover a helper that was never started, as the reader often is not.
  ~Collection() {
    reader_ticks_.close();
    schedule_ticks_.close();
    if (scheduler_.joinable()) scheduler_.join();
    if (reader_.joinable()) reader_.join();
  }

  void StartScheduler() {
    scheduler_ = StartTask("cloudSchedule", [this] { collectCloudWatchMetrics(cw_, pool_, list_, schedule_ticks_, host_id_); });
  }
  // The reader gets its own copy of the stream name: it reads it after this call has returned.
  void StartReader(const aws::Session& session, int64_t interval, std::string stream) {
    reader_ = StartTask("enhancedMetrics", [this, interval, stream = std::move(stream),
                                            logs = session.MakeClient(aws::kCloudWatchLogs)] {
      getEnhancedMetrics(GetLogEventsVia(logs), pool_, reader_ticks_, interval, stream);
    });
  }

  // Offers the tick to the helpers (a busy one misses it) and returns the pool's sample.
  Sample OnTick(SysTime t) {
    // Each queue has room for one tick, so try_send never holds up the sampling; a helper coming
    // back from long work finds at most one old tick waiting.
    schedule_ticks_.try_send(t);
    if (reader_.joinable()) reader_ticks_.try_send(t);
    return pool_.TakeSample();
  }

 private:
  const uint64_t host_id_;
  // Const because the scheduler task reads it by reference for as long as it runs.
  const std::vector<MetricDesc> list_;
  MetricPool pool_;
  const aws::Client cw_;
  Chan<SysTime> schedule_ticks_{1}, reader_ticks_{1};
  Task scheduler_, reader_;
};

// Lists the metrics until the list is not empty, trying again every 60 ticks; each try hands
// the session's outcome and then (when there is a session) the listing's to the throttle.
// Nothing when the ticks end first.
std::optional<std::pair<aws::Session, std::vector<MetricDesc>>> ListUntilMetrics(const AWSHostInfo& info,
                                                                                 const CloudSettings& settings,
                                                                                 Chan<SysTime>& ticks) {
  CloudState& state = StateOf(settings);
  for (;;) {
    Result<aws::Session> session = OpenSession(info, settings);
    // Success is passed on as an empty error, so the throttle also learns that the trouble is
    // over.
    state.Update(getCodedError(session.ok() ? Error() : session.error()));
    if (session.ok()) {
      Result<std::vector<MetricDesc>> list =
          fetchCloudWatchMetricsList(session->MakeClient(aws::kCloudWatch), info, state);
      state.Update(getCodedError(list.ok() ? Error() : list.error()));
      if (list.ok() && !list->empty()) return std::make_pair(std::move(*session), std::move(*list));
    }
    // Ticks serve as the timer, so the wait ends as soon as the subscription does instead of
    // sleeping through a shutdown.
    for (int i = 0; i < 60; ++i)
      if (!ticks.recv()) return std::nullopt;
  }
}

}  // namespace

void GetCloudWatchMetrics(Chan<Sample>& out, const AWSHostInfo& info, Subscriber& sub, features::Feature feature,
                          const CloudSettings& settings, Chan<VarMap>* rds_vars) {
  CloudState& state = StateOf(settings);
  log::Println("starting cloudwatch routines");
  // Declared before the collection and so destroyed after it: the line is logged once the helpers
  // have been joined.
  OnExit finished{[] { log::Println("cloudwatch routines have finished"); }};
  Chan<SysTime>& ticks = sub.C();
  auto listed = ListUntilMetrics(info, settings, ticks);
  if (!listed) return;
  auto& [session, list] = *listed;
  // The start-up could not list the metrics, so it never read the RDS attributes: they come
  // with the first listing that works.
  if (rds_vars != nullptr) ReadRdsAttributes(session, info, *rds_vars, state);

  Collection collection(settings.host_id, session, std::move(list));
  collection.StartScheduler();
  // Must follow the RDS step, which fills in the stream. When the start-up was able to read the
  // attributes, the state already holds it.
  if (std::string stream = state.EnhancedStream(); !stream.empty())
    collection.StartReader(session, state.EnhancedInterval(), std::move(stream));
  while (std::optional<SysTime> t = ticks.recv()) {
    Sample s = collection.OnTick(*t);
    // Until a worker or the reader has stored something, no sample goes out and the feature keeps
    // the state that the start-up gave it.
    if (s.GetNumMetrics() == 0) continue;
    s.Host = settings.host_id;
    s.Timestamp = Ts::FromTime(*t);
    out.send(std::move(s));
    feature.SetState(features::kOk);
  }
}

bool CloudWatchStartup(const CloudSettings& settings, const connection::Credentials& creds,
                       const std::shared_ptr<Ticker>& ticker, Chan<Sample>& out, Chan<VarMap>& vars,
                       features::Feature feature, Subscriber& dry) {
  checkin::Table& table = TableOf(settings);
  // Only an explicit "true" makes failures loud. With "auto" an endpoint that is not recognised
  // merely marks the feature unsupported, without a warning or a task status.
  const bool loud = settings.enable == "true";
  Result<AWSHostInfo> info = GetDocDBHostInfo(creds, ResolverOf(settings));
  if (!info.ok()) {
    if (loud) {
      table.Update(kTaskName, checkin::kError, "");
      const std::string text = "CloudWatch enabled but failed to initialize: " + info.error().message();
      log::Warnln(text::ForLog(text));
      feature.SetStateExtra(features::kUnsupported, features::kSeverityWarn, text);
    } else {
      feature.SetState(features::kUnsupported);
    }
    return false;
  }
  if (info->Region.empty()) {
    log::Printf("DocDB instance %s", info->Instance);
  } else {
    log::Printf("DocDB instance %s at region %s", info->Instance, info->Region);
  }
  const auto [code, text, for_log] = CloudWatchReachable(*info, vars, settings);
  if (code == 2) {
    if (loud) {
      table.Update(kTaskName, checkin::kError, "");
      log::Warnln("CloudWatch enabled but unreachable: " + for_log);
      feature.SetStateExtra(features::kFailed, features::kSeverityError, text);
    } else {
      table.Update(kTaskName, checkin::kWarn, "");
      log::Println("CloudWatch unreachable: " + for_log);
      feature.SetStateExtra(features::kFailed, features::kSeverityWarn, text);
    }
    return false;
  }
  // Code 1 does not return: the collection is started all the same and does the retrying, and the
  // feature turns to OK with its first sample.
  if (code == 1) {
    log::Warnln("CloudWatch non-fatal error, will keep retrying:", for_log);
    feature.SetStateExtra(features::kTemporaryFailure, features::kSeverityWarn, text);
  } else {
    log::Println("CloudWatch connected;", for_log);
  }
  // Subscribed before the dry subscription is released, so the ticker is never left without a
  // subscriber during the hand-over.
  std::shared_ptr<Subscriber> sub = ticker->Subscribe(kTaskName);
  // "finished" must mean every subscription is gone: the collection may end and close it before
  // this task gets to release the dry one.
  dry.Unsubscribe();
  Chan<VarMap>* rds_vars = code == 1 ? &vars : nullptr;  // the start-up read no RDS attributes
  // Settings and host info are copied because this function returns while the task runs; `out` and
  // the variables' queue are held by address and must live on.
  StartTask("GetCloudWatchMetrics", [settings, info = *info, sub, &out, rds_vars, feature, tbl = &table] {
    // Declared first so that it runs last: `finished` closes only after the ticks are unsubscribed
    // and the exit status is written.
    OnExit done{[&] {
      if (settings.finished) settings.finished->close();
    }};
    tbl->Update(kTaskName, checkin::kStarted, "");
    OnExit exited{[&] {
      sub->Unsubscribe();
      tbl->Update(kTaskName, checkin::kExited, "");
    }};
    GetCloudWatchMetrics(out, info, *sub, feature, settings, rds_vars);
  }).detach();
  return true;
}

void MonitorDocDBCloudWatch(CloudSettings settings, connection::Credentials creds, std::shared_ptr<Ticker> ticker,
                            Chan<Sample>& out, Chan<VarMap>& vars, features::Feature feature) {
  // Taken on the caller's task, before the ticker is moved into the new one, so the subscription
  // already exists when this function returns.
  std::shared_ptr<Subscriber> dry = ticker->DrySubscribe(kInitSubscription);
  StartTask("CloudWatchInit", [settings = std::move(settings), creds = std::move(creds), ticker = std::move(ticker), dry, &out, &vars,
             feature] {
    bool started = false;
    OnExit release{[&] {
      dry->Unsubscribe();
      // Exactly one task closes `finished`: this one if no collection was started, otherwise the
      // collection task. The dry subscription is released again here even after a successful
      // start, so Unsubscribe has to accept a second call.
      if (!started && settings.finished) settings.finished->close();
    }};
    started = CloudWatchStartup(settings, creds, ticker, out, vars, feature, *dry);
  }).detach();
}

}  // namespace bp::cloud
