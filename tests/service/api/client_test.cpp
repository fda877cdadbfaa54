#include "service/api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>

#include "core/eventually.h"
#include "core/scope_exit.h"
#include "peers/recording_service.h"
#include "platform/http/curl_transport.h"
#include "service/http_peers.h"
#include "service/transport/net_setup.h"

namespace bp::api {
namespace {

using ::testing::HasSubstr;
using testing::PeerProcess;
using testing::ReadJsonLines;
using testing::TempDir;

struct Warning {
  std::string format;
  std::vector<std::string> args;
};

class RecordingLogger : public Logger {
 public:
  void Warnf(std::string_view format, const std::vector<text::Operand>& args) override {
    Warning w{std::string(format), {}};
    for (const auto& a : args) w.args.push_back(a.text);
    warnings.push_back(std::move(w));
  }
  std::vector<Warning> warnings;
};

// The recording service over HTTPS with a test CA, and a client pointed at it.
class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = testing::StartRecordingService(dir_, R"([
      {"path": "/v2/fail", "status": 500, "body": "{\"error\":\"boom\"}", "headers": {"Content-Type": "application/json"}},
      {"path": "/v2/events", "body": "ok"},
      {"path": "/v2/long", "body": "abc\ndefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz0"},
      {"path": "/v2/map", "body": "{\"a\":\"1\",\"b\":\"2\"}", "headers": {"X-Bp-Meta-Page": "3", "x-bp-meta-next": "n"}},
      {"path": "/v2/zipped", "body": "{\"a\":\"z\"}", "gzip": true},
      {"path": "/v2/empty", "chunked": true},
      {"path": "/v2/moved", "status": 302, "headers": {"Location": "/v2/elsewhere"}},
      {"path": "/v2/slow", "delay_ms": 10000},
      {"path": "/v2/blank", "body": " \t\r\n "},
      {"path": "/v2/vtab", "body": "\u000b"}
    ])");
    transport::NetSetupHooks hooks;
    hooks.warn = [this](const std::string& s) { transport_warnings_.push_back(s); };
    ASSERT_FALSE(testing::UseRecordingService(*service_, hooks));
    client_ = Client::NewClient("tok-123");
  }
  void TearDown() override {
    http::SetDefaultTransport(nullptr);
    SetApiBaseURI(std::string(kDefaultApiBaseURI));
  }

  std::vector<nlohmann::json> Requests() { return ReadJsonLines(dir_.File("requests.jsonl")); }
  static std::string HeaderOf(const nlohmann::json& rec, const std::string& name) {
    for (const auto& h : rec["headers"]) {
      if (h[0] == name) return h[1];
    }
    return "<absent>";
  }
  static Into MapInto(std::map<std::string, std::string>* out) {
    return Into::Json([out](std::string_view body) -> Error {
      try {
        auto j = nlohmann::json::parse(body);
        for (auto& [k, v] : j.items()) (*out)[k] = v.get<std::string>();
      } catch (const std::exception& e) {
        return Error::New(e.what());
      }
      return {};
    });
  }

  TempDir dir_;
  std::unique_ptr<PeerProcess> service_;
  std::shared_ptr<Client> client_;
  std::vector<std::string> transport_warnings_;
};

// Header names and form values as Go writes them: only ASCII letters change case or stay
// unescaped, every other byte as it is or percent-escaped.
TEST(ApiClientText, CanonicalHeaderKeysAndFormEncoding) {
  const std::pair<const char*, const char*> keys[] = {
      {"content-type", "Content-Type"}, {"X-BP-META-PAGE", "X-Bp-Meta-Page"}, {"a--b", "A--B"},
      {"x_y-1z", "X_y-1z"},             {"caf\xc3\xa9-ok", "caf\xc3\xa9-ok"}, {"bad name", "bad name"},
      {"", ""},
  };
  for (const auto& [in, want] : keys) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
  EXPECT_EQ(EncodeForm({{"b", "x y"}, {"a", "A-z_0.9~"}, {"c", "\xc3\xa9/&="}}), "a=A-z_0.9~&b=x+y&c=%C3%A9%2F%26%3D");
}

