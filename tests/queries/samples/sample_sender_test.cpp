#include "queries/samples/sample_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/eventually.h"
#include "platform/http/curl_transport.h"

#include "service/report_service.h"

namespace bp::samples {
namespace {

// One recording service plays both peers: the monitoring service under /v2 and the security
// gateway under /v1.
class SampleSenderTest : public testing::ReportServiceTest {
 protected:
  void Start(const std::string& rules = "[]", bool with_gateway = false) {
    StartService(rules);
    if (with_gateway) {
      gateway::SetSgBaseURI("https://localhost:" + std::to_string(service_->port()));
      opts_.gateway = gateway::Client::NewClient("");
    }
    opts_.add_samples = [c = client_](const std::vector<api::QuerySample>& s) { return c->Queries.AddSamples(s); };
    state_ = table_.StartWithTimeout("sendQuerySamplesToAPI");
    opts_.ticks_ended = [this] { released_ = true; };
    task_ = std::thread([this] { SendQuerySamplesToAPI(queue_, ticks_, *state_, opts_); });
  }
  void TearDown() override {
    ticks_.close();
    queue_.close();
    if (task_.joinable()) task_.join();
    gateway::SetSgBaseURI(std::string(gateway::kDefaultSgBaseURI));
    ReportServiceTest::TearDown();
  }
  // Delivers one tick and waits until the pass it starts is over.
  void TickAndSettle() {
    Settle(ticks_);
    ASSERT_TRUE(ticks_.send(Now()));
    Settle(ticks_);
  }
  void Queue(link::QueuedSample s) { ASSERT_EQ(queue_.try_send(std::move(s)), SendStatus::kOk); }
  static link::QueuedSample S(uint64_t id, std::optional<std::string> text) {
    auto s = std::make_unique<api::QuerySample>();
    s->Query = id;
    s->Database = "shop";
    s->Host = 7;
    s->Ts = 1700000000;
    s->Latency = 0.5;
    s->Text = std::move(text);
    s->Internal["bson"] = "secret bytes";
    return s;
  }
  std::vector<nlohmann::json> ServiceBatches() { return Bodies("/v2/queries/samples"); }
  std::vector<nlohmann::json> GatewayBatches() { return Bodies("/v1/queries/samples"); }
  static std::string B64(const std::string& s) { return text::Base64Encode(s); }

  checkin::Table table_;
  std::shared_ptr<checkin::State> state_;
  SenderOptions opts_;
  link::SampleQueue queue_{256};
  Chan<SysTime> ticks_{1};
  std::thread task_;
  std::atomic<bool> released_{false};  // the ticks' end was reported
};

TEST_F(SampleSenderTest, OneBatchPerTickAsTheServiceReadsIt) {
  Start();
  TickAndSettle();  // nothing queued: no request, status unchanged
  EXPECT_TRUE(ServiceBatches().empty());
  EXPECT_EQ(state_->Get(), "Started");

  auto a = S(0x900150983cd24fb0ull, "db.orders.find({})");
  a->Plan = std::string(R"({"Explain":{"stage":"COLLSCAN"}})");
  auto b = S(2, std::nullopt);
  b->ExplainError = api::ExplainError{0, "", ""};  // an empty message stays with the sample
  b->FailedRules = std::vector<api::RuleResult>{{"r1", ""}};
  Queue(std::move(a));
  Queue(std::move(b));
  TickAndSettle();
  auto batches = ServiceBatches();
  ASSERT_EQ(batches.size(), 1u);
  const auto& j = batches[0];
  ASSERT_EQ(j.size(), 2u);
  // The ID travels as a decimal string; as a JSON number of this size it would lose digits in
  // readers that use doubles.
  EXPECT_EQ(j[0]["query"], std::to_string(0x900150983cd24fb0ull));
  EXPECT_EQ(j[0]["text"], B64("db.orders.find({})"));
  EXPECT_EQ(j[0]["plan"], R"({"Explain":{"stage":"COLLSCAN"}})");  // a JSON string holding the plan
  // FailedRules is sent as null when unset, while the fields listed below are left out entirely.
  EXPECT_TRUE(j[0]["FailedRules"].is_null());
  for (const char* omitted : {"sampleerror", "samplewarnings", "explainError", "connectionId", "textEmptyReason",
                              "Internal", "internal"}) {
    EXPECT_FALSE(j[0].contains(omitted)) << omitted;
  }
  EXPECT_TRUE(j[1]["text"].is_null());
  EXPECT_FALSE(j[1].contains("plan"));
  EXPECT_EQ(j[1]["explainError"], (nlohmann::json{{"code", 0}, {"codeStr", ""}, {"message", ""}}));
  // The rule's second field is empty and therefore omitted, which leaves only the id.
  EXPECT_EQ(j[1]["FailedRules"], nlohmann::json::parse(R"([{"id":"r1"}])"));
  EXPECT_EQ(state_->Get(), "OK");
}

// A pass whose samples take more than the body limit goes in several requests, in queue order,
// none over the limit; a sample larger than the limit alone still goes, alone.
TEST_F(SampleSenderTest, ABigPassIsSplitByBodySize) {
  opts_.max_body = 100000;
  Start();
  for (uint64_t id = 1; id <= 7; ++id) Queue(S(id, std::string(id == 5 ? 150000 : 30000, 'q')));
  TickAndSettle();
  std::vector<size_t> sizes;
  std::vector<uint64_t> order;
  for (const auto& batch : ServiceBatches()) {
    sizes.push_back(batch.size());
    for (const auto& s : batch) order.push_back(std::stoull(s["query"].get<std::string>()));
    if (batch.size() > 1) {
      EXPECT_LE(batch.dump().size(), 100000u);
    }
  }
  // Base64 makes each 30,000-byte text 40,000 bytes: two a request.
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1, 2}));
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(state_->Get(), "OK");
}

