/*
 * Exercises the CloudWatch collection against a fake AWS peer, from a single listing call up to
 * the running tasks. The first tests call the listing, the error coding, the RDS step and the
 * schedule directly; the later ones use CloudRun, which launches the start-up task and, once that
 * reports Started, drives the collection with hand-delivered ticks and reads its samples.
 * CloudWorld holds the state, task table and recorded requests, so it is declared before the run
 * and outlives its tasks. Ticks can be dropped while a queue is full, so several waits repeat a
 * tick until its effect shows.
 */
#include "agent/cloud/cloudwatch_metrics.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "cloud_fixture.h"
#include "core/eventually.h"
#include "runtime/log/log_capture.h"
#include "service/reports/variables/variables_reporter.h"

namespace bp::cloud {
namespace {

using std::chrono::seconds;
using testing::CloudWorld;
using testing::Metric;

// The first label of the host becomes the instance or cluster looked up, and the "cluster-" label
// marks the second host as a cluster endpoint. InstanceCloud has no metrics for that cluster,
// which is how the tests get an empty list.
const char* kInstanceHost = "db1.abc123.us-east-1.docdb.amazonaws.com";
const char* kClusterHost = "mycluster.cluster-abc123.us-east-1.docdb.amazonaws.com";

// Two metrics belong to db1 and one to db2, so a request count of 2 per round also shows that db2
// was left out. The class has blanks around it and is expected without them, and with no
// monitoring interval the enhanced monitoring comes out as OFF.
nlohmann::json InstanceCloud() {
  return {{"metrics",
           {Metric("CPUUtilization", "DBInstanceIdentifier", "db1"), Metric("FreeableMemory", "DBInstanceIdentifier", "db1"),
            Metric("CPUUtilization", "DBInstanceIdentifier", "db2")}},
          {"instances", {{"db1", {{"DBInstanceClass", " db.r5.large "}, {"Engine", "docdb"}, {"EngineVersion", "4.0.0"}}}}}};
}

void ExpectAllSigned(const CloudWorld& w) {
  // A record without signed_ok counts as unsigned. With no requests at all the loop passes, so
  // tests that need traffic check the request count as well.
  for (const auto& r : w.AllRequests()) EXPECT_TRUE(r.value("signed_ok", false)) << r.dump();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search goes on one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(MetricListTest, ClusterDimensionPagesSortingAndTheCache) {
  // Four of the six metrics match and a page holds two, hence two requests. The last two are
  // decoys: one has the right value under the instance dimension, the other differs from the right
  // dimension name in the case of one letter.
  nlohmann::json cloud = {{"page_size", 2},
                          {"metrics",
                           {Metric("VolumeWriteIOPs", "DBClusterIdentifier", "mycluster"),
                            Metric("CPUUtilization", "DBClusterIdentifier", "mycluster"),
                            Metric("DatabaseConnections", "DBClusterIdentifier", "mycluster"),
                            Metric("BufferCacheHitRatio", "DBClusterIdentifier", "mycluster"),
                            Metric("CPUUtilization", "DBInstanceIdentifier", "mycluster"),
                            Metric("CPUUtilization", "DbClusterIdentifier", "mycluster")}}};
  CloudWorld w(cloud);
  bp::testing::LogCapture logs;
  const AWSHostInfo info{"", "us-east-1", "mycluster", "", "AWS/DocDB", true};
  aws::Client cw = w.Session().MakeClient(aws::kCloudWatch);
  auto list = fetchCloudWatchMetricsList(cw, info, w.state());
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> names;
  for (const auto& m : *list) names.push_back(m.MetricName);
  EXPECT_EQ(names, (std::vector<std::string>{"BufferCacheHitRatio", "CPUUtilization", "DatabaseConnections",
                                             "VolumeWriteIOPs"}));
  auto reqs = w.Requests("ListMetrics");
  ASSERT_EQ(reqs.size(), 2u);
  // The whole form is compared, which also shows that the first request carries no NextToken.
  EXPECT_EQ(reqs[0]["form"], (nlohmann::json{{"Action", "ListMetrics"},
                                             {"Version", "2010-08-01"},
                                             {"Namespace", "AWS/DocDB"},
                                             {"Dimensions.member.1.Name", "DBClusterIdentifier"},
                                             {"Dimensions.member.1.Value", "mycluster"}}));
  EXPECT_EQ(reqs[1]["form"]["NextToken"], "page-1");
  // The doubled and leading blanks in the braces are the empty fields of info, printed between
  // their separators.
  EXPECT_NE(logs.Text().find("fetchCloudWatchMetricsList found 4 metrics in 2 pages for { us-east-1 mycluster  "
                             "AWS/DocDB true}: BufferCacheHitRatio CPUUtilization DatabaseConnections VolumeWriteIOPs \n"),
            std::string::npos)
      << logs.Text();

  ASSERT_TRUE(fetchCloudWatchMetricsList(cw, info, w.state()).ok());
  EXPECT_EQ(w.Requests("ListMetrics").size(), 2u) << "the second listing comes from the cache";
  ExpectAllSigned(w);
}

TEST(MetricListTest, AFailedSecondPageNamesThePageAndCachesNothing) {
  nlohmann::json cloud = InstanceCloud();
  cloud["page_size"] = 1;
  // The entries are used up one per request and a null lets its request through: page 1 is
  // answered, page 2 fails, and later requests find the list empty and succeed.
  cloud["errors"] = {{"ListMetrics", {nullptr, {{"status", 500}, {"code", "InternalFailure"}, {"message", "boom"}}}}};
  CloudWorld w(cloud);
  const AWSHostInfo info{"", "us-east-1", "db1", "", "AWS/DocDB", false};
  aws::Client cw = w.Session().MakeClient(aws::kCloudWatch);
  auto failed = fetchCloudWatchMetricsList(cw, info, w.state());
  ASSERT_FALSE(failed.ok());
  // Calling rfind with position 0 and comparing with 0 tests for a prefix; whatever follows the
  // message, such as a status and request id, is left open.
  EXPECT_EQ(failed.error().message().rfind("unable to read cloudwatch metrics, page 2: InternalFailure: boom", 0), 0u)
      << failed.error().message();
  EXPECT_EQ(getCodedError(failed.error()).code(), "InternalFailure");
  auto again = fetchCloudWatchMetricsList(cw, info, w.state());
  ASSERT_TRUE(again.ok()) << again.error().message();
  // With one metric per page, db1's two metrics take two requests again. Had the first page been
  // cached by the failed call, the list or the request count would come out smaller.
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(w.Requests("ListMetrics").size(), 4u);
}

TEST(CodedErrorTest, CodesForTheThrottle) {
  // An error that has a code keeps it; otherwise the text before the first colon serves as the
  // code, so "dial tcp: refused" gives "dial tcp". No error, or nothing before the colon, gives a
  // result that tests as false.
  EXPECT_FALSE(getCodedError(Error()));
  EXPECT_EQ(getCodedError(Error::Coded("Throttling", "Throttling: Rate exceeded")).code(), "Throttling");
  EXPECT_EQ(getCodedError(Error::New("dial tcp: refused")).code(), "dial tcp");
  EXPECT_EQ(getCodedError(Error::New("dial tcp: refused")).message(), "dial tcp: refused");
  EXPECT_FALSE(getCodedError(Error::New(": no code")));
}

// The RDS step as the reachability check runs it, for each kind of endpoint.
TEST(RdsAttributesTest, VariablesAndEnhancedMonitoringPerEndpoint) {
  // The blanks around the stream name are deliberate: the stored name is expected to be
  // "db-ABCDEF" without them.
  const std::string arn = "arn:aws:logs:us-east-1:123456789012:log-group:RDSOSMetrics:log-stream: db-ABCDEF ";
  struct Case {
    const char* name;
    nlohmann::json instance;
    bool cluster;
    VarMap want;  // empty: nothing sent
    // The stream name is kept when enhanced monitoring counts as on. The 90 s case has the same
    // ARN as the 60 s case and still leaves it empty.
    std::string stream;
    const char* log;
  } cases[] = {
      {"enhanced 60 s",
       {{"DBInstanceClass", "db.r5.large"}, {"MonitoringInterval", 60}, {"EnhancedMonitoringResourceArn", arn},
        {"Engine", "docdb"}, {"EngineVersion", "5.0.0"}},
       false,
       {{"awsRdsInstanceType", "db.r5.large"}, {"awsRdsEnhancedMonitoring", "ON [60 secs]"}},
       "db-ABCDEF",
       "AWS RDS docdb 5.0.0; instance type db.r5.large; enhanced monitoring ON [60 secs]"},
      {"enhanced 90 s is off",
       {{"DBInstanceClass", "db.r5.large"}, {"MonitoringInterval", 90}, {"EnhancedMonitoringResourceArn", arn}},
       false,
       {{"awsRdsInstanceType", "db.r5.large"}, {"awsRdsEnhancedMonitoring", "OFF"}},
       "",
       "AWS RDS unknown; instance type db.r5.large; enhanced monitoring OFF"},
      {"blank class",
       {{"DBInstanceClass", "  "}},
       false,
       {},
       "",
       "DescribeDBInstances[db1] returned a nil or blank DBInstanceClass"},
      {"cluster", {}, true, {{"awsRdsInstanceType", ""}, {"awsRdsEnhancedMonitoring", "OFF"}}, "",
       "AWS RDS docdb 4.0.0 MultiAZ cluster"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The instance and the cluster are both present in every case, so asking for the wrong kind
    // would get an answer; the request count at the end is what tells them apart.
    nlohmann::json cloud = {
        {"metrics", {Metric("CPUUtilization", c.cluster ? "DBClusterIdentifier" : "DBInstanceIdentifier",
                            c.cluster ? "mycluster" : "db1")}},
        {"instances", {{"db1", c.instance}}},
        {"clusters", {{"mycluster", {{"Engine", "docdb"}, {"EngineVersion", "4.0.0"}, {"MultiAZ", true}}}}}};
    CloudWorld w(cloud);
    bp::testing::LogCapture logs;
    // The queue has room to spare, so the call below can send on this thread with no reader, and
    // try_recv can tell at once whether anything was sent.
    Chan<VarMap> vars(10);
    AWSHostInfo info{"", "us-east-1", c.cluster ? "mycluster" : "db1", "", "AWS/DocDB", c.cluster};
    const Reachability r = CloudWatchReachable(info, vars, w.Settings());
    // The blank class is expected to give code 0 too: trouble with the RDS attributes does not
    // make CloudWatch unreachable.
    EXPECT_EQ(r.code, 0) << r.text;
    EXPECT_EQ(r.text.rfind("Env diagnostics: AWS_*_KEY set", 0), 0u) << r.text;
    auto got = vars.try_recv();
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got.value, c.want);
    }
    EXPECT_EQ(w.state().EnhancedStream(), c.stream);
    EXPECT_NE(logs.Text().find(c.log), std::string::npos) << logs.Text();
    const char* op = c.cluster ? "DescribeDBClusters" : "DescribeDBInstances";
    ASSERT_EQ(w.Requests(op).size(), 1u);
    EXPECT_EQ(w.Requests(op)[0]["form"][c.cluster ? "DBClusterIdentifier" : "DBInstanceIdentifier"], info.Instance);
    EXPECT_EQ(w.Requests(op)[0]["form"]["Version"], "2014-10-31");
    ExpectAllSigned(w);
  }
}

TEST(RdsAttributesTest, TheAttributesReachTheVariablesReporter) {
  CloudWorld w(InstanceCloud());
  Chan<VarMap> vars(variables::kQueueCapacity);
  // The report callback runs on the reporter's thread while this one polls the count, so both take
  // the lock until the thread is joined.
  std::mutex mu;
  std::vector<VarMap> reported;
  variables::ReportFunc report = [&](uint64_t host, const VarMap& v) {
    EXPECT_EQ(host, 17u);
    std::lock_guard lk(mu);
    reported.push_back(v);
    return api::Reply{};
  };
  auto ticker = Ticker::NewManual();
  variables::LastKnown last;
  checkin::Table table;
  std::thread reporter([&] {
    variables::Options o;
    o.last_known = &last;
    o.table = &table;
    variables::SendVarsToAPI(vars, report, 17, *ticker, true, o);
  });
  AWSHostInfo info{"", "us-east-1", "db1", "", "AWS/DocDB", false};
  // An EXPECT and not an ASSERT: returning here with the reporter thread still joinable would end
  // the program.
  EXPECT_EQ(CloudWatchReachable(info, vars, w.Settings()).code, 0);
  auto reported_count = [&] {
    std::lock_guard lk(mu);
    return reported.size();
  };
  // Ticks are offered until the first report arrives; the upper limit, 99999 ticks, makes the loop
  // end even if none does.
  for (uint32_t t = 1700000001; t < 1700100000 && reported_count() == 0; ++t) {
    ticker->deliver(SysTime(seconds(t)));
    std::this_thread::yield();
  }
  // Stopping the ticker lets the reporter return. After the join, reported can be read without the
  // lock.
  ticker->Stop();
  reporter.join();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], (VarMap{{"awsRdsInstanceType", "db.r5.large"}, {"awsRdsEnhancedMonitoring", "OFF"}}));
}