TEST_F(ApiClientTest, SendsDefaultHeadersAndGzippedJson) {
  Params params{{"b", "2"}, {"a", "x y"}};
  auto r = client_->MakeRequest("POST", "/p", &params, Body::Json(std::string(R"({"k":"<v>"})")), {});
  ASSERT_FALSE(r.err) << r.err.message();
  r = client_->MakeRequest("GET", "/q", nullptr, {}, {});
  ASSERT_FALSE(r.err) << r.err.message();
  Params none;
  r = client_->MakeRequest("GET", "/q", &none, {}, {});
  ASSERT_FALSE(r.err);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/v2/p");
  EXPECT_EQ(reqs[0]["query"], "a=x+y&b=2");
  EXPECT_EQ(reqs[0]["body_gunzipped"], R"({"k":"<v>"})");
  EXPECT_EQ(HeaderOf(reqs[0], "Content-Encoding"), "gzip");
  EXPECT_EQ(HeaderOf(reqs[0], "Content-Type"), "application/json");
  EXPECT_EQ(HeaderOf(reqs[0], "Authorization"), "Bearer tok-123");
  EXPECT_EQ(HeaderOf(reqs[0], "Accept"), "application/json");
  EXPECT_EQ(HeaderOf(reqs[0], "Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(HeaderOf(reqs[0], "Pragma"), "no-cache");
  EXPECT_EQ(HeaderOf(reqs[0], "User-Agent"), "brindlepath-go-api-client/v0.2.4");
  EXPECT_EQ(HeaderOf(reqs[0], "Expect"), "<absent>");
  // A GET without a body still says what it would send.
  EXPECT_EQ(HeaderOf(reqs[1], "Content-Type"), "application/json");
  EXPECT_EQ(HeaderOf(reqs[1], "Content-Encoding"), "<absent>");
  EXPECT_EQ(reqs[1]["body"], "");
  EXPECT_EQ(reqs[2]["query"], "");
  EXPECT_EQ(reqs[0]["connection"], reqs[2]["connection"]);  // kept alive
}

TEST_F(ApiClientTest, DryRunMutesWritesOnly) {
  client_->SetReadOnly(true);
  for (const char* m : {"PUT", "POST", "DELETE"}) {
    auto r = client_->MakeRequest(m, "/w", nullptr, Body::Json(std::string("{}")), {});
    ASSERT_FALSE(r.err);
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->StatusCode(), 200);
    EXPECT_EQ(r.response->Status(), "200 OK");
  }
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(client_->GetStats().requests, 0u);
  ASSERT_FALSE(client_->MakeRequest("GET", "/r", nullptr, {}, {}).err);
  ASSERT_FALSE(client_->MakeRequest("HEAD", "/r", nullptr, {}, {}).err);
  EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(ApiClientTest, StatusErrorCarriesTheGzippedSizeAndKeepsTheResponse) {
  auto log = std::make_shared<RecordingLogger>();
  client_->SetLogger(log);
  std::string body = R"({"some":"payload","n":[1,2,3]})";
  auto gz = Gzip(body, -1);
  std::map<std::string, std::string> out;
  auto r = client_->MakeRequest("POST", "/fail", nullptr, Body::Json(body), {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "HTTP Status Code: 500 Internal Server Error [sending " + std::to_string(gz->size()) + " bytes]");
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->StatusCode(), 500);
  EXPECT_TRUE(log->warnings.empty());
  EXPECT_EQ(Requests()[0]["body_gunzipped"], body);
}

TEST_F(ApiClientTest, UnexpectedPayloadIsLoggedOnlyWithALogger) {
  auto r = client_->MakeRequest("POST", "/events", nullptr, Body::Json(std::string("{}")), {});
  ASSERT_FALSE(r.err);
  auto log = std::make_shared<RecordingLogger>();
  client_->SetLogger(log);
  ASSERT_FALSE(client_->MakeRequest("POST", "/events", nullptr, Body::Json(std::string("{}")), {}).err);
  ASSERT_FALSE(client_->MakeRequest("GET", "/long", nullptr, {}, {}).err);
  ASSERT_EQ(log->warnings.size(), 2u);
  EXPECT_EQ(log->warnings[0].format, "%s %s unexpected payload[%d] %q");
  EXPECT_EQ(log->warnings[0].args, (std::vector<std::string>{"POST", "/events", "2", "ok"}));
  EXPECT_EQ(log->warnings[1].args[2], "80");
  EXPECT_EQ(log->warnings[1].args[3], "abc.defghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvw");
}

TEST_F(ApiClientTest, DecodesRepliesAndReadsMeta) {
  std::map<std::string, std::string> out;
  auto r = client_->MakeRequest("GET", "/map", nullptr, {}, MapInto(&out));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(r.response->Meta(), (std::map<std::string, std::string>{{"Next", "n"}, {"Page", "3"}}));

  out.clear();
  r = client_->MakeRequest("GET", "/zipped", nullptr, {}, MapInto(&out));  // the transport decodes gzip replies
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(out["a"], "z");

  // An empty body of undeclared length is no error and leaves the result alone.
  out = {{"keep", "me"}};
  r = client_->MakeRequest("GET", "/empty", nullptr, {}, MapInto(&out));
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"keep", "me"}}));

  // A body that is no JSON is the call's error.
  r = client_->MakeRequest("GET", "/events", nullptr, {}, MapInto(&out));
  EXPECT_TRUE(r.err);
  // A declared body of JSON white space alone ends early; a vertical tab is no JSON white space.
  r = client_->MakeRequest("GET", "/blank", nullptr, {}, MapInto(&out));
  EXPECT_EQ(r.err.message(), "EOF");
  r = client_->MakeRequest("GET", "/vtab", nullptr, {}, MapInto(&out));
  EXPECT_TRUE(r.err);
  EXPECT_NE(r.err.message(), "EOF");

  std::string bytes;
  r = client_->MakeRequest("GET", "/map", nullptr, {}, Into::Bytes(&bytes, "application/octet-stream"));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(bytes, R"({"a":"1","b":"2"})");
  EXPECT_EQ(HeaderOf(Requests().back(), "Accept"), "application/octet-stream");
}

