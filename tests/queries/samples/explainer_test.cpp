#include "queries/samples/explainer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "core/clock.h"
#include "runtime/log/log_capture.h"
#include "core/eventually.h"
#include "peers/driver_env.h"
#include "peers/fake_docdb.h"
#include "queries/link/sample_intake.h"
#include "runtime/log/log.h"
#include "core/text/gotext.h"

namespace bp::samples {
namespace {

using namespace std::chrono_literals;
using testing::FakeDocDb;

std::unique_ptr<sketch::SetSketch> NewSet() { return std::move(*sketch::SetSketch::New(7500)); }

link::QueuedSample MakeSample(uint64_t id, const std::string& db, const mongo::Value& cmd,
                              const std::string& coll = "orders",
                              const std::string& text = "db.orders.find({status: 'A'})") {
  auto s = std::make_unique<api::QuerySample>();
  s->Query = id;
  s->Database = db;
  s->Text = text;
  s->Internal["collection"] = coll;
  s->Internal["bson"] = mongo::EncodeBson(cmd);
  s->Internal["find"] = "1";
  return s;
}

mongo::Value FindStatusA() {
  return mongo::Value::Doc({{"find", mongo::Value::String("orders")},
                            {"filter", mongo::Value::Doc({{"status", mongo::Value::String("A")}})}});
}

TEST(SampleGate, WhatIsOfferedToTheExplainer) {
  QueryBlacklist bl(NewSet());
  // Two separate sketches are in play: bl holds the IDs ruled out, and the gate gets one of its
  // own. The gate also works on bl, so bl is declared first and outlives it.
  SampleGate gate(NewSet(), bl);
  // Samples that are never candidates must not reach the gate: their "explain" texts would
  // otherwise blacklist the ID, and the good sample after them would be refused.
  struct Case {
    const char* what;
    std::function<void(api::QuerySample&)> spoil;
  };
  const Case cases[] = {
      {"dot in database", [](api::QuerySample& s) { s.Database = "my.db"; }},
      {"blank in database", [](api::QuerySample& s) { s.Database = "my db"; }},
      {"quote in database", [](api::QuerySample& s) { s.Database = "my'db"; }},
      {"truncated", [](api::QuerySample& s) { s.Truncated = true; }},
      {"sample error", [](api::QuerySample& s) { s.SampleError = "x"; }},
      {"no text", [](api::QuerySample& s) { s.Text.reset(); }},
  };
  for (const auto& c : cases) {
    auto s = MakeSample(77, "shop", FindStatusA(), "orders", "db.orders.explain()");
    c.spoil(*s);
    EXPECT_FALSE(gate.Candidate(*s)) << c.what;
  }
  auto good = MakeSample(77, "shop", FindStatusA());
  EXPECT_TRUE(gate.Candidate(*good));
  // ID 0 is refused although its text is harmless.
  EXPECT_FALSE(gate.explainGate("q", 0));

  // The first sample of an ID with "explain" in its text blacklists the ID for good.
  EXPECT_FALSE(gate.explainGate("db.c.find().explain()", 88));
  EXPECT_EQ(bl.Lookup(88), sketch::kPresent);
  // The text is harmless now, so the refusal comes from the ID alone.
  EXPECT_FALSE(gate.explainGate("db.c.find()", 88));
  // A seen ID whose later text mentions explain is still explained.
  EXPECT_TRUE(gate.explainGate("db.c.find()", 99));
  EXPECT_TRUE(gate.explainGate("db.c.find({explain: 1})", 99));
}

// Base fixture: a fake database without login, a real connector to it and a blacklist. GoogleTest
// builds a new object for each test, so neither scripts nor blacklisted IDs carry over.
class ExplainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::ResetForTesting();
    db_ = std::make_unique<FakeDocDb>(nlohmann::json{{"require_auth", false}});
    mongo::ConnSettings settings;
    settings.host = "127.0.0.1";
    settings.port = db_->port_text();
    auto c = mongo::MongoDBConnector::New(settings);
    ASSERT_TRUE(c.ok()) << c.error().message();
    runner_ = *c;
  }
  // Sets how the fake answers explains. It may be called again between explains, as ReplyChecks
  // does.
  void Script(const nlohmann::json& explain) { db_->Update({{"explain", explain}}); }
  // An aggregate is explained by an aggregate command with an explain flag, so both command names
  // are gathered. Aggregates are appended last, so the result is not in order of arrival.
  std::vector<nlohmann::json> Explains() {
    auto out = db_->CommandsNamed("explain");
    for (auto& a : db_->CommandsNamed("aggregate")) out.push_back(a);
    return out;
  }
  Result<PlanSummary> Explain(const mongo::Value& cmd, const std::string& db = "shop", bool find = true,
                              const std::string& coll = "orders", uint64_t id = 0x1234) {
    std::string bytes = mongo::EncodeBson(cmd);
    return explainQuery(ExplainInput{id, "text", bytes, db, find, coll, false}, runner_.get(), bl_);
  }