TEST(MetricScheduleTest, FirstTickAtOnceThenOnceAMinuteAtTheHostsSecond) {
  // A tick is rounded up to a whole minute and the host's offset of 20 to 59 seconds is added.
  // From 1700000041 the minute is 1700000100 and host 17 gets 22, which makes 1700000122.
  MetricSchedule s(17);
  EXPECT_TRUE(s.Due(Ts(1700000041)));
  EXPECT_EQ(s.next_due(), 1700000122u);  // minute 1700000100, second 22 of its last 40
  for (uint32_t t = 1700000042; t < 1700000122; ++t) EXPECT_FALSE(s.Due(Ts(t))) << t;
  EXPECT_TRUE(s.Due(Ts(1700000122)));
  // Rounding 1700000122 up gives minute 1700000160, so the next due second lies from 20 to 59
  // after it, whatever offset is drawn this time.
  const uint32_t next = s.next_due();
  EXPECT_GE(next, 1700000180u);
  EXPECT_LT(next, 1700000220u);
  // A tick on a whole minute counts that minute itself; other hosts pick other seconds.
  MetricSchedule whole(17);
  // 1700000040 is a multiple of 60 and is not rounded up, so the due range starts at 1700000060
  // and not a minute later.
  EXPECT_TRUE(whole.Due(Ts(1700000040)));
  EXPECT_GE(whole.next_due(), 1700000060u);
  EXPECT_LT(whole.next_due(), 1700000100u);
  std::set<uint32_t> seconds_of_hosts;
  for (uint64_t host = 1; host <= 20; ++host) {
    MetricSchedule h(host);
    // The first call is due at once; it is made here for its side effect of fixing next_due.
    h.Due(Ts(1700000041));
    seconds_of_hosts.insert(h.next_due());
  }
  EXPECT_GT(seconds_of_hosts.size(), 5u);
}

