#pragma once
// The metrics, ping, queries and install-token services of the monitoring service. Thin
// wrappers over the client's request engine; safe from any thread, as the client is.
#include <cstdint>
#include <string>
#include <vector>

#include "service/api_types.h"

namespace bp::api {

class MetricsService {
 public:
  explicit MetricsService(Client* c) : c_(c) {}

 private:
  [[maybe_unused]] Client* c_;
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

struct WaitTypeParams {
  std::string HostType;
  std::string DBName;
  std::string DBVersion;
};

struct WaitTypeExclusionsResult {
  std::vector<std::string> exclusions;
  uint32_t refresh_seconds = 0;  // 0 after a failure, else from the reply header (one day)
};

class QueriesService {
 public:
  explicit QueriesService(Client* c) : c_(c) {}
  ReplyOf<WaitTypeExclusionsResult> GetWaitTypeExclusions(const WaitTypeParams& params);

 private:
  Client* c_;
};

class InstallTokensService {
 public:
  explicit InstallTokensService(Client* c) : c_(c) {}

 private:
  [[maybe_unused]] Client* c_;
};

}  // namespace bp::api
