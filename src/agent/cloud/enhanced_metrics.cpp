/*
 * Turns enhanced-monitoring log events into gauges in the metric pool. getEnhancedMetrics builds
 * one EnhancedReader and hands it each tick; OnTick counts ticks down and calls Read when a turn
 * is due. Read fetches one event, checks its age, has EnhancedMetricValues flatten the JSON and
 * updates the pool. The request is reused between reads, and its StartTime moves past each
 * accepted event, so reads must stay in sequence on one task.
 */
#include "agent/cloud/enhanced_metrics.h"

#include <nlohmann/json.hpp>

#include "agent/cloud/cw_metric_name.h"

namespace bp::cloud {
namespace {

struct KeyPrefix {
  const char* key;
  const char* prefix;
};
constexpr KeyPrefix kKeyMap[] = {
    {"cpuUtilization", "aws.aws_rds_os.cpu"},  {"diskIO", "aws.aws_rds_os.diskio"},
    {"fileSys", "aws.aws_rds_os.filesys"},     {"loadAverageMinute", "aws.aws_rds_os.loadavg"},
    {"memory", "aws.aws_rds_os.memory"},       {"network", "aws.aws_rds_os.network"},
    {"swap", "aws.aws_rds_os.swap"},           {"tasks", "aws.aws_rds_os.tasks"},
};

// Strings, booleans, nulls and negative numbers fail this test, so they never become gauges.
bool NonNegativeNumber(const nlohmann::json& v) { return v.is_number() && v.get<double>() >= 0; }

}  // namespace

GetLogEventsFunc GetLogEventsVia(aws::Client logs) {
  return [logs = std::move(logs)](const GetLogEventsRequest& req) { return GetLogEvents(logs, req); };
}

Result<std::map<std::string, double>> EnhancedMetricValues(const std::string& message) {
  // With exceptions switched off, a parse failure comes back as a discarded value, which has to be
  // tested before the value is used.
  auto j = nlohmann::json::parse(message, nullptr, false);
  if (j.is_discarded()) return Error::New("undecodable payload: invalid JSON");
  if (!j.is_object()) return Error::New("undecodable payload: not a JSON object");
  if (j.empty()) return Error::New("empty payload");
  std::map<std::string, double> values;
  for (const KeyPrefix& kp : kKeyMap) {
    auto it = j.find(kp.key);
    if (it == j.end()) continue;
    if (it->is_object()) {
      for (const auto& [k, v] : it->items())
        if (NonNegativeNumber(v)) values[CwToBPMetricName(kp.prefix, "", k)] = v.get<double>();
    } else if (it->is_array()) {
      for (const auto& element : *it) {
        if (!element.is_object()) continue;
        // Elements of one array share metric names, so their values add up: two disks with 3 and 4
        // for the same key give 7.
        for (const auto& [k, v] : element.items()) {
          if (!NonNegativeNumber(v)) continue;
          std::string name = CwToBPMetricName(kp.prefix, "", k);
          // Percentages of separate devices do not add up to a percentage, so they are left out of
          // the totals.
          if (name.find("percent") != std::string::npos) continue;
          values[name] += v.get<double>();
        }
      }
    }
  }
  return values;
}

EnhancedReader::EnhancedReader(GetLogEventsFunc call, Pool& pool, int64_t interval, std::string stream, SysTime start,
                               log::ExpLoggerState::LogFunction log)
    : call_(std::move(call)),
      pool_(pool),
      interval_(interval),
      errors_(10, "CW/GetLogEvents:", std::move(log)),
      countdown_(interval - 1) {
  request_.LogGroupName = kEnhancedLogGroup;
  request_.LogStreamName = std::move(stream);
  // CloudWatch Logs takes milliseconds; the start is cut to a whole second first.
  request_.StartTime = std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count() * 1000;
  request_.StartFromHead = false;
  request_.Limit = 1;
}

void EnhancedReader::OnTick(SysTime t) {
  if (countdown_ >= 1) {
    --countdown_;
    return;
  }
  countdown_ = interval_ - 1;
  if (Read(t) == Outcome::kNoEvent) {
    // With interval 60 an empty read is repeated at the next tick instead of 60 ticks later.
    // Clearing stored_ below limits this to one retry: a second empty read waits the full
    // interval.
    if (stored_) countdown_ = 0;
    stored_ = false;
  }
}

EnhancedReader::Outcome EnhancedReader::Read(SysTime t) {
  Result<std::vector<LogEvent>> events = call_(request_);
  if (!events.ok()) {
    errors_.VerifyNoError(t, events.error());
    return Outcome::kFailed;
  }
  if (events->empty()) {
    errors_.VerifyNoError(t, Error());
    return Outcome::kNoEvent;
  }
  if (events->size() > 1) return Outcome::kDone;
  const LogEvent& ev = events->front();
  if (!ev.Message || ev.Message->empty() || !ev.Timestamp) return Outcome::kDone;
  const int64_t ts = *ev.Timestamp / 1000;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  if (ts > now) {
    errors_.VerifyNoError(t, Error::New("remote timestamp in the future"));
    return Outcome::kFailed;
  }
  // An event exactly 180 seconds old still passes; at 181 it is refused.
  if (now - ts > 180) {
    errors_.VerifyNoError(t, Error::New("remote timestamp in the past"));
    return Outcome::kFailed;
  }
  // StartTime is inclusive, so one millisecond more keeps this event from being fetched again. It
  // moves before the decoding, so a payload that cannot be decoded is not read twice either.
  request_.StartTime = *ev.Timestamp + 1;
  Result<std::map<std::string, double>> values = EnhancedMetricValues(*ev.Message);
  if (!values.ok()) {
    errors_.VerifyNoError(t, values.error());
    return Outcome::kFailed;
  }
  errors_.VerifyNoError(t, Error());
  for (const auto& [name, v] : *values) pool_.Update(name, 'g', v);
  stored_ = !values->empty();
  return Outcome::kDone;
}

void getEnhancedMetrics(GetLogEventsFunc call, Pool& pool, Chan<SysTime>& ticks, int64_t interval,
                        const std::string& stream) {
  EnhancedReader reader(std::move(call), pool, interval, stream, Now());
  while (std::optional<SysTime> t = ticks.recv()) reader.OnTick(*t);
}

}  // namespace bp::cloud
