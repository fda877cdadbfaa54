#pragma once
// The CloudWatch, RDS and CloudWatch Logs operations the cloud metrics call, over the AWS
// layer's signed clients, with only the fields the agent reads. A missing field of an answer
// stays missing (nullopt), so callers can tell it from an empty or zero value. Each call is one
// request (ListMetrics one page); errors are the AWS layer's coded errors. Thread-safe like the
// Client they take.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "platform/aws/protocols.h"

namespace bp::cloud {

struct Dimension {
  std::string Name;
  std::string Value;
  bool operator==(const Dimension&) const = default;
};

// `[{Name: "DBInstanceIdentifier", Value: "db1"}]`
std::string DimensionsText(const std::vector<Dimension>& dims);

struct MetricDesc {
  std::string Namespace;
  std::string MetricName;
  std::vector<Dimension> Dimensions;
};

struct MetricsPage {
  std::vector<MetricDesc> Metrics;
  std::string NextToken;  // empty: the last page
};

// ListMetrics of a namespace with one dimension filter; an empty token asks for the first page.
Result<MetricsPage> ListMetrics(const aws::Client& cw, const std::string& ns, const Dimension& filter,
                                const std::string& next_token);

struct Datapoint {
  std::optional<SysTime> Timestamp;
  std::optional<double> SampleCount, Sum, Minimum, Maximum;
};

// GetMetricStatistics of one metric over [start, end], period 60 s, the statistics
// SampleCount, Sum, Minimum and Maximum.
Result<std::vector<Datapoint>> GetMetricStatistics(const aws::Client& cw, const MetricDesc& m, SysTime start,
                                                   SysTime end);

struct DBCluster {
  std::optional<std::string> Engine, EngineVersion;
  std::optional<bool> MultiAZ;
};
Result<std::vector<DBCluster>> DescribeDBClusters(const aws::Client& rds, const std::string& id);

struct DBInstance {
  std::optional<std::string> DBInstanceClass, Engine, EngineVersion, EnhancedMonitoringResourceArn;
  std::optional<int64_t> MonitoringInterval;
};
Result<std::vector<DBInstance>> DescribeDBInstances(const aws::Client& rds, const std::string& id);

struct GetLogEventsRequest {
  std::string LogGroupName;
  std::string LogStreamName;
  int64_t StartTime = 0;  // milliseconds since the Unix epoch
  bool StartFromHead = false;
  int64_t Limit = 1;
};
struct LogEvent {
  std::optional<int64_t> Timestamp;  // milliseconds
  std::optional<std::string> Message;
};
// The request's JSON: {"logGroupName", "logStreamName", "startTime", "startFromHead", "limit"}.
std::string GetLogEventsBody(const GetLogEventsRequest& req);
Result<std::vector<LogEvent>> GetLogEvents(const aws::Client& logs, const GetLogEventsRequest& req);

// "2023-11-14T22:13:20Z"
std::string IsoTime(SysTime t);

}  // namespace bp::cloud