  std::unique_ptr<FakeDocDb> db_;
  std::shared_ptr<mongo::MongoDBConnector> runner_;
  QueryBlacklist bl_{NewSet()};
};

TEST_F(ExplainerTest, CommandFormsRunOnTheSamplesDatabase) {
  using V = mongo::Value;
  auto r = Explain(FindStatusA(), "Shop");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The blanks around the collection name must be gone when the command reaches the server, while
  // the empty cursor document must stay.
  auto agg = V::Doc({{"aggregate", V::String(" orders ")},
                     {"pipeline", V::Array({V::Doc({{"$match", V::Doc({{"qty", V::Int32(5)}})}})})},
                     {"cursor", V::Doc()}});
  ASSERT_TRUE(Explain(agg).ok());
  // The find flag is off here, yet the $query form is accepted. The inner "drop" looks like a
  // command but has to stay a plain filter field.
  auto query = V::Doc({{"$query", V::Doc({{"x", V::Int32(1)}, {"drop", V::String("orders")}})}});
  ASSERT_TRUE(Explain(query, "shop", false).ok());
  // No command name at all: with the find flag on, the whole document becomes the filter on the
  // sample's collection.
  auto other = V::Doc({{"status", V::String("B")}});
  ASSERT_TRUE(Explain(other).ok());

  // The full command log keeps the order across both command names, which Explains() does not; the
  // filter leaves out other commands such as listIndexes.
  auto cmds = db_->Commands();
  std::vector<nlohmann::json> ex;
  for (auto& c : cmds)
    if (c["name"] == "explain" || c["name"] == "aggregate") ex.push_back(c);
  ASSERT_EQ(ex.size(), 4u);
  EXPECT_EQ(ex[0]["db"], "Shop");  // as spelled
  EXPECT_EQ(ex[0]["doc"]["explain"], (nlohmann::json{{"find", "orders"}, {"filter", {{"status", "A"}}}}));
  EXPECT_EQ(ex[1]["name"], "aggregate");
  EXPECT_EQ(ex[1]["doc"]["aggregate"], "orders");
  EXPECT_EQ(ex[1]["doc"]["explain"], true);
  EXPECT_EQ(ex[1]["doc"]["cursor"], nlohmann::json::object());
  // The $query form is a filter of the sample's collection; its inner document never runs.
  EXPECT_EQ(ex[2]["doc"]["explain"], (nlohmann::json{{"find", "orders"}, {"filter", {{"x", 1}, {"drop", "orders"}}}}));
  EXPECT_EQ(ex[3]["doc"]["explain"], (nlohmann::json{{"find", "orders"}, {"filter", {{"status", "B"}}}}));
  // The find listed the indexes with a time limit.
  auto li = db_->CommandsNamed("listIndexes");
  ASSERT_FALSE(li.empty());
  EXPECT_EQ(li[0]["doc"]["maxTimeMS"], 1000);
}

