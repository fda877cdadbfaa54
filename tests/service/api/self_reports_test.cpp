// The agent's reports about itself through the real client against the recording service:
// profile uploads, refused or accepted, and the traffic totals the self-metrics read.
#include "service/api/self_reports.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "peers/recording_service.h"
#include "runtime/log/log_capture.h"
#include "service/http_peers.h"

namespace bp::api {
namespace {

using namespace std::chrono_literals;
using testing::ReadJsonLines;

std::vector<std::string> LinesWith(const std::string& log, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string Base64Decode(const std::string& in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    size_t v = kAlphabet.find(c);
    if (v == std::string::npos) return "<not base64>";
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

class SelfReportsTest : public ::testing::Test {
 protected:
  void Start(const std::string& scenario) {
    service_ = testing::StartRecordingService(dir_, scenario);
    ASSERT_FALSE(testing::UseRecordingService(*service_));
    client_ = Client::NewClient("tok");
  }
  void TearDown() override {
    http::SetDefaultTransport(nullptr);
    SetApiBaseURI(std::string(kDefaultApiBaseURI));
  }
  std::vector<nlohmann::json> Requests() { return ReadJsonLines(dir_.File("requests.jsonl")); }

  testing::TempDir dir_;
  std::unique_ptr<testing::PeerProcess> service_;
  std::shared_ptr<Client> client_;
};

// Each refused upload is one warning in its interval; profiling goes on and later uploads that
// the service accepts are logged as sent.
TEST_F(SelfReportsTest, RefusedUploadWarnsOncePerIntervalAndProfilingGoesOn) {
  const std::string path = "/v2/hosts/42/agents/bp-docdb-metrics/profiles/cpu";
  Start(R"([{"path": ")" + path + R"(", "status": 503, "times": 3}])");

  ManualClock clock;
  ScopedClock use(&clock);
  testing::StderrCapture err;
  Done stop;
  std::vector<size_t> warnings_before_wait;  // warnings logged when each interval began
  profiling::Options o;
  o.stop = &stop;
  o.sleep = [&](Duration d) {
    warnings_before_wait.push_back(LinesWith(err.Text(), "error sending cpu profile:").size());
    clock.Advance(d);
    if (warnings_before_wait.size() == 5) stop.close();
  };
  Error e = profiling::Profile("cpu/1m", ProfileUploader(client_, 42, "bp-docdb-metrics"), o);
  EXPECT_FALSE(e) << e.message();

  // Intervals 1 to 4 were uploaded; the fifth was cut by the stop.
  EXPECT_EQ(warnings_before_wait, (std::vector<size_t>{0, 1, 2, 3, 3}));
  std::string log = err.Text();
  auto warnings = LinesWith(log, "error sending cpu profile:");
  ASSERT_EQ(warnings.size(), 3u) << log;
  for (const auto& w : warnings) {
    EXPECT_NE(w.find("[WARN] "), std::string::npos) << w;
    EXPECT_NE(w.find("error sending cpu profile: HTTP Status Code: 503 Service Unavailable [sending "),
              std::string::npos)
        << w;
  }
  EXPECT_EQ(LinesWith(log, "] sent cpu profile").size(), 1u) << log;

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], path);
    // The body is the profile as one JSON string of base64: gperftools' header words 0, 3, 0.
    auto body = nlohmann::json::parse(r["body_gunzipped"].get<std::string>());
    ASSERT_TRUE(body.is_string());
    std::string bytes = Base64Decode(body.get<std::string>());
    ASSERT_GE(bytes.size(), 3 * sizeof(uintptr_t));
    const auto* words = reinterpret_cast<const uintptr_t*>(bytes.data());
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 3u);
    EXPECT_EQ(words[2], 0u);
  }
}

// The traffic source reads the client's own counters: requests and bytes per endpoint family.
TEST_F(SelfReportsTest, TrafficSourceReadsTheClientsTotals) {
  Start("[]");
  selfmetrics::TrafficSource source = ApiTrafficSource();
  selfmetrics::ApiTraffic before = source();
  ASSERT_FALSE(client_->Agents.SendLog(1, "a", 1, std::string(100, 'x')).err);
  ASSERT_FALSE(client_->Agents.SendLog(1, "a", 2, std::string(100, 'y')).err);
  selfmetrics::ApiTraffic after = source();
  EXPECT_EQ(after.requests, before.requests + 2);
  uint64_t hosts = after.by_key["hosts"] - before.by_key["hosts"];
  EXPECT_GT(hosts, 0u);
  EXPECT_EQ(after.bytes - before.bytes, hosts) << "only the hosts family grew";
}

}  // namespace
}  // namespace bp::api
