#pragma once
// Test-only helpers for the AWS layer: the fake AWS peer process (started on loopback, killed
// and reaped on destruction, also when a test fails) and a Doer over the process transport that
// refuses anything but loopback.
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "peers/peer_process.h"
#include "peers/temp_dir.h"
#include "platform/http/curl_transport.h"
#include "platform/http/http.h"

namespace bp::aws::testing {

class FakeAws {
 public:
  explicit FakeAws(const nlohmann::json& scenario) {
    scenario_path_ = dir_.Write("scenario.json", scenario.dump());
    record_path_ = dir_.File("record.jsonl");
    std::ofstream(record_path_).close();
    proc_ = std::make_unique<bp::testing::PeerProcess>(
        bp::testing::PythonPeer("fake_aws.py", {scenario_path_, record_path_}), 1);
  }
  FakeAws(const FakeAws&) = delete;
  FakeAws& operator=(const FakeAws&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  int port() const { return proc_->port(0); }

  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_path_);
    std::string line;
    // A last line without its line end is still being written by the peer: not a record yet.
    while (std::getline(in, line) && !in.eof())
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  bp::testing::TempDir dir_;
  std::string scenario_path_, record_path_;
  std::unique_ptr<bp::testing::PeerProcess> proc_;
};

// The process transport, held to loopback: no AWS test may reach any other address.
inline http::Doer LoopbackDoer() {
  return [](const http::Request& req) -> Result<http::Response> {
    if (req.url.rfind("http://127.0.0.1:", 0) != 0) return Error::New("test doer: not a loopback URL: " + req.url);
    return http::DefaultDoer()(req);
  };
}

}  // namespace bp::aws::testing
