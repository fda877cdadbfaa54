#pragma once
// The client of the customer-side security gateway, which keeps query texts, plans and explain
// errors inside the customer's network: SaveSamples stores a batch and returns the gateway's ID
// of each sample, in order. A lean copy of the service client's engine: no token (an empty
// bearer), gzipped JSON, a 60 s limit, redirects refused, no dry run and no traffic counters.
// Only http and https addresses are used. Calls may run in parallel; the base address is set by
// the start-up before the client is made.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "service/api/types.h"

namespace bp::gateway {

inline constexpr std::string_view kDefaultSgBaseURI = "https://127.0.0.1:1237";
inline constexpr std::string_view kVersionPath = "v1";
inline constexpr std::string_view kClientVersion = "v0.1";

// The gateway's base address ("security-gateway"); safe from any thread.
std::string SgBaseURI();
void SetSgBaseURI(std::string uri);

// One sample as the gateway stores it. `Plan` holds JSON text (empty: written null; text that
// is not JSON fails the whole request before anything is sent).
struct QuerySample {
  std::string Text;
  std::string Plan;
  std::string PlanErrMsg;
  std::string BpSgID;  // left out when empty
};

struct SaveSamplesResult {
  std::vector<std::string> hashes;  // the gateway's ID per sample sent, in order
  int64_t known = 0;
  int64_t queued = 0;
  int64_t overload = 0;
  api::Reply reply;  // the response (or none) and the error (or none)
};

class Client {
 public:
  static std::shared_ptr<Client> NewClient(std::string token);

  SaveSamplesResult SaveSamples(const std::vector<QuerySample>& samples);

  void SetReadOnly(bool read_only) { read_only_ = read_only; }  // kept for symmetry; unused
  void SetCompressionLevel(int level) { compression_level_ = level; }
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }  // tests shorten it
  const std::map<std::string, std::string>& Headers() const { return headers_; }

  // The body as the gateway receives it (before gzip), or the encoding error.
  static Result<std::string> EncodeSamples(const std::vector<QuerySample>& samples);

 private:
  explicit Client(std::string token);
  api::Reply Post(const std::string& path, const std::string& json, std::string* reply_body);

  std::string token_;
  std::map<std::string, std::string> headers_;
  bool gzip_enabled_ = true;
  int compression_level_ = -1;
  bool read_only_ = false;
  std::chrono::milliseconds timeout_{60000};
};

}  // namespace bp::gateway
