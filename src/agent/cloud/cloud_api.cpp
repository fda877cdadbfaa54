/*
 * Each call here builds a request from its arguments, sends it through the given client and copies
 * the answer into plain structs. The CloudWatch and RDS calls send form parameters and read XML:
 * ResultNode finds the result element, Items lists the entries of a list in it, and OptText and
 * OptNumber read optional fields. GetLogEvents sends and reads JSON instead. A failed call returns
 * its error before anything is parsed, and no state is kept between calls.
 */
#include "agent/cloud/cloud_api.h"

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/text/gotext.h"
#include "platform/aws/aws_error.h"
#include "platform/aws/credentials.h"
#include "platform/aws/numbers.h"

namespace bp::cloud {
namespace {

using aws::XmlChild;

// Bounds of the whole numbers read from answers: AWS offers monitoring intervals of at most a
// minute (a longer one only turns the reader off), and time stamps stay where a double holds
// every millisecond, so the next one asked for never overflows.
constexpr int64_t kMaxIntervalSeconds = 86400;
constexpr int64_t kMaxTimestampMs = int64_t{1} << 53;

// An absent element gives nullopt, but an element that is present and empty gives "", so callers
// that need a value test for both.
std::optional<std::string> OptText(pugi::xml_node parent, std::string_view name) {
  pugi::xml_node n = XmlChild(parent, name);
  if (!n) return std::nullopt;
  return std::string(n.text().as_string());
}

std::optional<double> OptNumber(pugi::xml_node parent, std::string_view name) {
  std::optional<std::string> t = OptText(parent, name);
  if (!t || t->empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t->c_str(), &end);
  // When no number can be read, strtod returns 0 and leaves end at the start; without this test
  // such text would pass for a measured zero. Trailing text is ignored: "12.5 x" gives 12.5.
  if (end == t->c_str()) return std::nullopt;
  return v;
}

// The children of a list element named `item` ("member" for CloudWatch, "DBCluster" for RDS).
std::vector<pugi::xml_node> Items(pugi::xml_node list, std::string_view item) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node n = list.first_child(); n; n = n.next_sibling()) {
    // Text and comment nodes between the entries are skipped. A null list has no first child, so
    // it gives an empty vector.
    if (n.type() != pugi::node_element) continue;
    std::string_view name = n.name();
    // The namespace prefix is cut off before comparing, so "ns:member" matches "member".
    if (size_t colon = name.find(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
    if (name == item) out.push_back(n);
  }
  return out;
}

pugi::xml_node ResultNode(const pugi::xml_document& doc, std::string_view action) {
  return XmlChild(doc.document_element(), std::string(action) + "Result");
}

void AddDimensions(aws::FormParams& p, const std::vector<Dimension>& dims) {
  for (size_t i = 0; i < dims.size(); ++i) {
    // List parameters count from 1, and the shared base ties a name to its value: the first pair
    // is sent as "Dimensions.member.1.Name" and "Dimensions.member.1.Value".
    const std::string base = "Dimensions.member." + std::to_string(i + 1) + ".";
    p.emplace_back(base + "Name", dims[i].Name);
    p.emplace_back(base + "Value", dims[i].Value);
  }
}

}  // namespace

std::string DimensionsText(const std::vector<Dimension>& dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) s += ", ";
    s += "{Name: " + text::Quote(dims[i].Name) + ", Value: " + text::Quote(dims[i].Value) + "}";
  }
  return s + "]";
}

std::string IsoTime(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // UTC, to agree with the literal Z in the format. gmtime_r fills the local tm, where gmtime
  // would share one static buffer between threads.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Result<MetricsPage> ListMetrics(const aws::Client& cw, const std::string& ns, const Dimension& filter,
                                const std::string& next_token) {
  aws::FormParams p = {{"Namespace", ns}};
  AddDimensions(p, {filter});
  if (!next_token.empty()) p.emplace_back("NextToken", next_token);
  auto doc = cw.CallQuery("ListMetrics", p);
  if (!doc.ok()) return doc.error();
  // Nodes are only handles into the document that doc holds, so doc must live until the last field
  // has been copied out.
  pugi::xml_node res = ResultNode(**doc, "ListMetrics");
  MetricsPage page;
  for (pugi::xml_node m : Items(XmlChild(res, "Metrics"), "member")) {
    MetricDesc d;
    d.Namespace = aws::XmlText(m, {"Namespace"});
    d.MetricName = aws::XmlText(m, {"MetricName"});
    for (pugi::xml_node dim : Items(XmlChild(m, "Dimensions"), "member"))
      d.Dimensions.push_back({aws::XmlText(dim, {"Name"}), aws::XmlText(dim, {"Value"})});
    page.Metrics.push_back(std::move(d));
  }
  page.NextToken = aws::XmlText(res, {"NextToken"});
  return page;
}