// Filters, explain replies and query texts hold other sessions' values: the DEBUG lines show
// their key structure whether or not the sample's text is withheld.
TEST_F(ExplainerTest, DebugLinesShowNoValues) {
  using V = mongo::Value;
  const V cmd = V::Doc({{"find", V::String("orders")}, {"filter", V::Doc({{"status", V::String("filter-secret")}})}});
  const std::string bytes = mongo::EncodeBson(cmd);
  for (bool withheld : {false, true}) {
    bp::testing::LogCapture log(log::kSource);
    Script({{"plans", {{"orders", {{"ok", 1.0}, {"note", "reply-secret"}}}}}});
    auto r = explainQuery(ExplainInput{withheld ? 0x1235u : 0x1234u, "db.orders.find({status: 'text-secret'})", bytes, "shop", true, "orders",
                                       withheld},
                          runner_.get(), bl_);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(IsBlacklisted(r.error())) << r.error().message();
    const std::string text = log.Text();
    EXPECT_NE(text.find("Command to Explain: {{find, filter} (values not shown)}"), std::string::npos) << text;
    EXPECT_NE(text.find("Explain result: {note, ok} (values not shown)"), std::string::npos) << text;
    EXPECT_NE(text.find("unexpected explain() result:\ndatabase=shop\ncollection=orders\nquery=(not shown, 39 bytes)\n"
                        "result={note, ok} (values not shown)\n"),
              std::string::npos)
        << text;
    for (const char* secret : {"filter-secret", "reply-secret", "text-secret"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " with withheld=" << withheld << ":\n" << text;
    }
  }
}

// {find: "orders", filter: {name: /^ab/i, price: {$gt: Decimal128("1.5")}}} as a capture agent
// sends it: BSON types the agent's own builders never make, so written as bytes.
std::string FindRegexAndDecimal() {
  auto element = [](uint8_t type, std::string_view key, std::string_view payload) {
    std::string e(1, static_cast<char>(type));
    e.append(key);
    e.push_back('\0');
    e.append(payload);
    return e;
  };
  auto doc = [](std::string body) {
    body.push_back('\0');
    uint32_t n = static_cast<uint32_t>(body.size() + 4);
    std::string len(4, '\0');
    for (int i = 0; i < 4; ++i) len[i] = static_cast<char>(n >> (8 * i));
    return len + body;
  };
  std::string dec(16, '\0');  // 1.5: coefficient 15, exponent -1 (biased 6175)
  dec[0] = 15;
  dec[14] = static_cast<char>((6175 << 1) & 0xff);
  dec[15] = static_cast<char>(6175 >> 7);
  std::string filter =
      element(0x0b, "name", std::string("^ab\0i\0", 6)) + element(0x03, "price", doc(element(0x13, "$gt", dec)));
  return doc(element(0x02, "find", std::string("\x07\0\0\0orders\0", 11)) + element(0x03, "filter", doc(filter)));
}

TEST_F(ExplainerTest, FilterValuesOfEveryTypeAreExplainedAsTheyCame) {
  auto r = explainQuery(ExplainInput{0x77, "text", FindRegexAndDecimal(), "shop", true, "orders", false}, runner_.get(), bl_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto ex = Explains();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0]["doc"]["explain"]["filter"], nlohmann::json::parse(R"({
    "name": {"$regularExpression": {"pattern": "^ab", "options": "i"}},
    "price": {"$gt": {"$numberDecimal": "1.5"}}})"));
  // A regex is no equality: no index is suggested for it, and no hint given.
  auto plan = nlohmann::json::parse(r->plan);
  EXPECT_EQ(plan["Internal"]["parsedQuery"]["$and"][0]["name"]["$regex"], "^ab");
  EXPECT_FALSE(plan["Internal"].contains("suggestedIndex")) << r->plan;
  EXPECT_FALSE(plan.contains("ExplainHints")) << r->plan;
}

