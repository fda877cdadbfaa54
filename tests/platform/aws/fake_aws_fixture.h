#pragma once
// Test-only helpers for the AWS layer: a temporary directory, the fake AWS peer process
// (started on loopback, killed and reaped on destruction, also when a test fails) and a
// Doer over the process transport that refuses anything but loopback.
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "peers/peer_process.h"
#include "platform/curl_transport.h"
#include "platform/http.h"

namespace bp::aws::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bp-aws-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

class FakeAws {
 public:
  explicit FakeAws(const nlohmann::json& scenario) {
    scenario_path_ = dir_.Write("scenario.json", scenario.dump());
    record_path_ = (dir_.path() / "record.jsonl").string();
    std::ofstream(record_path_).close();
    proc_ = std::make_unique<bp::testing::PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(BP_PEERS_DIR) + "/fake_aws.py", scenario_path_,
                                 record_path_},
        1);
  }
  FakeAws(const FakeAws&) = delete;
  FakeAws& operator=(const FakeAws&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  int port() const { return proc_->port(0); }

  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_path_);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  TempDir dir_;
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