// The start-up task and, when it gets that far, the collection task, driven by a manual ticker.
class CloudRun {
 public:
  // stopped: the ticker stops before the start-up, so every subscription is closed from its
  // start.
  CloudRun(CloudWorld& w, const std::string& enable, const std::string& host, bool stopped = false)
      : ticker_(Ticker::NewManual()), finished_(std::make_shared<Done>()) {
    if (stopped) ticker_->Stop();
    feature_ = registry_.Register("CloudWatch Metrics", "CloudWatch");
    // Set before the start, because a successful start-up leaves this state in place; the state
    // turns to OK later, once metrics flow.
    feature_.SetState(features::kInitializing);
    CloudSettings s = w.Settings(enable);
    // The tasks close this when the last of them has ended; Stop waits on it, and StartupEnded
    // reads it as a start-up that gave up.
    s.finished = finished_;
    MonitorDocDBCloudWatch(s, {{"host", host}}, ticker_, out_, vars_, feature_);
  }
  ~CloudRun() { Stop(); }

  // Waits until the start-up task has given up or started the collection.
  bool StartupEnded(CloudWorld& w) {
    auto until = std::chrono::steady_clock::now() + seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      // This is looked at before the task table, so a run that had started and already ended would
      // also count as not started.
      if (finished_->closed()) return false;
      if (w.table().Get(kTaskName) == "Started") return true;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "the start-up never ended";
    return false;
  }
  // Delivers tick t until a sample stamped t comes out (the collection task took it).
  std::optional<Sample> TickUntilSample(uint32_t t) {
    // At most 2000 tries of 5 ms, about 10 seconds. The tick is delivered again on each try
    // because an earlier one may have been dropped.
    for (int i = 0; i < 2000; ++i) {
      ticker_->deliver(SysTime(seconds(t)));
      auto got = out_.recv_for(std::chrono::milliseconds(5));
      if (got.ok()) {
        // Repeated ticks can leave extra samples in the queue; those with another stamp are thrown
        // away here, so a later call is not answered with an old second.
        if (got.value->Timestamp == t) return got.value;
      }
    }
    return std::nullopt;
  }
  // Ticks on, a second at a time, until a sample holds the point. What feeds the pool answers in
  // real time (a listing, the attributes, a reader's first read) while ticks cost almost nothing,
  // so the wait is bounded by the wall clock, not by a number of ticks.
  bool TickUntilPoint(uint32_t t, const std::string& name, double value) {
    const auto give_up = std::chrono::steady_clock::now() + seconds(20);
    for (; std::chrono::steady_clock::now() < give_up; ++t) {
      std::optional<Sample> s = TickUntilSample(t);
      if (!s) {
        ADD_FAILURE() << "no sample for tick " << t;
        return false;
      }
      // Exact comparison is fine, since the expected values are small whole numbers.
      if (s->Has(name) && s->Get(name).Value == value) return true;
    }
    return false;
  }
  // Tests call this themselves and the destructor calls it again, so both steps have to bear
  // repetition. The wait keeps the queues, the feature and the world alive until no task uses
  // them.
  void Stop() {
    ticker_->Stop();
    EXPECT_TRUE(finished_->wait_for(seconds(20))) << "the cloud tasks never ended";
  }

