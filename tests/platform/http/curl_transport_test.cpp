#include "platform/http/curl_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/peer_process.h"
#include "peers/temp_dir.h"

namespace bp::http {
namespace {

using namespace std::chrono_literals;
using J = nlohmann::json;

// The recording service over plain HTTP: "/slow" answers after 4 s, anything else at once. It
// numbers the TCP connections, so a test sees which request went over which connection.
class TransportReuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("scenario.json", J::array({{{"path", "/slow"}, {"delay_ms", 4000}}}).dump());
    peer_ = std::make_unique<testing::PeerProcess>(
        testing::PythonPeer("recording_service.py",
                            {"--record", dir_.File("requests.jsonl"), "--scenario", dir_.File("scenario.json")}),
        1);
  }
  void TearDown() override { ResetRequestCancelForTesting(); }

  Request Get(const std::string& path, std::chrono::milliseconds timeout = 60s) const {
    Request r;
    r.url = "http://127.0.0.1:" + std::to_string(peer_->port()) + path;
    r.timeout = timeout;
    return r;
  }

  // The connection number the service recorded for each request to `path`, in arrival order.
  std::vector<int> ConnectionsOf(const std::string& path) const {
    std::vector<int> out;
    std::ifstream in(dir_.File("requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      J r = J::parse(line);
      if (r["path"] == path) out.push_back(r["connection"].get<int>());
    }
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PeerProcess> peer_;
};

// A request that ended without its reply leaves that reply on its way over its connection: the
// next request must not go over the same connection, or it would read the old reply as its own
// (and its own reply would answer the one after). Ordinary requests still share one connection.
TEST_F(TransportReuseTest, AConnectionWhoseRequestEndedWithoutItsReplyIsNeverReused) {
  struct Case {
    const char* name;
    std::chrono::milliseconds header_timeout;
    std::chrono::milliseconds total_timeout;
    bool cancel;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"the client's time-out", 60s, 1500ms, false, "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"the response-header time-out", 1s, 60s, false, "net/http: timeout awaiting response headers"},
      {"the stop's cancel", 60s, 60s, true, "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportSettings s;
    s.response_header_timeout = c.header_timeout;
    Transport t(s);
    // Two quick ones first: keep-alive works, so a new connection below is the transport's choice.
    ASSERT_TRUE(t.Do(Get("/ok")).ok());
    ASSERT_TRUE(t.Do(Get("/ok")).ok());
    std::optional<Result<Response>> slow;
    std::thread waiting([&] {
      Request put = Get("/slow", c.total_timeout);  // as the digest queue's PUT "/queries"
      put.method = "PUT";
      put.body = R"([{"id":"1","digest":"d"}])";
      slow.emplace(t.Do(put));
    });
    if (c.cancel) {
      for (int i = 0; i < 1000 && ConnectionsOf("/slow").empty(); ++i) std::this_thread::sleep_for(5ms);
      CancelRequests(std::chrono::steady_clock::now() + 30s);
    }
    waiting.join();
    ResetRequestCancelForTesting();
    ASSERT_TRUE(slow.has_value());
    ASSERT_FALSE(slow->ok());
    EXPECT_NE(slow->error().message().find(c.error), std::string::npos) << slow->error().message();

    Result<Response> next = t.Do(Get("/next"));
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(next->status, 200);
    const std::vector<int> ok = ConnectionsOf("/ok");
    const std::vector<int> slow_conn = ConnectionsOf("/slow");
    const std::vector<int> next_conn = ConnectionsOf("/next");
    ASSERT_EQ(ok.size(), 2u);
    ASSERT_EQ(slow_conn.size(), 1u);
    ASSERT_EQ(next_conn.size(), 1u);
    EXPECT_EQ(ok[0], ok[1]);
    EXPECT_EQ(slow_conn[0], ok[1]) << "the slow request went over the kept connection";
    EXPECT_NE(next_conn[0], slow_conn[0]) << "the next request went over the abandoned connection";
    std::remove(dir_.File("requests.jsonl").c_str());
  }
}

// The method as the request errors name it: its first byte, then only ASCII letters lowered.
TEST(CurlTransportText, MethodTitle) {
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "Get"}, {"DELETE", "Delete"}, {"pOST", "post"}, {"", ""}, {"M\xc3\x89X", "M\xc3\x89x"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(MethodTitle(in), want) << in;
}

}  // namespace
}  // namespace bp::http