TEST_F(ExplainerTest, BlacklistedBeforeRunning) {
  using V = mongo::Value;
  struct Case {
    const char* what;
    std::string db, coll, bytes;
    bool find;
  };
  const std::string good = mongo::EncodeBson(FindStatusA());
  V deep = V::Doc({{"a", V::Int32(1)}});
  for (int i = 1; i < 10000; ++i) deep = V::Doc({{"a", deep}});  // 80 KB, beyond the stack of a recursive walk
  const Case cases[] = {
      {"admin", "ADMIN", "orders", good, true},
      {"config", "config", "orders", good, true},
      {"no collection", "shop", "", good, true},
      {"system.profile", "shop", "system.profile", good, true},
      {"no bytes", "shop", "orders", "", true},
      {"bad bytes", "shop", "orders", "\x05\x00\x00\x00\x01", true},
      {"empty document", "shop", "orders", mongo::EncodeBson(V::Doc()), true},
      {"has explain", "shop", "orders", mongo::EncodeBson(V::Doc({{"find", V::String("o")}, {"explain", V::Bool(true)}})), true},
      {"find not a text", "shop", "orders", mongo::EncodeBson(V::Doc({{"find", V::Int32(1)}})), true},
      {"unsupported without find flag", "shop", "orders", mongo::EncodeBson(V::Doc({{"update", V::String("o")}})), false},
      {"$query not a document", "shop", "orders", mongo::EncodeBson(V::Doc({{"$query", V::Int32(1)}})), true},
      {"nested 10,000 levels", "shop", "orders", mongo::EncodeBson(V::Doc({{"find", V::String("o")}, {"filter", deep}})), true},
  };
  uint64_t id = 100;
  for (const auto& c : cases) {
    ++id;
    auto r = explainQuery(ExplainInput{id, "t", c.bytes, c.db, c.find, c.coll, false}, runner_.get(), bl_);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(IsBlacklisted(r.error())) << c.what << ": " << r.error().message();
  }
  EXPECT_TRUE(Explains().empty());
  EXPECT_EQ(bl_.Lookup(103), sketch::kPresent);  // no collection: blacklisted on the spot
}

// A sample this agent cut is refused with the intake's reason, before anything is run, and its
// query stays off the blacklist; a reserved database's is still blacklisted.
TEST_F(ExplainerTest, ACutSampleIsRefusedWithItsReasonAndNotBlacklisted) {
  const std::string why = "its command of 1468006 bytes is over the 1 MiB bound";
  auto cut = [&](uint64_t id, const std::string& db, const std::string& coll, const std::string& bytes) {
    return explainQuery(ExplainInput{id, "t", bytes, db, true, coll, false, why}, runner_.get(), bl_);
  };
  auto r = cut(201, "shop", "orders", "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kSampleCutCode)) << r.error().message();
  EXPECT_EQ(r.error().message(), "sample cut by the agent: " + why);
  r = cut(202, "shop", "", mongo::EncodeBson(FindStatusA()));  // the collection was the cut one
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kSampleCutCode)) << r.error().message();
  r = cut(203, "admin", "orders", "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsBlacklisted(r.error())) << r.error().message();
  EXPECT_NE(bl_.Lookup(201), sketch::kPresent);
  EXPECT_NE(bl_.Lookup(202), sketch::kPresent);
  EXPECT_TRUE(Explains().empty());
}

