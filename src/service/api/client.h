#pragma once
// The one client of the monitoring service's HTTPS JSON API and its request engine: address,
// default headers, gzipped JSON bodies built whole in memory, dry run, time-out, status errors,
// reply decoding, traffic counters. Any task may call it at any time; calls run in parallel.
// SetReadOnly and SetLogger are for the start-up, before other tasks use the client.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/text/gotext.h"
#include "platform/http/gzip.h"
#include "platform/http/http.h"
#include "service/api/types.h"
#include "service/api/agents.h"
#include "service/api/hosts.h"
#include "service/api/queries.h"

namespace bp::api {

// The base address of the service API; the start-up copies "api-uri" into it before it makes
// the client. Safe from any thread.
std::string ApiBaseURI();
void SetApiBaseURI(std::string uri);
inline constexpr std::string_view kDefaultApiBaseURI = "https://api.brindlepath.com/api";
inline constexpr std::string_view kVersionPath = "v2";
inline constexpr std::string_view kClientVersion = "v0.2.4";

struct TrafficStats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> by_key;  // first path segment -> bytes sent
};

class Client {
 public:
  // Makes the client with its default headers and registers it for the package GetStats. The
  // client lives for the whole process.
  static std::shared_ptr<Client> NewClient(std::string token);

  void SetReadOnly(bool read_only) { read_only_ = read_only; }
  void SetCompressionLevel(int level) { compression_level_ = level; }
  void SetLogger(std::shared_ptr<Logger> log) { log_ = std::move(log); }
  // The whole-request time-out (60 s); tests shorten it.
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }
  int compression_level() const { return compression_level_; }
  const std::string& token() const { return token_; }
  const std::map<std::string, std::string>& Headers() const { return headers_; }

  // The request engine. The path begins with "/" and may carry its own query text (then params
  // are empty).
  Reply MakeRequest(const std::string& method, const std::string& path, const Params* params, Body body,
                    Into result);

  TrafficStats GetStats() const;

  AgentsService Agents{this};
  AssertsService Asserts{this};
  EventsService Events{this};
  HostsService Hosts{this};
  MetricsService Metrics{this};
  PingService Ping{this};
  QueriesService Queries{this};
  InstallTokensService Tokens{this};

 private:
  explicit Client(std::string token);

  // The steps of MakeRequest.
  struct Outgoing;
  Error EncodeBody(Body body, Outgoing& out) const;
  void Address(const std::string& method, const std::string& path, const Params* params, const Into& result,
               Outgoing& out) const;
  bool Decode(const std::string& method, const Into& result, Reply& reply) const;
  void Count(const std::string& path, uint64_t bytes_sent);

  std::chrono::milliseconds timeout_{60000};
  std::string token_;
  std::map<std::string, std::string> headers_;
  bool gzip_enabled_ = true;
  int compression_level_ = -1;
  bool read_only_ = false;
  std::shared_ptr<Logger> log_;

  mutable std::mutex stats_mu_;
  std::map<std::string, uint64_t> bytes_sent_;  // guarded by stats_mu_
  uint64_t request_count_ = 0;                  // guarded by stats_mu_
};

// The sums over every client made, read under the package lock.
TrafficStats GetStats();

// Standard form encoding with keys in ascending byte order: "a=x+y&b=2".
std::string EncodeForm(const Params& params);
// False when the value holds a control character other than a tab (a CR or LF above all): such
// a value would split the request head. MakeRequest refuses to send it.
bool ValidHeaderValue(std::string_view value);
// Go's canonical header name: "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);
// The body codec the clients of the service share.
using http::Gunzip;
using http::Gzip;

}  // namespace bp::api
