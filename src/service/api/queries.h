#pragma once
// The metrics, ping, queries and install-token services of the monitoring service. Thin
// wrappers over the client's request engine; safe from any thread, as the client is.
#include <cstdint>
#include <string>
#include <vector>

#include "service/api/types.h"
#include "service/api/records.h"

namespace bp::api {

class MetricsService {
 public:
  explicit MetricsService(Client* c) : c_(c) {}
  Reply AddSeries(const std::vector<HostMetrics>& series);
  // Bytes already holding the gzipped JSON list, sent unchanged.
  Reply AddSeriesCompressed(std::string gzipped_json);
  Reply AddSeriesCompressed(const std::vector<HostMetrics>& series) { return AddSeries(series); }
  // No request: the gzipped JSON of the list at the client's compression level.
  Result<std::string> GetSeriesCompressed(const std::vector<HostMetrics>& series) const;
  // No request: the list from gunzipped bytes; an empty list beside any failure.
  std::pair<std::vector<HostMetrics>, Error> UncompressSeries(std::string_view gzipped) const;

 private:
  Client* c_;
};

class PingService {
 public:
  explicit PingService(Client* c) : c_(c) {}
  // A reply other than 200 is the error "HTTP Status Code: " and the status text.
  Reply Ping();
  Reply AuthPing();

 private:
  Reply Head(const std::string& path);
  Client* c_;
};

struct WaitTypeExclusionsResult {
  std::vector<std::string> exclusions;
  uint32_t refresh_seconds = 0;  // 0 after a failure, else from the reply header (one day)
};

class QueriesService {
 public:
  explicit QueriesService(Client* c) : c_(c) {}
  Reply Create(const Query& query);
  Reply BulkCreate(const std::vector<Query>& queries);
  Reply AddSamples(const std::vector<QuerySample>& samples);
  ReplyOf<std::vector<QuerySample>> ListSamples(const SampleFilter& filter);
  // A failed call hands back its refresh period (0) beside the error.
  ReplyOf<WaitTypeExclusionsResult> GetWaitTypeExclusions(const WaitTypeParams& params);
  Reply AddDeadlocks(const std::vector<Deadlock>& deadlocks);

 private:
  Client* c_;
};

class InstallTokensService {
 public:
  explicit InstallTokensService(Client* c) : c_(c) {}
  // The host of the client's install token; the reply is checked only when the call succeeded,
  // and its fields go back beside any error too.
  ReplyOf<HostID> GetHostID();

 private:
  Client* c_;
};

}  // namespace bp::api