TEST_F(ExplainerTest, ReplyChecks) {
  struct Case {
    const char* what;
    nlohmann::json rule;
    std::string want;  // "unauthorized", "blacklisted" or the error text
  };
  // Either sign of missing rights is enough: "not authorized" in the message despite code 8000, or
  // code 13, whether it arrives as a double or an integer. The number type does matter for "ok": 1
  // becomes an int32 and is refused even though a plan is present, while 1.0 gets as far as the
  // check for planner or stages.
  const Case cases[] = {
      {"errmsg not authorized", {{"$error", {{"code", 8000}, {"errmsg", "not authorized on shop to execute command"}}}},
       "unauthorized"},
      {"code 13 as a float", {{"$error", {{"code", 13.0}, {"codeName", nullptr}, {"errmsg", "denied"}}}}, "unauthorized"},
      {"code 13 with its name", {{"$error", {{"code", 13}, {"codeName", "Unauthorized"}, {"errmsg", "denied"}}}},
       "unauthorized"},
      {"bad", {{"$error", {{"code", 2}, {"codeName", "BadValue"}, {"errmsg", "bad"}}}}, "explain() failed: bad"},
      {"ok as int32", {{"$raw", {{"ok", 1}, {"queryPlanner", {{"winningPlan", {{"stage", "COLLSCAN"}}}}}}}},
       "invalid response from explain(): 'ok' NaN"},
      {"neither planner nor stages", {{"ok", 1.0}}, "blacklisted"},
  };
  for (const auto& c : cases) {
    Script({{"plans", {{"orders", c.rule}}}});
    auto r = Explain(FindStatusA());
    ASSERT_FALSE(r.ok()) << c.what;
    // The two special error kinds are tested first, so the message is compared only for an
    // ordinary failure.
    std::string got = IsUnauthorized(r.error()) ? "unauthorized"
                      : IsBlacklisted(r.error()) ? "blacklisted"
                                                 : r.error().message();
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// Replies of 12 to 16 MB (a server's reply document stays below 16 MiB and 16 KiB), one big
// string and one long $in list echoed in the parsed query and the plan: each plan is decided over
// the limit, leaves as its summary with the full size in its warning, and the connection goes on
// to explain the next query.
TEST(ExplainerBigReplies, RepliesOfMegabytesLeaveAsTheirSummary) {
  log::ResetForTesting();
  nlohmann::json in_list = nlohmann::json::array();
  for (int i = 0; i < 300000; ++i) in_list.push_back(text::Sprintf("v%07d", i));
  auto planner = [](const nlohmann::json& parsed, const nlohmann::json& filter) {
    return nlohmann::json{{"queryPlanner",
                           {{"plannerVersion", 1},
                            {"namespace", "shop.orders"},
                            {"parsedQuery", parsed},
                            {"winningPlan", {{"stage", "COLLSCAN"}, {"filter", filter}}}}}};
  };
  const nlohmann::json in_query = {{"status", {{"$in", in_list}}}};
  nlohmann::json scenario = {
      {"require_auth", false},
      {"explain",
       {{"plans",
         {{"orders", planner({{"status", {{"$eq", "A"}}}}, std::string(13000000, 'f'))},
          {"items", planner(in_query, in_query)},
          {"small", planner({{"status", {{"$eq", "A"}}}}, {{"status", {{"$eq", "A"}}}})}}}}}};
  FakeDocDb db(scenario);
  mongo::ConnSettings settings;
  settings.host = "127.0.0.1";
  settings.port = db.port_text();
  auto runner = mongo::MongoDBConnector::New(settings);
  ASSERT_TRUE(runner.ok()) << runner.error().message();
  QueryBlacklist bl(NewSet());
  auto summary = [](const std::string& collection, size_t full) {
    return "{\"ExplainHints\":{\"Hints\":[\"db." + collection +
           ".createIndex({status:1})\"],\"Version\":1},\"ExplainType\":\"mongo/json/1\",\"ExplainWarnings\":[{\"code\":0,"
           "\"level\":\"warning\",\"message\":\"plan of " +
           std::to_string(full) +
           " bytes is over the limit of 262144 bytes: only its summary is kept\"}],\"Internal\":{\"namespace\":\"shop."
           "orders\",\"plannerVersion\":1,\"suggestedIndex\":[\"status\"],\"suggestedIndexExists\":false}}";
  };
  struct Case {
    const char* collection;
    std::string want;
  } cases[] = {{"orders", summary("orders", 13000371)},
               {"items", summary("items", 6600386)},
               {"small",
                "{\"Explain\":{\"filter\":{\"status\":{\"$eq\":\"A\"}},\"stage\":\"COLLSCAN\"},\"ExplainHints\":{\"Hints\":[\"db."
                "small.createIndex({status:1})\"],\"Version\":1},\"ExplainType\":\"mongo/json/1\",\"ExplainWarnings\":[],"
                "\"Internal\":{\"Indexes\":[{\"key\":{\"_id\":1},\"name\":\"_id_\",\"v\":2}],\"namespace\":\"shop.orders\","
                "\"parsedQuery\":{\"status\":{\"$eq\":\"A\"}},\"plannerVersion\":1,\"suggestedIndex\":[\"status\"],"
                "\"suggestedIndexExists\":false}}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collection);
    const mongo::Value cmd = mongo::Value::Doc({{"find", mongo::Value::String(c.collection)},
                                                {"filter", mongo::Value::Doc({{"status", mongo::Value::String("A")}})}});
    const std::string bytes = mongo::EncodeBson(cmd);
    auto r = explainQuery(ExplainInput{0x77, "text", bytes, "shop", true, c.collection, false}, runner->get(), bl);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->insights.no_index);
    EXPECT_EQ(r->plan, c.want);
  }
}

// A running handler and explainer over the fake database, on a manual clock.
class HandlerTest : public ExplainerTest {
 protected:
  void Start(int64_t slots = 7500) {
    opts_.runner = [this] { return std::shared_ptr<mongo::CommandRunner>(runner_); };
    opts_.host_id = 42;
    opts_.max_sample_slots = slots;
    opts_.text_withheld = [this] { return withheld_.load(); };
    feature_ = reg_.Register("Explain Query Samples", "explains");
    task_ = std::thread([this] {
      Handle(enable_, samples_, explained_, metrics_, events_, feature_, opts_);
      explained_.close();
    });
  }
  void TearDown() override {
    samples_.close();
    enable_.close();
    if (task_.joinable()) task_.join();
  }
  link::QueuedSample Next(std::chrono::milliseconds wait = 10s) {
    auto r = explained_.recv_for(wait);
    return r.ok() ? std::move(*r.value) : nullptr;
  }
  void Enable() { ASSERT_TRUE(enable_.send(true)); }

  ManualClock clock_;
  ScopedClock scoped_{&clock_};
  features::Registry reg_;
  features::Feature feature_;
  ExplainOptions opts_;
  std::atomic<bool> withheld_{false};
  Chan<bool> enable_{0};
  link::SampleQueue samples_{256};
  link::SampleQueue explained_{256};
  Chan<Sample> metrics_{16};
  Chan<api::Event> events_{16};
  std::thread task_;
};

TEST_F(HandlerTest, ExplainsAfterEnableWritesPlanAndMetrics) {
  Start();
  Enable();
  // The ID shows up again in hex as part of the metric name checked below.
  auto in = MakeSample(0x900150983cd24fb0ull, "shop", FindStatusA());
  // A plan and an explain error that came with the sample are treated differently on success: the
  // plan is replaced, the error is left alone.
  in->Plan = "stale";
  in->ExplainError = api::ExplainError{1, "x", "from the stream"};
  samples_.send(std::move(in));
  auto out = Next();
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->Plan.is_string());
  // Plan is a JSON string holding JSON text, so it has to be parsed once more.
  auto plan = nlohmann::json::parse(out->Plan.get<std::string>());
  EXPECT_EQ(plan["ExplainHints"]["Hints"][0], "db.orders.createIndex({status:1})");
  EXPECT_EQ(out->ExplainError->Message, "from the stream");  // untouched on success
  auto m = metrics_.recv_for(5s);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value->Host, 42u);
  // The time comes from the manual clock, which nothing has advanced.
  EXPECT_EQ(m.value->Timestamp.seconds(), 1700000000u);
  EXPECT_TRUE(m.value->Has("host.queries.q.900150983cd24fb0.no_index.tput"));
  EXPECT_EQ(feature_.Published().State, "Ok");

  // Withheld text: no plan, the metrics still follow the plan.
  withheld_ = true;
  samples_.send(MakeSample(0x55, "shop", FindStatusA()));
  out = Next();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Plan.is_null());
  EXPECT_TRUE(metrics_.recv_for(5s).ok());
}

