#pragma once
// Starts the recording service (recording_service.py) on 127.0.0.1 over HTTPS with the shared
// test server certificate: it answers from a scenario and appends every request it receives to
// requests.jsonl in the test's directory. The peer is killed and reaped with the returned object.
#include <memory>
#include <string>

#include "peers/peer_process.h"
#include "peers/temp_dir.h"
#include "peers/test_certs.h"

namespace bp::testing {

// `scenario` is the service's JSON list of rules; it is written to scenario.json in `dir`.
inline std::unique_ptr<PeerProcess> StartRecordingService(const TempDir& dir, const std::string& scenario = "[]") {
  const auto& certs = TestCerts::Get();
  dir.Write("scenario.json", scenario);
  return std::make_unique<PeerProcess>(
      PythonPeer("recording_service.py", {"--record", dir.File("requests.jsonl"), "--scenario", dir.File("scenario.json"),
                                          "--cert", certs.server_cert(), "--key", certs.server_key()}),
      1);
}

}  // namespace bp::testing
