#pragma once
// Fixture for the reporters: the recording HTTPS service on loopback (killed and reaped at the
// end, also when a test fails), the one API client pointed at it, the process clock replaced by
// a manual one, and the process log written to a file the test can read.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/ticker.h"
#include "runtime/log/log.h"
#include "service/api/client.h"
#include "peers/recording_service.h"
#include "service/http_peers.h"
#include "platform/http/curl_transport.h"
#include "service/transport/net_setup.h"

namespace bp::testing {

class ReportServiceTest : public ::testing::Test {
 protected:
  // Starts the service with the given scenario rules (a JSON list).
  void StartService(const std::string& scenario = "[]") {
    service_ = StartRecordingService(dir_, scenario);
    ASSERT_FALSE(UseRecordingService(*service_));
    client_ = api::Client::NewClient("tok");
  }

  void SetUp() override {
    log::ResetForTesting();
    log::SetLevel(log::kDebug);
    ASSERT_FALSE(log::UseLogfile(dir_.File("agent.log")));
  }
  void TearDown() override {
    log::ResetForTesting();
    http::SetDefaultTransport(nullptr);
    api::SetApiBaseURI(std::string(api::kDefaultApiBaseURI));
  }

  // Every recorded request whose path begins with `prefix`, in arrival order.
  std::vector<nlohmann::json> Requests(const std::string& prefix = "") {
    std::vector<nlohmann::json> out;
    for (auto& r : ReadJsonLines(dir_.File("requests.jsonl"))) {
      if (r["path"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }
  // The JSON body of a recorded request, as the service read it.
  static nlohmann::json Body(const nlohmann::json& rec) {
    return nlohmann::json::parse(rec.contains("body_gunzipped") ? rec["body_gunzipped"].get<std::string>()
                                                                : rec["body"].get<std::string>());
  }
  std::vector<nlohmann::json> Bodies(const std::string& prefix) {
    std::vector<nlohmann::json> out;
    for (auto& r : Requests(prefix)) out.push_back(Body(r));
    return out;
  }
  // Waits (briefly polling) until at least `n` requests under `prefix` were recorded.
  bool WaitForRequests(size_t n, const std::string& prefix = "",
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return WaitFor([&] { return Requests(prefix).size() >= n; }, limit);
  }
  static bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Waits until the holder of `ticks` is idle (waiting for its next tick with none queued),
  // then sets the clock to `t` and delivers a tick stamped `t`. Waiting first means the holder
  // has finished with the previous tick before the clock moves on.
  void Tick(Ticker& ticker, Chan<SysTime>& ticks, SysTime t) {
    Settle(ticks);
    clock_.Set(t);
    ticker.deliver(t);
  }
  static void Settle(Chan<SysTime>& ticks) {
    ASSERT_TRUE(WaitFor([&] {
      return ticks.size() == 0 && (ticks.blocked_receivers() > 0 || ticks.waiter_count() > 0);
    })) << "the tick holder did not come back for its next tick";
  }
  std::string Log() { return ReadFile(dir_.File("agent.log")); }
  // A logged text with its label and the process id, as lines read at the levels tests use.
  static std::string Line(const std::string& label, const std::string& text) {
    return "[" + label + "] pid[" + std::to_string(log::Pid()) + "] " + text;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static SysTime At(int64_t unix_seconds) { return SysTime(std::chrono::seconds(unix_seconds)); }

  TempDir dir_;
  ManualClock clock_{At(1700000000)};
  ScopedClock scoped_clock_{&clock_};
  std::unique_ptr<PeerProcess> service_;
  std::shared_ptr<api::Client> client_;
};

}  // namespace bp::testing