TEST_F(ApiClientTest, RedirectsAreRefused) {
  auto r = client_->MakeRequest("GET", "/moved", nullptr, {}, {});
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.message(), HasSubstr("api-client does not follow HTTP redirects"));
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->StatusCode(), 302);
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(ApiClientTest, TimeOutCancelsTheRequest) {
  // Far apart, so a loaded machine cannot make the answer beat the limit.
  client_->SetTimeout(std::chrono::milliseconds(1000));
  auto r = client_->MakeRequest("GET", "/slow?x=1", nullptr, {}, {});
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.message(), HasSubstr("Client.Timeout exceeded"));
  ASSERT_EQ(transport_warnings_.size(), 2u);
  EXPECT_EQ(transport_warnings_[0], "Cancelling request with uri \"/v2/slow?x=1\"");
  EXPECT_THAT(transport_warnings_[1], ::testing::StartsWith("Request with uri \"/v2/slow?x=1\" successfully cancelled after "));
  EXPECT_EQ(client_->GetStats().requests, 1u);
}

// The orderly stop cancels every request: one waiting on a slow reply ends with the cancel
// instead of its reply, a later one is refused before it is sent, and only a thread that keeps
// its requests (the shutdown event's, the last sample upload's) still reaches the service, and
// only until the stop's deadline.
TEST_F(ApiClientTest, CancelEndsRequestsInFlightAndLaterOnesExceptOnAKeepingThread) {
  struct Reset {
    ~Reset() { http::ResetRequestCancelForTesting(); }
  } reset;
  Reply slow;
  std::thread waiting([&] { slow = client_->MakeRequest("GET", "/slow", nullptr, {}, {}); });
  testing::ScopeExit end_waiting([&] {  // also when an assertion fails before the cancel
    http::CancelRequests(std::chrono::steady_clock::now());
    if (waiting.joinable()) waiting.join();
  });
  // The slow request has reached the service before the cancel.
  ASSERT_NO_FATAL_FAILURE(testing::Eventually([&] { return !Requests().empty(); }));
  ASSERT_EQ(Requests().size(), 1u);
  const auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  http::CancelRequests(drain_deadline);
  waiting.join();
  ASSERT_TRUE(slow.err);
  EXPECT_THAT(slow.err.message(), ::testing::EndsWith("/v2/slow\": context canceled"));
  EXPECT_EQ(slow.response, nullptr);

  auto later = client_->MakeRequest("POST", "/events", nullptr, Body::Json(std::string("{}")), {});
  ASSERT_TRUE(later.err);
  EXPECT_THAT(later.err.message(), HasSubstr("context canceled"));
  EXPECT_EQ(Requests().size(), 1u);

  Reply kept;
  std::thread keeping([&] {
    http::KeepRequestsThroughCancel keep;
    kept = client_->MakeRequest("POST", "/events", nullptr, Body::Json(std::string("{}")), {});
  });
  keeping.join();
  EXPECT_FALSE(kept.err) << kept.err.message();
  EXPECT_EQ(Requests().size(), 2u);

  // A kept request whose reply comes too late ends at the deadline, and after it none goes.
  std::thread kept_slow([&] {
    http::KeepRequestsThroughCancel keep;
    kept = client_->MakeRequest("GET", "/slow", nullptr, {}, {});
  });
  kept_slow.join();
  EXPECT_GE(std::chrono::steady_clock::now(), drain_deadline);
  ASSERT_TRUE(kept.err);
  EXPECT_THAT(kept.err.message(), ::testing::EndsWith("/v2/slow\": context deadline exceeded"));
  EXPECT_EQ(Requests().size(), 3u);
  std::thread kept_late([&] {
    http::KeepRequestsThroughCancel keep;
    kept = client_->MakeRequest("POST", "/events", nullptr, Body::Json(std::string("{}")), {});
  });
  kept_late.join();
  ASSERT_TRUE(kept.err);
  EXPECT_THAT(kept.err.message(), HasSubstr("context deadline exceeded"));
  EXPECT_EQ(Requests().size(), 3u);
}

