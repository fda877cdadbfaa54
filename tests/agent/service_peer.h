#pragma once
// The recording HTTPS service (tests/peers/recording_service.py) for agent tests: started with a
// scenario on 127.0.0.1 with the test server certificate, the process transport set up to trust
// the test CA, the API base address pointed at it, and a client made for it. Everything is put
// back and the peer killed and reaped when the object goes, also when a test fails.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "peers/peer_process.h"
#include "peers/recording_service.h"
#include "peers/temp_dir.h"
#include "service/api/client.h"
#include "service/http_peers.h"

namespace bp::testing {

class RecordingService {
 public:
  explicit RecordingService(const nlohmann::json& scenario = nlohmann::json::array()) {
    proc_ = StartRecordingService(dir_, scenario.dump());
    if (Error e = UseRecordingService(*proc_)) throw std::runtime_error(e.message());
    client_ = api::Client::NewClient("tok");
  }
  ~RecordingService() {
    http::SetDefaultTransport(nullptr);
    api::SetApiBaseURI(std::string(api::kDefaultApiBaseURI));
  }
  RecordingService(const RecordingService&) = delete;
  RecordingService& operator=(const RecordingService&) = delete;

  const std::shared_ptr<api::Client>& client() const { return client_; }

  // Every request received so far, each {"method", "path", "query", "headers", "body", ...};
  // "body" is the gunzipped body when the request was gzipped.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out = ReadJsonLines(dir_.File("requests.jsonl"));
    for (auto& rec : out)
      if (rec.contains("body_gunzipped")) rec["body"] = rec["body_gunzipped"];
    return out;
  }
  // The requests of one method whose path begins with `path`.
  std::vector<nlohmann::json> RequestsTo(const std::string& method, const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (auto& r : Requests())
      if (r["method"] == method && r["path"].get<std::string>().rfind(path, 0) == 0) out.push_back(r);
    return out;
  }

 private:
  TempDir dir_;
  std::unique_ptr<PeerProcess> proc_;
  std::shared_ptr<api::Client> client_;
};

}  // namespace bp::testing