Result<std::vector<Datapoint>> GetMetricStatistics(const aws::Client& cw, const MetricDesc& m, SysTime start,
                                                   SysTime end) {
  aws::FormParams p = {{"Namespace", m.Namespace}, {"MetricName", m.MetricName}};
  AddDimensions(p, m.Dimensions);
  p.emplace_back("StartTime", IsoTime(start));
  p.emplace_back("EndTime", IsoTime(end));
  p.emplace_back("Period", "60");
  // The loop bound below must match the length of this array; the entries become
  // Statistics.member.1 to Statistics.member.4.
  const char* stats[] = {"SampleCount", "Sum", "Minimum", "Maximum"};
  for (int i = 0; i < 4; ++i) p.emplace_back("Statistics.member." + std::to_string(i + 1), stats[i]);
  auto doc = cw.CallQuery("GetMetricStatistics", p);
  if (!doc.ok()) return doc.error();
  // The points keep the order of the answer, as nothing here sorts them; an answer without points
  // is an empty vector, not an error.
  std::vector<Datapoint> out;
  for (pugi::xml_node n : Items(XmlChild(ResultNode(**doc, "GetMetricStatistics"), "Datapoints"), "member")) {
    Datapoint d;
    if (auto ts = OptText(n, "Timestamp")) d.Timestamp = aws::ParseIsoTime(*ts);
    d.SampleCount = OptNumber(n, "SampleCount");
    d.Sum = OptNumber(n, "Sum");
    d.Minimum = OptNumber(n, "Minimum");
    d.Maximum = OptNumber(n, "Maximum");
    out.push_back(d);
  }
  return out;
}

Result<std::vector<DBCluster>> DescribeDBClusters(const aws::Client& rds, const std::string& id) {
  auto doc = rds.CallQuery("DescribeDBClusters", {{"DBClusterIdentifier", id}});
  if (!doc.ok()) return doc.error();
  std::vector<DBCluster> out;
  for (pugi::xml_node n : Items(XmlChild(ResultNode(**doc, "DescribeDBClusters"), "DBClusters"), "DBCluster")) {
    DBCluster c;
    c.Engine = OptText(n, "Engine");
    c.EngineVersion = OptText(n, "EngineVersion");
    // Only the exact text "true" gives true; other text, even empty, gives false, and an absent
    // element leaves nullopt.
    if (auto multi = OptText(n, "MultiAZ")) c.MultiAZ = *multi == "true";
    out.push_back(c);
  }
  return out;
}

Result<std::vector<DBInstance>> DescribeDBInstances(const aws::Client& rds, const std::string& id) {
  auto doc = rds.CallQuery("DescribeDBInstances", {{"DBInstanceIdentifier", id}});
  if (!doc.ok()) return doc.error();
  std::vector<DBInstance> out;
  for (pugi::xml_node n : Items(XmlChild(ResultNode(**doc, "DescribeDBInstances"), "DBInstances"), "DBInstance")) {
    DBInstance i;
    i.DBInstanceClass = OptText(n, "DBInstanceClass");
    i.Engine = OptText(n, "Engine");
    i.EngineVersion = OptText(n, "EngineVersion");
    i.EnhancedMonitoringResourceArn = OptText(n, "EnhancedMonitoringResourceArn");
    // Empty text counts as missing, while "0" is kept as the value 0. A number that is refused
    // fails the whole call, and the instances read before it are dropped.
    if (std::optional<std::string> t = OptText(n, "MonitoringInterval"); t && !t->empty()) {
      Result<int64_t> v = aws::WholeNumberText("MonitoringInterval", *t, 0, kMaxIntervalSeconds);
      if (!v.ok()) return v.error();
      i.MonitoringInterval = *v;
    }
    out.push_back(i);
  }
  return out;
}

std::string GetLogEventsBody(const GetLogEventsRequest& req) {
  // ordered_json writes the keys in the order they are assigned; plain json would sort them by
  // name.
  nlohmann::ordered_json j;
  j["logGroupName"] = req.LogGroupName;
  j["logStreamName"] = req.LogStreamName;
  j["startTime"] = req.StartTime;
  j["startFromHead"] = req.StartFromHead;
  j["limit"] = req.Limit;
  return j.dump();
}

Result<std::vector<LogEvent>> GetLogEvents(const aws::Client& logs, const GetLogEventsRequest& req) {
  auto body = logs.CallJson("GetLogEvents", GetLogEventsBody(req));
  if (!body.ok()) return body.error();
  // With exceptions turned off, bad syntax yields a discarded value, which is not an object
  // either, so the one test below catches both cases.
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (!j.is_object()) {
    return aws::ToError(aws::ApiError{"SerializationError", "failed decoding GetLogEvents response", 200, ""});
  }
  std::vector<LogEvent> out;
  auto events = j.find("events");
  // An answer without an events array is a success with no events.
  if (events == j.end() || !events->is_array()) return out;
  for (const auto& e : *events) {
    if (!e.is_object()) continue;
    LogEvent ev;
    // A timestamp that is not a number stays nullopt and the event is kept, but a number that
    // WholeNumberJson refuses ends the call with its error.
    if (auto ts = e.find("timestamp"); ts != e.end() && ts->is_number()) {
      Result<int64_t> v = aws::WholeNumberJson("event timestamp", *ts, 0, kMaxTimestampMs);
      if (!v.ok()) return v.error();
      ev.Timestamp = *v;
    }
    if (auto m = e.find("message"); m != e.end() && m->is_string()) ev.Message = m->get<std::string>();
    out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace bp::cloud