// Failure texts go to log lines and reports: a password in the service address stays out of
// them, whether the request fails before it is sent, on the way or by the stop's cancel.
TEST_F(ApiClientTest, FailureTextsMaskThePasswordOfTheServiceAddress) {
  struct Reset {
    ~Reset() { http::ResetRequestCancelForTesting(); }
  } reset;
  const std::string port = std::to_string(service_->port());
  SetApiBaseURI("https://apiuser:pw-api-3@localhost:" + port);
  Reply slow;
  std::thread waiting([&] { slow = client_->MakeRequest("GET", "/slow", nullptr, {}, {}); });
  testing::ScopeExit end_waiting([&] {
    http::CancelRequests(std::chrono::steady_clock::now());
    if (waiting.joinable()) waiting.join();
  });
  ASSERT_NO_FATAL_FAILURE(testing::Eventually([&] { return !Requests().empty(); }));
  ASSERT_EQ(Requests().size(), 1u);
  http::CancelRequests(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  waiting.join();
  ASSERT_TRUE(slow.err);
  EXPECT_EQ(slow.err.message(), "Get \"https://apiuser:xxxxx@localhost:" + port + "/v2/slow\": context canceled");

  http::ResetRequestCancelForTesting();
  SetApiBaseURI("https://apiuser:pw-api-3@127.0.0.1:1");
  auto refused = client_->MakeRequest("GET", "/events", nullptr, {}, {});
  ASSERT_TRUE(refused.err);
  EXPECT_THAT(refused.err.message(), ::testing::StartsWith("Get \"https://apiuser:xxxxx@127.0.0.1:1/v2/events\": "));
  EXPECT_THAT(refused.err.message(), ::testing::Not(HasSubstr("pw-api-3")));
}

TEST_F(ApiClientTest, TrafficCountersByFirstPathSegment) {
  auto gz = Gzip("{}", -1)->size();
  struct Case {
    const char* method;
    const char* path;
    bool body;
    const char* key;
  } cases[] = {
      {"POST", "/hosts/12/agents/x/checkin", true, "hosts"},
      {"POST", "/queries/samples", true, "queries"},
      {"PUT", "/hosts?multi=true", true, "hosts?multi=true"},
      {"GET", "/hosts/7/credentials?type=docdb", true, "hosts"},
      {"POST", "/", true, "_"},
      {"POST", "//x", true, "_"},
      {"GET", "/nobody", false, ""},
  };
  for (const auto& c : cases) {
    // Only the counters matter here.
    (void)client_->MakeRequest(c.method, c.path, nullptr, c.body ? Body::Json(std::string("{}")) : Body(), {});
  }
  auto s = client_->GetStats();
  EXPECT_EQ(s.requests, 7u);
  EXPECT_EQ(s.by_key, (std::map<std::string, uint64_t>{
                          {"_", 2 * gz}, {"hosts", 2 * gz}, {"hosts?multi=true", gz}, {"queries", gz}}));
  EXPECT_EQ(s.bytes, 6 * gz);
  auto total = GetStats();
  EXPECT_GE(total.requests, 7u);
  EXPECT_GE(total.by_key["hosts"], 2 * gz);
}

TEST_F(ApiClientTest, FailuresBeforeSendingCountNothing) {
  auto r = client_->MakeRequest("POST", "/x", nullptr, Body::Json(Error::New("json: unsupported value: NaN")), {});
  EXPECT_EQ(r.err.message(), "json: unsupported value: NaN");
  r = client_->MakeRequest("BAD METHOD", "/x", nullptr, {}, {});
  EXPECT_TRUE(r.err);
  EXPECT_EQ(client_->GetStats().requests, 0u);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ApiClientTest, ATokenWithAControlCharacterIsNeverSent) {
  // A line end in the token would end the Authorization header and start one of its own.
  for (const char* token : {"tok\r\nX-Injected: 1", "tok\n", "tok\x01", "tok\x7f"}) {
    SCOPED_TRACE(token);
    EXPECT_FALSE(ValidHeaderValue(token));
    auto c = Client::NewClient(token);
    auto r = c->MakeRequest("GET", "/map", nullptr, {}, {});
    EXPECT_EQ(r.err.message(), "net/http: invalid header field value for \"Authorization\"");
    EXPECT_EQ(r.response, nullptr);
    EXPECT_EQ(c->GetStats().requests, 0u);
  }
  EXPECT_TRUE(Requests().empty());
  // A tab and every printable byte, UTF-8 included, are fine in a value.
  EXPECT_TRUE(ValidHeaderValue("Bearer a\tb ~\xc3\xa9"));
}

}  // namespace
}  // namespace bp::api