// With a gateway, each request's samples are stored in the gateway on their own first, so the
// gateway's requests are bounded by the same parts.
TEST_F(SampleSenderTest, EachRequestsSamplesGoToTheGatewayOnTheirOwn) {
  opts_.max_body = 100000;
  Start(R"([{"path": "/v1/queries/samples", "body": "{\"hashes\":[\"a\",\"b\"]}"}])", true);
  for (uint64_t id = 1; id <= 4; ++id) Queue(S(id, std::string(30000, 'q')));
  TickAndSettle();
  auto gw = GatewayBatches();
  ASSERT_EQ(gw.size(), 2u);
  EXPECT_EQ(gw[0].size(), 2u);
  EXPECT_EQ(gw[1].size(), 2u);
  auto svc = ServiceBatches();
  ASSERT_EQ(svc.size(), 2u);
  EXPECT_EQ(svc[1][0]["text"], B64("BPSG:a"));
  EXPECT_EQ(svc[1][1]["text"], B64("BPSG:b"));
}

TEST_F(SampleSenderTest, GatewayKeepsTextsPlansAndErrors) {
  // The two hashes answer the two entries that reach the gateway, in order: the text of sample 2
  // and the plan of sample 3. Sample 1 has nothing to store and sample 4 only an error with an
  // empty message.
  Start(R"([{"path": "/v1/queries/samples", "body": "{\"hashes\":[\"h-text\",\"h-plan\"]}"}])", true);
  auto plan_only = S(3, std::nullopt);
  plan_only->Plan = std::string(R"({"x":1})");
  auto err_only = S(4, std::nullopt);
  err_only->ExplainError = api::ExplainError{2, "BadValue", ""};
  Queue(S(1, std::nullopt));
  Queue(S(2, "db.c.find({ssn: '123'})"));
  Queue(std::move(plan_only));
  Queue(std::move(err_only));
  TickAndSettle();
  auto gw = GatewayBatches();
  ASSERT_EQ(gw.size(), 1u);
  EXPECT_EQ(gw[0], nlohmann::json::parse(R"js([{"text":"db.c.find({ssn: '123'})","plan":null,"planErrMsg":""},
                                             {"text":"","plan":{"x":1},"planErrMsg":""}])js"));
  auto svc = ServiceBatches();
  ASSERT_EQ(svc.size(), 1u);
  EXPECT_TRUE(svc[0][0]["text"].is_null());
  EXPECT_EQ(svc[0][1]["text"], B64("BPSG:h-text"));
  EXPECT_EQ(svc[0][2]["text"], B64("BPSG:h-plan"));  // a sample with only a plan gets the ID too
  EXPECT_FALSE(svc[0][2].contains("plan"));
  EXPECT_EQ(svc[0][3]["explainError"]["codeStr"], "BadValue");  // empty message: not offloaded
  EXPECT_EQ(svc[0].dump().find("ssn"), std::string::npos);
}

TEST_F(SampleSenderTest, FailedGatewayStoreSendsTheBatchStripped) {
  // The first rule answers once with two hashes for three samples, then the second takes over with
  // a 503. Either way the whole batch is stripped: the two hashes that did arrive are not used,
  // since no text carries an ID.
  Start(R"([{"path": "/v1/queries/samples", "body": "{\"hashes\":[\"a\",\"b\"]}", "times": 1},
            {"path": "/v1/queries/samples", "status": 503}])",
        true);
  for (int round = 0; round < 2; ++round) {
    for (uint64_t id = 1; id <= 3; ++id) {
      auto s = S(id, "text " + std::to_string(id));
      s->Plan = std::string(R"({"p":1})");
      s->ExplainError = api::ExplainError{13, "Unauthorized", "denied"};
      Queue(std::move(s));
    }
    TickAndSettle();
  }
  auto svc = ServiceBatches();
  ASSERT_EQ(svc.size(), 2u);
  for (const auto& batch : svc) {
    ASSERT_EQ(batch.size(), 3u);
    for (const auto& s : batch) {
      EXPECT_TRUE(s["text"].is_null()) << s.dump();
      EXPECT_FALSE(s.contains("plan"));
      EXPECT_FALSE(s.contains("explainError"));
    }
  }
  std::string log = Log();
  EXPECT_NE(log.find(Line("WARN", "SG SaveSamples failed [3/2]: <nil>")), std::string::npos) << log;
  EXPECT_NE(log.find(Line("WARN", "SG SaveSamples failed [3/0]: HTTP Status Code: 503 Service Unavailable")),
            std::string::npos)
      << log;
}

