#pragma once
// Helpers for tests of the HTTP stack against the Python peers in tests/peers/: reading what a
// peer recorded, and pointing the process transport and the API client's base address at the
// recording service. Single-threaded test use.
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/error.h"
#include "peers/peer_process.h"
#include "peers/test_certs.h"
#include "service/api/client.h"
#include "service/transport/net_setup.h"

namespace bp::testing {

inline std::vector<nlohmann::json> ReadJsonLines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// Sets the process transport up (no proxy, certificates checked) trusting the test CA through
// SSL_CERT_FILE, and points the API base address at `service` by the name localhost. The rest of
// `hooks` is passed on as given. The caller puts both back when it is done.
inline Error UseRecordingService(const PeerProcess& service, transport::NetSetupHooks hooks = {}) {
  std::string ca = TestCerts::Get().ca();
  hooks.getenv = [ca](const char* name) { return std::string(name) == "SSL_CERT_FILE" ? ca : std::string(); };
  if (Error e = transport::NetSetup("", false, false, hooks)) return e;
  api::SetApiBaseURI("https://localhost:" + std::to_string(service.port()));
  return {};
}

}  // namespace bp::testing