TEST_F(HandlerTest, FailureClearsPlanAndExplainErrorAndIsRetried) {
  Script({{"plans", {{"orders", {{"$error", {{"code", 2}, {"codeName", "BadValue"}, {"errmsg", "bad"}}}}}}}});
  Start();
  Enable();
  for (int i = 0; i < 2; ++i) {
    // Both rounds use the same ID. An ordinary failure must not blacklist it, or the second round
    // would never reach the database.
    auto in = MakeSample(0x77, "shop", FindStatusA());
    in->Plan = "{\"from\":\"stream\"}";
    in->ExplainError = api::ExplainError{1, "x", "y"};
    samples_.send(std::move(in));
    auto out = Next();
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->Plan.is_null());
    EXPECT_FALSE(out->ExplainError.has_value());
  }
  EXPECT_EQ(Explains().size(), 2u);  // not blacklisted: explained again
}

// A sample whose command the intake dropped leaves with an explain error that says why, in place
// of the capture agent's, and the query's next sample is explained.
TEST_F(HandlerTest, ACutSampleLeavesWithItsReasonAndTheNextOneIsExplained) {
  bp::testing::LogCapture log;
  Start();
  Enable();
  auto in = MakeSample(0x6001, "shop", FindStatusA());
  in->Internal.erase("bson");
  in->Internal[link::kCutEntry] = "its command of 1468006 bytes is over the 1 MiB bound";
  in->Plan = "{\"from\":\"stream\"}";
  in->ExplainError = api::ExplainError{1, "x", "from the stream"};
  samples_.send(std::move(in));
  auto out = Next();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Plan.is_null());
  EXPECT_EQ(out->ExplainError, (api::ExplainError{
                                   0, "SampleCut", "sample cut by the agent: its command of 1468006 bytes is over the 1 MiB bound"}));
  EXPECT_NE(log.Text().find("Can't EXPLAIN query shop / 0000000000006001 (29 bytes): sample cut by the agent: "),
            std::string::npos)
      << log.Text();

  samples_.send(MakeSample(0x6001, "shop", FindStatusA()));
  out = Next();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Plan.is_string());
  EXPECT_FALSE(out->ExplainError.has_value());
  EXPECT_EQ(Explains().size(), 1u);
}