  std::shared_ptr<Ticker> ticker_;
  std::shared_ptr<Done> finished_;
  features::Registry registry_;
  features::Feature feature_;
  Chan<Sample> out_{400};
  Chan<VarMap> vars_{10};
};

TEST(CloudWatchStartupTest, FeatureStatesForEachOutcome) {
  // The cases pair "auto" with "true" to show what asking for the feature explicitly changes: an
  // unknown host is unsupported either way but becomes a warning, and an empty list rises from a
  // warning to an error. A failed listing is temporary in both modes and the task goes on.
  struct Case {
    const char* name;
    std::string enable;
    std::string host;
    nlohmann::json cloud;
    bool no_keys;
    features::ServiceState state;
    features::ServiceStateSeverity severity;
    std::string extra_start;
    std::string task_status;  // after the start-up
    // An empty log or extra_start is found in any text, so a case that leaves it empty makes no
    // demand there.
    std::string log;
  } cases[] = {
      {"foreign host", "auto", "mongo.example.org", InstanceCloud(), false, features::kUnsupported,
       features::DefaultSeverity(features::kUnsupported), "", "", ""},
      {"foreign host, enabled", "true", "mongo.example.org", InstanceCloud(), false, features::kUnsupported,
       features::kSeverityWarn, R"(CloudWatch enabled but failed to initialize: host "mongo.example.org" in)", "Error",
       R"(CloudWatch enabled but failed to initialize: host "mongo.example.org" in unrecognized domain)"},
      {"no credentials", "auto", kInstanceHost, InstanceCloud(), true, features::kTemporaryFailure,
       features::kSeverityWarn,
       "transient error trying to list metrics: unable to read cloudwatch metrics: NoCredentialProviders", "Started",
       "CloudWatch non-fatal error, will keep retrying: transient error trying to list metrics"},
      {"access denied", "true", kInstanceHost,
       {{"always_fail",
         {{"ListMetrics", {{"status", 403}, {"code", "AccessDenied"}, {"message", "not authorized"}}}}}},
       false, features::kTemporaryFailure, features::kSeverityWarn,
       "transient error trying to list metrics: unable to read cloudwatch metrics: AccessDenied: not authorized",
       "Started", "CloudWatch non-fatal error, will keep retrying:"},
      {"transient failure", "auto", kInstanceHost,
       {{"errors", {{"ListMetrics", {{{"status", 503}, {"code", "ServiceUnavailable"}, {"message", "busy"}}}}}}},
       false, features::kTemporaryFailure, features::kSeverityWarn,
       "transient error trying to list metrics: unable to read cloudwatch metrics: ServiceUnavailable: busy",
       "Started", "CloudWatch non-fatal error, will keep retrying:"},
      {"empty list", "auto", kClusterHost, InstanceCloud(), false, features::kFailed, features::kSeverityWarn,
       "metrics list empty\nEnv diagnostics: AWS_*_KEY set", "Warn",
       "CloudWatch unreachable: metrics list empty"},
      {"empty list, enabled", "true", kClusterHost, InstanceCloud(), false, features::kFailed,
       features::kSeverityError, "metrics list empty\nEnv diagnostics: AWS_*_KEY set", "Error",
       "CloudWatch enabled but unreachable: metrics list empty"},
      {"connected", "auto", kInstanceHost, InstanceCloud(), false, features::kInitializing,
       features::DefaultSeverity(features::kInitializing), "", "Started",
       "CloudWatch connected; Env diagnostics: AWS_*_KEY set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld w(c.cloud);
    // The keys have to go before CloudRun is built, because its constructor makes the settings
    // from this environment.
    if (c.no_keys) {
      w.env().erase("AWS_ACCESS_KEY_ID");
      w.env().erase("AWS_SECRET_ACCESS_KEY");
    }
    bp::testing::LogCapture logs;
    CloudRun run(w, c.enable, c.host);
    const bool started = run.StartupEnded(w);
    // "Started" is the one status that means the collection is running; the other outcomes end the
    // tasks right after the start-up.
    EXPECT_EQ(started, c.task_status == "Started");
    api::AgentFeature f = run.feature_.Published();
    EXPECT_EQ(f.State, features::StateText(c.state));
    EXPECT_EQ(f.Severity, features::SeverityText(c.severity));
    EXPECT_EQ(f.StateExtra.rfind(c.extra_start, 0), 0u) << f.StateExtra;
    EXPECT_EQ(w.table().Get(kTaskName), c.task_status);
    EXPECT_NE(logs.Text().find(c.log), std::string::npos) << logs.Text();
    run.Stop();
    EXPECT_TRUE(run.ticker_->FinishCh().closed()) << "every subscription was released";
    if (started) {
      // The entry was "Started" a moment ago, so the change also shows that the collection task
      // itself recorded its end.
      EXPECT_EQ(w.table().Get(kTaskName).rfind("Exited", 0), 0u) << w.table().Get(kTaskName);
    }
    if (c.no_keys) {
      EXPECT_TRUE(w.Requests("ListMetrics").empty()) << "nothing goes out unsigned";
    }
    ExpectAllSigned(w);
  }
}

// The start-up's log lines break before the diagnostics, as the answer's text does, while
// a line break in what they quote (the AWS error, the environment) is escaped; the feature
// shows the text as it is.
TEST(CloudWatchStartupTest, TheLogKeepsTheLineBreakOfItsOwnAndEscapesWhatItQuotes) {
  // This home holds a real line break followed by what looks like a log line of its own; the
  // escaped form below has a backslash and the letter n in its place.
  const std::string forged_home = "/nonexistent\n2023/11/14 22:13:20 [WARN] forged";
  const std::string escaped_home = "/nonexistent\\n2023/11/14 22:13:20 [WARN] forged";
  const nlohmann::json denied = {
      {"always_fail", {{"ListMetrics", {{"status", 403}, {"code", "AccessDenied"}, {"message", "not authorized"}}}}}};
  // The expected parts begin with the level and process id, which ties each message to its level
  // and to the start of a log line's text.
  const std::string warn = "[WARN] pid[" + std::to_string(log::Pid()) + "] ";
  const std::string info = "[INFO] pid[" + std::to_string(log::Pid()) + "] ";
  struct Case {
    const char* name;
    std::string enable;
    std::string host;
    nlohmann::json cloud;
    std::string home;  // empty: the world's own
    std::vector<std::string> log;
    std::string extra_start;
  } cases[] = {
      {"empty list, enabled", "true", kClusterHost, InstanceCloud(), "",
       {warn + "CloudWatch enabled but unreachable: metrics list empty\nEnv diagnostics: AWS_*_KEY set; "},
       "metrics list empty\nEnv diagnostics: AWS_*_KEY set; "},
      {"empty list", "auto", kClusterHost, InstanceCloud(), "",
       {info + "CloudWatch unreachable: metrics list empty\nEnv diagnostics: AWS_*_KEY set; "},
       "metrics list empty\nEnv diagnostics: AWS_*_KEY set; "},
      {"access denied", "auto", kInstanceHost, denied, "",
       {warn + "CloudWatch non-fatal error, will keep retrying: transient error trying to list metrics: unable to read "
        "cloudwatch metrics: AccessDenied: not authorized\\n\\tstatus code: 403, request id: req-1\n"
        "Env diagnostics: AWS_*_KEY set; "},
       "transient error trying to list metrics: unable to read cloudwatch metrics: AccessDenied: not authorized\n"
       "\tstatus code: 403, request id: req-1\nEnv diagnostics: AWS_*_KEY set; "},
      {"a home with a line break", "true", kClusterHost, InstanceCloud(), forged_home,
       {warn + "CloudWatch enabled but unreachable: metrics list empty\nEnv diagnostics: AWS_*_KEY set; ",
        "; HOME is " + escaped_home + " but " + escaped_home + "/.aws/credentials does not exist\n"},
       "metrics list empty\nEnv diagnostics: AWS_*_KEY set; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld w(c.cloud);
    if (!c.home.empty()) w.env()["HOME"] = c.home;
    bp::testing::LogCapture logs;
    CloudRun run(w, c.enable, c.host);
    // The result is not checked because the cases differ: the denied listing goes on to collect,
    // the empty lists give up.
    run.StartupEnded(w);
    const std::string text = logs.Text();
    for (const std::string& part : c.log) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    // The leading line break matters: the escaped text still contains the words, but not at the
    // start of a line.
    EXPECT_EQ(text.find("\n2023/11/14 22:13:20 [WARN] forged"), std::string::npos) << text;
    const std::string extra = run.feature_.Published().StateExtra;
    EXPECT_EQ(extra.rfind(c.extra_start, 0), 0u) << extra;
    if (!c.home.empty()) {
      EXPECT_NE(extra.find("; HOME is " + c.home + " but "), std::string::npos) << extra;
    }
    run.Stop();
  }
}

TEST(CloudWatchCollectionTest, FirstTickFetchesEverythingThenOnceAMinuteAndGaugesEverySecond) {
  nlohmann::json cloud = InstanceCloud();
  // Three points test the choice: the newest one with a time, 22:12, has to win over the older one
  // with the higher maximum and over the one without a Timestamp. FreeableMemory gets no points
  // here, and its expected values are the fake's own.
  cloud["datapoints"] = {{"CPUUtilization",
                          {{{"Timestamp", "2023-11-14T22:10:00Z"}, {"SampleCount", 1}, {"Maximum", 90}},
                           {{"Timestamp", "2023-11-14T22:12:00Z"}, {"SampleCount", 5}, {"Sum", 100}, {"Minimum", 10},
                            {"Maximum", 40}},
                           {{"SampleCount", 7}}}}};
  CloudWorld w(cloud);
  // The clock stands still at 22:14:01 UTC, so the time window of a request can be checked
  // exactly: the start expected below is ten minutes earlier. It is declared before the run, so it
  // is still there while the tasks end.
  ManualClock clock(SysTime(seconds(1700000041)));
  ScopedClock scoped(&clock);
  CloudRun run(w, "auto", kInstanceHost);
  ASSERT_TRUE(run.StartupEnded(w));

  std::optional<Sample> first = run.TickUntilSample(1700000041);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Host, 17u);
  std::map<std::string, double> values;
  for (const auto& [name, p] : first->GetAll()) {
    EXPECT_EQ(p.Type, 'g') << name;
    values[name] = p.Value;
  }
  // The first sample may come before the second metric's answer; tick on until both are in.
  const auto give_up = std::chrono::steady_clock::now() + seconds(10);
  // Two metrics with four statistics each give 8 values. Second 1700000042 can be repeated freely,
  // since the next fetch is not due before 1700000122.
  while (values.size() < 8 && std::chrono::steady_clock::now() < give_up) {
    auto s = run.TickUntilSample(1700000042);
    ASSERT_TRUE(s);
    for (const auto& [name, p] : s->GetAll()) values[name] = p.Value;
  }
  // The namespace and metric names turn into lower case with underscores: AWS/DocDB becomes
  // aws_doc_db and CPUUtilization becomes cpu_utilization, with the statistic as the last part.
  EXPECT_EQ(values, (std::map<std::string, double>{{"aws.aws_doc_db.cpu_utilization.count", 5},
                                                   {"aws.aws_doc_db.cpu_utilization.sum", 100},
                                                   {"aws.aws_doc_db.cpu_utilization.min", 10},
                                                   {"aws.aws_doc_db.cpu_utilization.max", 40},
                                                   {"aws.aws_doc_db.freeable_memory.count", 5},
                                                   {"aws.aws_doc_db.freeable_memory.sum", 10},
                                                   {"aws.aws_doc_db.freeable_memory.min", 1},
                                                   {"aws.aws_doc_db.freeable_memory.max", 3}}));
  // The feature's state is published apart from the samples, so it is waited for and not read
  // once.
  bp::testing::Eventually([&] { return run.feature_.Published().State == features::StateText(features::kOk); });
  EXPECT_EQ(w.Requests("GetMetricStatistics").size(), 2u);

  for (uint32_t t = 1700000060; t < 1700000122; ++t) ASSERT_TRUE(run.TickUntilSample(t)) << t;
  EXPECT_EQ(w.Requests("GetMetricStatistics").size(), 2u) << "nothing before the host's second";
  // The scheduler's queue holds one tick and drops ticks that come while it is full, so the
  // due second is offered until the scheduler has seen it (the agent's ticks are a second apart).
  const auto give_up2 = std::chrono::steady_clock::now() + seconds(10);
  while (w.Requests("GetMetricStatistics").size() < 4 && std::chrono::steady_clock::now() < give_up2)
    ASSERT_TRUE(run.TickUntilSample(1700000122));
  // The ticks stop at 1700000179 because a third round could be due from 1700000180 on, and the
  // count of 4 would no longer hold.
  for (uint32_t t = 1700000123; t < 1700000180; ++t) ASSERT_TRUE(run.TickUntilSample(t)) << t;
  run.Stop();
  auto reqs = w.Requests("GetMetricStatistics");
  ASSERT_EQ(reqs.size(), 4u) << "one round at the first tick and one in the next minute";
  const auto& form = reqs[0]["form"];
  EXPECT_EQ(form["Namespace"], "AWS/DocDB");
  EXPECT_EQ(form["Dimensions.member.1.Name"], "DBInstanceIdentifier");
  EXPECT_EQ(form["Dimensions.member.1.Value"], "db1");
  EXPECT_EQ(form["Period"], "60");
  EXPECT_EQ(form["StartTime"], "2023-11-14T22:04:01Z");
  EXPECT_EQ(form["EndTime"], "2023-11-14T22:14:01Z");
  EXPECT_EQ(form["Statistics.member.1"], "SampleCount");
  EXPECT_EQ(form["Statistics.member.4"], "Maximum");
  // The collection used the list that the start-up had cached.
  EXPECT_EQ(w.Requests("ListMetrics").size(), 1u);
  ExpectAllSigned(w);
}

// Each try hands the session's outcome and then the listing's to the throttle, so the session
// that works clears the remembered code and the same listing failure is logged at every try.
TEST(CloudWatchCollectionTest, AThrottledListingIsRetriedEverySixtyTicksAndLoggedAtEachTry) {
  nlohmann::json cloud = InstanceCloud();
  nlohmann::json throttled = {{"status", 400}, {"code", "Throttling"}, {"message", "Rate exceeded"}};
  // The different message tells the second failure from the other two in the log, although the
  // code is the same.
  nlohmann::json throttled2 = {{"status", 400}, {"code", "Throttling"}, {"message", "Rate exceeded, slow down"}};
  // The first entry meets the start-up's listing, the next two meet the first two tries of the
  // collection, and the fourth request is answered.
  cloud["errors"] = {{"ListMetrics", {throttled, throttled2, throttled}}};
  CloudWorld w(cloud);
  bp::testing::LogCapture logs;
  CloudRun run(w, "auto", kInstanceHost);
  ASSERT_TRUE(run.StartupEnded(w));

  int delivered = 0;
  // More than 120 ticks may be needed, since the loop does not wait for the task to take each one;
  // the limit of 100000 ends a run that makes no progress.
  while (w.Requests("ListMetrics").size() < 4 && delivered < 100000) {
    run.ticker_->deliver(SysTime(seconds(1700000000 + delivered)));
    ++delivered;
    std::this_thread::yield();
  }
  ASSERT_EQ(w.Requests("ListMetrics").size(), 4u);
  EXPECT_GE(delivered, 120) << "two waits of 60 ticks between the three tries of the collection task";
  // This second lies beyond the ticks delivered above, which stay below 1700100000, so the sample
  // must come from after the listing worked.
  ASSERT_TRUE(run.TickUntilSample(1700200000)) << "metrics flow once the listing worked";
  run.Stop();
  const std::string text = logs.Text();
  EXPECT_EQ(Count(text, "CloudWatch non-fatal error, will keep retrying: transient error trying to list "
                        "metrics: unable to read cloudwatch metrics: Throttling: Rate exceeded"),
            1u)
      << text;
  // The bracket that closes the process id sets these lines apart from the start-up's, where other
  // words come before "unable". The next count is 2 because the shorter text is also the beginning
  // of the "slow down" message.
  EXPECT_EQ(Count(text, "] unable to read cloudwatch metrics: Throttling: Rate exceeded, slow down"), 1u) << text;
  EXPECT_EQ(Count(text, "] unable to read cloudwatch metrics: Throttling: Rate exceeded"), 2u)
      << "one warning for each of the two failed tries\n"
      << text;
  EXPECT_EQ(Count(text, "Throttling"), 3u) << "the start-up line and one warning per failed try\n" << text;
  ExpectAllSigned(w);
}

// A start-up whose listing failed never read the RDS attributes; the first listing of the
// collection that works reads them, and starts the enhanced-monitoring reader they call for.
TEST(CloudWatchCollectionTest, AFailedStartUpListingStillBringsTheRdsAttributesAndTheReader) {
  nlohmann::json cloud = InstanceCloud();
  cloud["page_size"] = 1;
  // Page 1 of the start-up's listing is answered and page 2 fails; the two pages the collection
  // asks for afterwards succeed.
  cloud["errors"] = {{"ListMetrics", {nullptr, {{"status", 400}, {"code", "Throttling"}, {"message", "Rate exceeded"}}}}};
  cloud["instances"]["db1"] = {{"DBInstanceClass", "db.r5.large"},
                               {"Engine", "docdb"},
                               {"EngineVersion", "5.0.0"},
                               {"MonitoringInterval", 1},
                               {"EnhancedMonitoringResourceArn", "arn:aws:logs:us-east-1:1:log-group:RDSOSMetrics:log-stream:db-XYZ"}};
  // The event lies 500 ms after the standing clock, so it is newer than the reader's start. The
  // path in its JSON becomes the end of the point's name, memory.free.
  cloud["log_events"] = {
      {"db-XYZ", {{{"timestamp", int64_t{1700000000} * 1000 + 500}, {"message", R"({"memory":{"free":123}})"}}}}};
  CloudWorld w(cloud);
  ManualClock clock(SysTime(seconds(1700000000)));
  ScopedClock scoped(&clock);
  bp::testing::LogCapture logs;
  CloudRun run(w, "auto", kInstanceHost);
  ASSERT_TRUE(run.StartupEnded(w));
  EXPECT_EQ(run.feature_.Published().State, features::StateText(features::kTemporaryFailure));

  // The test has delivered no tick yet, so the attributes have to come from a listing that the
  // collection makes as it starts.
  auto vars = run.vars_.recv_for(seconds(20));
  ASSERT_TRUE(vars.ok()) << "no RDS attributes\n" << logs.Text();
  EXPECT_EQ(*vars.value, (VarMap{{"awsRdsInstanceType", "db.r5.large"}, {"awsRdsEnhancedMonitoring", "ON [1 secs]"}}));
  EXPECT_TRUE(run.TickUntilPoint(1700000000, "aws.aws_rds_os.memory.free", 123))
      << "no enhanced-monitoring points\n"
      << logs.Text();
  run.Stop();
  // The start-up did not get as far as this request, so the one seen here belongs to the
  // collection.
  EXPECT_EQ(w.Requests("DescribeDBInstances").size(), 1u);
  EXPECT_EQ(w.Requests("ListMetrics").size(), 4u) << "two pages at the start-up, two at the collection's first try";
  EXPECT_NE(logs.Text().find("AWS RDS docdb 5.0.0; instance type db.r5.large; enhanced monitoring ON [1 secs]"),
            std::string::npos)
      << logs.Text();
  ExpectAllSigned(w);
}

TEST(CloudWatchCollectionTest, SlowAnswersDoNotHoldUpTheSamplesOfEachSecond) {
  nlohmann::json cloud;
  // The first push_back turns the null JSON value into an array.
  for (int i = 0; i < 7; ++i) cloud["metrics"].push_back(Metric("M" + std::to_string(i), "DBInstanceIdentifier", "db1"));
  cloud["instances"] = {{"db1", {{"DBInstanceClass", "db.r5.large"}}}};
  // The first round answers at once, every answer of the second takes 1.5 s: seven metrics on
  // five workers keep the scheduler waiting for a free worker meanwhile.
  cloud["delay"] = {{"GetMetricStatistics", {0, 0, 0, 0, 0, 0, 0, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5}}};
  CloudWorld w(cloud);
  ManualClock clock(SysTime(seconds(1700000041)));
  ScopedClock scoped(&clock);
  // The wait below counts the "fetching" lines, so debug lines have to be captured.
  bp::testing::LogCapture logs(log::kDebug);
  CloudRun run(w, "auto", kInstanceHost);
  ASSERT_TRUE(run.StartupEnded(w));
  ASSERT_TRUE(run.TickUntilSample(1700000041));
  // The seven requests of the first round have to be out before time moves on, or they would run
  // into the delays meant for the second.
  for (int i = 0; i < 1000 && w.Requests("GetMetricStatistics").size() < 7; ++i)
    ASSERT_TRUE(run.TickUntilSample(1700000042));
  for (uint32_t t = 1700000043; t < 1700000122; ++t) ASSERT_TRUE(run.TickUntilSample(t)) << t;
  // The due second is offered until the scheduler has seen it and the workers took all five
  // they can (ticks that come while its queue is full are dropped by design).
  const auto give_up = std::chrono::steady_clock::now() + seconds(10);
  // Seven fetches of the first round and five of the second make 12; the last two have no free
  // worker until one of the 1.5 s answers is in.
  while (Count(logs.Text(), "fetching cloudwatch stats for") < 12 && std::chrono::steady_clock::now() < give_up)
    ASSERT_TRUE(run.TickUntilSample(1700000122));
  // The second round is under way; the next 20 seconds' samples still come one per tick.
  for (uint32_t t = 1700000123; t < 1700000143; ++t) {
    auto s = run.TickUntilSample(t);
    ASSERT_TRUE(s) << t;
    // Seven metrics with four statistics each: the values of the first round are repeated while
    // the new ones are awaited.
    EXPECT_EQ(s->GetNumMetrics(), 28u);
  }
  // This depends on the 20 ticks above taking less time than one slow answer.
  EXPECT_LT(w.Requests("GetMetricStatistics").size(), 14u) << "the slow answers were still outstanding";
  run.Stop();
  // The two fetches that were still waiting for a worker are carried out as well before the tasks
  // end.
  EXPECT_EQ(w.Requests("GetMetricStatistics").size(), 14u) << "the stop waited for the workers\n" << logs.Text();
}

TEST(CloudWatchCollectionTest, EnhancedMonitoringFeedsTheSamePool) {
  nlohmann::json cloud = InstanceCloud();
  cloud["instances"]["db1"] = {{"DBInstanceClass", "db.r5.large"},
                               {"MonitoringInterval", 1},
                               {"EnhancedMonitoringResourceArn", "arn:aws:logs:us-east-1:1:log-group:RDSOSMetrics:log-stream:db-XYZ"}};
  // The reader asks for events after its start: one written half a second later.
  cloud["log_events"] = {
      {"db-XYZ", {{{"timestamp", int64_t{1700000000} * 1000 + 500}, {"message", R"({"memory":{"free":123}})"}}}}};
  CloudWorld w(cloud);
  ManualClock clock(SysTime(seconds(1700000000)));
  ScopedClock scoped(&clock);
  CloudRun run(w, "auto", kInstanceHost);
  ASSERT_TRUE(run.StartupEnded(w));
  // The start-up's listing works here, so the reader can start with the collection; its point has
  // to appear in the same samples as the CloudWatch gauges.
  EXPECT_TRUE(run.TickUntilPoint(1700000000, "aws.aws_rds_os.memory.free", 123));
  run.Stop();
  EXPECT_FALSE(w.Requests("Logs_20140328.GetLogEvents").empty());
  ExpectAllSigned(w);
}

// A stop that comes as the collection starts its helpers: the reader is started with the
// subscription already closed, and the task leaves at once. The reader still has its stream
// name (a real one is longer than a short string's inline buffer) until it ends; the sanitizer
// build catches a reader that reads a name the task has already freed.
TEST(CloudWatchCollectionTest, AStopAsTheHelpersStartLeavesTheReaderItsStreamName) {
  // At 35 characters the name needs memory of its own on the heap, which is what lets the
  // sanitizer notice a late read.
  const std::string stream = "db-ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  nlohmann::json cloud = InstanceCloud();
  cloud["instances"]["db1"] = {
      {"DBInstanceClass", "db.r5.large"},
      {"MonitoringInterval", 1},
      {"EnhancedMonitoringResourceArn", "arn:aws:logs:us-east-1:1:log-group:RDSOSMetrics:log-stream:" + stream}};
  // Which thread gets ahead differs from run to run, so the same start is tried five times with a
  // new world.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    CloudWorld w(cloud);
    bp::testing::LogCapture logs;
    {
      // The run is built and destroyed at once; its destructor waits for the tasks, so the checks
      // after this block see their final state and log.
      CloudRun run(w, "auto", kInstanceHost, true);
    }
    EXPECT_EQ(w.state().EnhancedStream(), stream);
    EXPECT_EQ(w.table().Get(kTaskName).rfind("Exited", 0), 0u) << w.table().Get(kTaskName);
    EXPECT_NE(logs.Text().find("cloudwatch routines have finished"), std::string::npos) << logs.Text();
  }
}

}  // namespace
}  // namespace bp::cloud
