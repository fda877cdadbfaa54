#pragma once
// The fake DocumentDB peer (tests/peers/fake_docdb.py) as a test fixture: starts it with a
// scenario, gives its port, scripts it through its control port, and kills it on destruction.
// One object per test; not shared between threads.
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "peers/control_link.h"
#include "peers/peer_process.h"
#include "peers/temp_dir.h"

namespace bp::testing {

struct FakeDocDbTls {
  std::string cert;  // server certificate file
  std::string key;   // server key file
  std::string ca;    // when set, client certificates from this CA are required
};

class FakeDocDb {
 public:
  explicit FakeDocDb(const nlohmann::json& scenario = nlohmann::json::object(), const FakeDocDbTls& tls = {}) {
    std::string path = dir_.path() + "/scenario.json";
    std::ofstream(path) << scenario.dump();
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(BP_PEERS_DIR) + "/fake_docdb.py",
                                     "--scenario", path};
    if (!tls.cert.empty()) {
      argv.insert(argv.end(), {"--tls-cert", tls.cert, "--tls-key", tls.key});
      if (!tls.ca.empty()) argv.insert(argv.end(), {"--tls-ca", tls.ca});
    }
    proc_ = std::make_unique<PeerProcess>(argv, 2);
  }
  FakeDocDb(const FakeDocDb&) = delete;
  FakeDocDb& operator=(const FakeDocDb&) = delete;

  int port() const { return proc_->port(0); }
  std::string port_text() const { return std::to_string(port()); }

  // Sends one control message and returns the answer; throws when the peer refuses it.
  nlohmann::json Control(const nlohmann::json& msg) {
    return ctl_.Call(proc_->port(1), msg);
  }

  void Update(const nlohmann::json& scenario) { Control({{"op", "update"}, {"scenario", scenario}}); }
  void Reply(const std::string& name, const nlohmann::json& value) {
    Control({{"op", "reply"}, {"name", name}, {"value", value}});
  }
  void NeverAnswer(bool on) { Update({{"never_answer", on}}); }
  // Every command received so far, each {"conn", "op", "db", "name", "user", "doc"}.
  nlohmann::json Commands() { return Control({{"op", "commands"}})["commands"]; }
  // The received commands of one name (case-sensitive), in order.
  std::vector<nlohmann::json> CommandsNamed(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (auto& c : Commands())
      if (c["name"] == name) out.push_back(c);
    return out;
  }
  int Connections() { return Control({{"op", "connections"}})["connections"].get<int>(); }
  nlohmann::json Scenario() { return Control({{"op", "scenario"}})["scenario"]; }

 private:
  TempDir dir_;
  std::unique_ptr<PeerProcess> proc_;
  ControlLink ctl_;
};

// A user entry of a scenario with the two monitoring roles.
inline nlohmann::json MonitorUser(const std::string& pwd,
                                  std::vector<std::string> mechanisms = {"SCRAM-SHA-1", "SCRAM-SHA-256"},
                                  std::vector<std::string> roles = {"clusterMonitor", "readAnyDatabase"}) {
  nlohmann::json r = nlohmann::json::array();
  for (auto& role : roles) r.push_back({{"role", role}, {"db", "admin"}});
  return {{"pwd", pwd}, {"mechanisms", mechanisms}, {"roles", r}};
}

}  // namespace bp::testing