TEST_F(HandlerTest, UnauthorizedDatabaseBacksOffForAnHour) {
  // The rule is tied to the collection, not the database, so "other" is refused as well when it is
  // asked.
  Script({{"plans", {{"orders", {{"$error", {{"code", 13.0}, {"codeName", nullptr}, {"errmsg", "no"}}}}}}}});
  Start();
  Enable();
  // Waits for the sample to come out before returning, so the handler is done with it when the
  // test moves the clock.
  auto round = [&](uint64_t id, const std::string& db) {
    samples_.send(MakeSample(id, db, FindStatusA()));
    auto out = Next();
    ASSERT_TRUE(out);
  };
  round(1, "shop");
  EXPECT_EQ(Explains().size(), 1u);
  // The refusal came at second 0. At 3599 the database is still skipped; two more seconds make
  // 3601, past the 3600 of the back-off, and it is asked again.
  clock_.Advance(3599s);
  round(2, "shop");  // still backed off: passed on unexplained
  round(3, "other");  // another database is asked
  EXPECT_EQ(Explains().size(), 2u);
  clock_.Advance(2s);
  round(4, "shop");
  EXPECT_EQ(Explains().size(), 3u);
}

TEST_F(HandlerTest, BlacklistedReplyIsNeverExplainedAgain) {
  // The reply is a success with neither a planner nor stages, which blacklists the ID. Rounds two
  // and three still deliver the sample, but without asking the server.
  Script({{"plans", {{"orders", {{"ok", 1.0}}}}}});
  Start();
  Enable();
  for (int i = 0; i < 3; ++i) {
    samples_.send(MakeSample(0x99, "shop", FindStatusA()));
    ASSERT_TRUE(Next());
  }
  EXPECT_EQ(Explains().size(), 1u);
}

TEST_F(HandlerTest, FiveWaitBeforeEnableTheSixthPassesOn) {
  Start();
  for (uint64_t id = 1; id <= 6; ++id) samples_.send(MakeSample(id, "shop", FindStatusA()));
  auto first = Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Query, 6u);
  EXPECT_TRUE(first->Plan.is_null());
  // The other five stay held until the enable comes; then they leave in the order they were sent.
  EXPECT_FALSE(Next(100ms));
  Enable();
  for (uint64_t id = 1; id <= 5; ++id) {
    auto s = Next();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Query, id);
    EXPECT_TRUE(s->Plan.is_string());
  }
}