TEST_F(SampleSenderTest, UploadFailureDropsTheBatch) {
  // Only the first upload fails, so a retry on the second tick would succeed and show up as a
  // second batch.
  Start(R"([{"path": "/v2/queries/samples", "status": 500, "times": 1}])");
  Queue(S(1, "a"));
  Queue(S(2, "b"));
  TickAndSettle();
  EXPECT_EQ(state_->Get(), "Error");
  EXPECT_NE(Log().find(Line("WARN", "error sending 2 samples to API: HTTP Status Code: 500 Internal Server Error")),
            std::string::npos)
      << Log();
  TickAndSettle();
  EXPECT_EQ(ServiceBatches().size(), 1u);  // not retried
}

TEST_F(SampleSenderTest, SummaryEverySixtyPassesAndAtTheStop) {
  Start();
  const std::string summary = "query samples (";
  auto count = [&] {
    size_t n = 0;
    for (size_t p = Log().find(summary); p != std::string::npos; p = Log().find(summary, p + 1)) ++n;
    return n;
  };
  Queue(S(1, "a"));
  TickAndSettle();
  for (int i = 0; i < 58; ++i) TickAndSettle();  // passes without uploads count too
  EXPECT_EQ(count(), 0u);
  TickAndSettle();  // the 60th
  EXPECT_EQ(count(), 1u);
  EXPECT_NE(Log().find(Line("INFO", "sent 1 query samples (1 bundles) to API")), std::string::npos);
  TickAndSettle();
  EXPECT_EQ(count(), 1u);  // nothing sent since: no line

  // The stop: the ticks end with samples queued, and more come until the queue is closed (the
  // stop closes it once its writers have ended). The last pass sends them all and says so.
  Queue(S(2, "b"));
  Queue(S(3, "c"));
  ticks_.close();
  ASSERT_NO_FATAL_FAILURE(testing::Eventually([&] { return released_.load(); }));
  Queue(S(4, "d"));
  queue_.close();
  task_.join();
  ASSERT_EQ(ServiceBatches().size(), 2u);
  EXPECT_EQ(ServiceBatches()[1].size(), 3u);
  EXPECT_NE(Log().find(Line("INFO", "sent 3 query samples (1 bundles) to API")), std::string::npos);
}

// Once the ticks have ended, samples keep coming until the queue closes: the sender keeps
// taking them as they come, so a writer that waits for room goes on, and sends them in batches
// of at most a queue's worth.
TEST_F(SampleSenderTest, AfterTheTicksEveryWriterGetsRoomAndEverySampleGoes) {
  Start();
  ticks_.close();
  ASSERT_NO_FATAL_FAILURE(testing::Eventually([&] { return released_.load(); }));
  constexpr uint64_t kSamples = 600;
  std::thread writer([this] {
    for (uint64_t i = 1; i <= kSamples; ++i) queue_.send_for(S(i, "t"), std::chrono::seconds(10));
    queue_.close();
  });
  writer.join();
  task_.join();
  size_t sent = 0;
  for (const auto& batch : ServiceBatches()) {
    EXPECT_LE(batch.size(), queue_.capacity());
    sent += batch.size();
  }
  EXPECT_EQ(sent, kSamples);
}

// The stop cancels requests as it begins; the last pass's requests still reach the service.
TEST_F(SampleSenderTest, TheLastPassIsSentAfterTheStopCancelledRequests) {
  struct Reset {
    ~Reset() { http::ResetRequestCancelForTesting(); }
  } reset;
  Start(R"([{"path": "/v1/queries/samples", "body": "{\"hashes\":[\"h1\"]}"}])", true);
  http::CancelRequests(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  Queue(S(1, "a"));
  ticks_.close();
  queue_.close();
  task_.join();
  ASSERT_EQ(GatewayBatches().size(), 1u);
  ASSERT_EQ(ServiceBatches().size(), 1u);
  EXPECT_EQ(Log().find("error sending"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("SG SaveSamples failed"), std::string::npos) << Log();
}

TEST_F(SampleSenderTest, ClosedQueueEndsAfterSendingWhatWasLeft) {
  Start();
  Queue(S(1, "a"));
  queue_.close();
  ASSERT_TRUE(ticks_.send(Now()));
  // The ticks are still open, so join returns only if the closed queue alone ends the sender.
  task_.join();
  EXPECT_EQ(ServiceBatches().size(), 1u);
  EXPECT_NE(Log().find(Line("INFO", "Samples channel closed, exiting SendQuerySamplesToAPI")), std::string::npos);
}

}  // namespace
}  // namespace bp::samples
