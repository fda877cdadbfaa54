#pragma once
// The pieces the tests of the running agent share: a test directory, the recording service
// (plain HTTP on loopback) recording into requests.jsonl there, the command line and
// environment of an agent for host 42 whose every outside address is on loopback and whose
// every file is in the test's directory, and readers of what the service recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_process.h"
#include "peers/fake_docdb.h"
#include "peers/peer_process.h"
#include "peers/temp_dir.h"

namespace bp::e2e {

constexpr const char* kConfigPath = "/api/v2/hosts/42/agents/bp-docdb-metrics/config";

// The requests recorded in `path` so far. A line still being written (no line end yet) is left
// for the next read: a large body reaches the file in more than one write.
inline std::vector<nlohmann::json> Requests(const std::string& path) {
  std::vector<nlohmann::json> out;
  const std::string all = ReadWhole(path);
  size_t start = 0;
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (nl > start) out.push_back(nlohmann::json::parse(all.substr(start, nl - start)));
  }
  return out;
}

// The body of a recorded request as the agent meant it: unpacked when it was sent gzipped.
inline nlohmann::json BodyOf(const nlohmann::json& request) {
  const std::string text = request.value("body_gunzipped", request.value("body", std::string()));
  return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
}

// The service's answer to the agent's configuration read: an empty configuration.
inline nlohmann::json EmptyConfigRule() { return {{"path", kConfigPath}, {"method", "GET"}, {"body", "{}"}}; }

class AgentFixture : public ::testing::Test {
 protected:
  // Starts the recording service answering from `rules` (its JSON list of rules).
  void StartRecordingService(const nlohmann::json& rules) {
    std::ofstream(dir_.File("scenario.json")) << rules.dump();
    service_ = std::make_unique<testing::PeerProcess>(
        testing::PythonPeer("recording_service.py",
                            {"--record", dir_.File("requests.jsonl"), "--scenario", dir_.File("scenario.json")}),
        1);
  }

  std::string ServiceUri(const std::string& user_info = "") const {
    return "http://" + user_info + "127.0.0.1:" + std::to_string(service_->port()) + "/api";
  }

  // Arguments of an agent for host 42 whose every outside address is on loopback (the
  // aggregator at `aggr_uri`, by default a port nobody listens on) and whose every file is in
  // the test's directory; `extra` follows them.
  std::vector<std::string> Args(std::vector<std::string> extra = {},
                                const std::string& aggr_uri = "127.0.0.1:9") const {
    std::vector<std::string> a{"-config-file=",
                               "-host-id=42",
                               "-api-token=tok-secret-1",
                               "-api-uri=" + ServiceUri(),
                               "-log-type=stderr",
                               "-lock-dir=" + dir_.File("lock"),
                               "-log-dir=" + dir_.File("log"),
                               "-run-dir=" + dir_.File("run"),
                               "-aggr-uri=" + aggr_uri};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e{"PATH=/usr/bin:/bin", "HOME=" + dir_.File(""), "TZ=UTC0"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  // Waits until a recorded request satisfies `match` (false at the limit or once the agent
  // ended without it).
  template <typename Match>
  bool WaitForRequest(AgentProcess& agent, Match match, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      bool ended = agent.Exited();
      for (const auto& r : Requests(dir_.File("requests.jsonl"))) {
        if (match(r)) return true;
      }
      if (ended) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // A fake DocumentDB with the monitoring user, and the credentials file the agent reads it by.
  // `extra` holds further scenario keys.
  std::unique_ptr<testing::FakeDocDb> StartDatabase(const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json scenario{{"users", {{"mon", testing::MonitorUser("pw-1")}}}};
    scenario.update(extra);
    auto db = std::make_unique<testing::FakeDocDb>(scenario);
    std::ofstream(dir_.File("creds.json"))
        << nlohmann::json{{"127.0.0.1:" + db->port_text(), {{"user", "mon"}, {"pass", "pw-1"}}}}.dump();
    return db;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PeerProcess> service_;
};

}  // namespace bp::e2e