TEST_F(HandlerTest, ClosedEnableStillPassesEverySampleOn) {
  Start();
  for (uint64_t id = 1; id <= 3; ++id) samples_.send(MakeSample(id, "shop", FindStatusA()));
  enable_.close();
  for (uint64_t id = 4; id <= 10; ++id) samples_.send(MakeSample(id, "shop", FindStatusA()));
  // A set, because the order of arrival is not fixed here. Ten receives giving ten distinct IDs
  // show that none was lost or delivered twice.
  std::set<uint64_t> got;
  for (int i = 0; i < 10; ++i) {
    auto s = Next();
    ASSERT_TRUE(s) << i;
    EXPECT_TRUE(s->Plan.is_null());
    got.insert(s->Query);
  }
  EXPECT_EQ(got.size(), 10u);
  EXPECT_TRUE(Explains().empty());
}

TEST_F(HandlerTest, SlowExplainFillsTheQueueAndStopDeliversEverySample) {
  Script({{"plans", {{"slow", {{"$sleep", 0.3}, {"ok", 1.0}, {"queryPlanner", {{"winningPlan", {{"stage", "IXSCAN"}}}}}}}}}});
  Start();
  Enable();
  const mongo::Value slow = mongo::Value::Doc({{"find", mongo::Value::String("slow")}});
  samples_.send(MakeSample(1, "shop", slow, "slow"));
  // Sample 1 must have left the waiting line before the rest are sent. Then 2 to 6 fill its five
  // places and 7 passes on; if 1 still held a place, 6 would be the one to pass.
  testing::Eventually([&] { return Explains().size() == 1; });
  // A fatal failure inside a called function does not end the test by itself.
  if (HasFatalFailure()) return;
  for (uint64_t id = 2; id <= 7; ++id) samples_.send(MakeSample(id, "shop", slow, "slow"));
  auto passed = Next();
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->Query, 7u);  // five wait for the explainer, the sixth passes on
  // The stop: the sample queue closes while explains are in flight; every sample still
  // reaches the explained queue before the handler returns.
  samples_.close();
  task_.join();
  size_t n = 0;
  // Ends when Start's thread closes explained_. Sample 7 was already taken, so 1 to 6 remain, each
  // with a plan.
  while (auto s = explained_.recv()) {
    EXPECT_TRUE((*s)->Plan.is_string());
    ++n;
  }
  EXPECT_EQ(n, 6u);
  EXPECT_TRUE(explained_.closed());
}

// Once the agent's stop has begun, the samples waiting for the explainer and those still coming
// pass on unexplained: the handler's drain waits only for the explain in progress.
TEST_F(HandlerTest, OnceTheStopBeganQueuedSamplesPassOnUnexplained) {
  Script({{"plans", {{"slow", {{"$sleep", 0.5}, {"ok", 1.0}, {"queryPlanner", {{"winningPlan", {{"stage", "IXSCAN"}}}}}}}}}});
  Done stopping;
  opts_.stopping = &stopping;
  Start();
  Enable();
  const mongo::Value slow = mongo::Value::Doc({{"find", mongo::Value::String("slow")}});
  samples_.send(MakeSample(1, "shop", slow, "slow"));
  testing::Eventually([&] { return Explains().size() == 1; });
  if (HasFatalFailure()) return;
  for (uint64_t id = 2; id <= 6; ++id) samples_.send(MakeSample(id, "shop", slow, "slow"));
  testing::Eventually([&] { return samples_.size() == 0; });
  stopping.close();
  samples_.send(MakeSample(7, "shop", slow, "slow"));
  samples_.close();
  task_.join();
  std::map<uint64_t, bool> planned;
  while (auto s = explained_.recv()) planned[(*s)->Query] = (*s)->Plan.is_string();
  ASSERT_EQ(planned.size(), 7u);
  EXPECT_TRUE(planned[1]) << "the explain in progress is finished";
  for (uint64_t id = 2; id <= 7; ++id) EXPECT_FALSE(planned[id]) << id;
  EXPECT_EQ(Explains().size(), 1u);
}

TEST_F(HandlerTest, UnsupportedSlotsPassEverythingOn) {
  // One more than the largest sketch size, so the handler cannot explain with these options.
  // Without any enable, the single sample still comes straight out, where a working handler would
  // hold it as one of its five.
  Start(sketch::kMaxSketchSize + 1);
  samples_.send(MakeSample(1, "shop", FindStatusA()));
  auto s = Next();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Plan.is_null());
}

}  // namespace
}  // namespace bp::samples
