#include "service/api/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

namespace bp::api {
namespace {

// Golden lines written by Go's encoding/json for the same records (tests/testdata/records).
std::map<std::string, std::string> Golden() {
  std::ifstream in(std::string(BP_TESTDATA_DIR) + "/records/golden.txt");
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

template <class T>
void ExpectGolden(const std::map<std::string, std::string>& golden, const std::string& name, const T& rec) {
  SCOPED_TRACE(name);
  auto it = golden.find(name);
  ASSERT_NE(it, golden.end());
  auto json = Encode(rec);
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_EQ(*json, it->second);
  // What we write reads back as the same record.
  auto back = Decode<T>(*json);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(*back == rec);
}

TEST(Records, WrittenAsGoWritesThem) {
  const auto g = Golden();
  ASSERT_FALSE(g.empty());

  api::Event ev{.Start = 1700000000, .UUID = "0123456789abcdef0123456789abcdef", .Host = 42, .Type = "Fault",
           .Group = "system", .Metric = "m", .Duration = 1.5, .Level = "warning", .Score = 0.25, .Digest = 255,
           .Message = "<b>&"};
  ExpectGolden(g, "event-minimal", ev);
  ExpectGolden(g, "event-full",
               api::Event{.Start = 1, .UUID = "u", .Host = UINT64_MAX, .Type = "t", .Category = "c", .Group = "g",
                     .Metric = "m", .Duration = 1e21, .Level = "l", .Score = 1e-7, .Digest = UINT64_MAX,
                     .Message = "msg", .Meta = "{}", .Action = "a", .Alert = 3, .Internal = true, .Resolved = true});

  api::QuerySample minimal;
  minimal.Query = 7;
  minimal.Database = "db";
  minimal.Text = "abc";
  ExpectGolden(g, "sample-minimal", minimal);

  api::QuerySample full;
  full.Query = 0x900150983cd24fb0ULL;
  full.Database = "d";
  full.User = "u";
  full.Origin = "10.0.0.1";
  full.ApplicationName = "app";
  full.Host = 9;
  full.Ts = 100;
  full.Latency = 0.000123;
  full.Text = "";
  full.Truncated = true;
  full.SampleError = "e";
  full.SampleWarnings = 2;
  full.Plan = nlohmann::json::parse(R"({"b":1.0,"a":["x",true]})");
  full.FailedRules = std::vector<api::RuleResult>{{"r1", ""}, {"r2", "m"}};
  full.ExplainError = api::ExplainError{2, "BadValue", "bad"};
  full.ConnectionId = "c1";
  full.TextEmptyReason = "why";
  full.Internal["scratch"] = "never sent";
  {
    SCOPED_TRACE("sample-full");
    auto json = Encode(full);
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(*json, g.at("sample-full"));
    auto back = Decode<api::QuerySample>(*json);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->Internal.empty());  // working data never travels
    back->Internal = full.Internal;
    EXPECT_TRUE(*back == full);
  }

  ExpectGolden(g, "query", api::Query{UINT64_MAX, 5, "find", "find x",
                                 std::map<std::string, std::vector<std::string>>{{"b", {"2"}}, {"a", {}}}});
  ExpectGolden(g, "query-nil-tags", api::Query{.Id = 1});

  api::Host host;
  host.ID = 1;
  host.UUID = "u";
  host.Name = "n";
  host.DisplayName = "";
  host.Bindings = std::vector<std::string>{};
  host.Tags = std::vector<nlohmann::json>{"t", 1.0};
  host.Options = {{"z", "1"}, {"a", "2"}};
  host.Hidden = true;
  ExpectGolden(g, "host", host);
  ExpectGolden(g, "host-empty", api::Host{});

  api::ConfigData cfg;
  cfg.Elems = std::map<std::string, api::ConfigElem>{{"b-opt", {}}, {"a-opt", {"secret", "api", true}}};
  ExpectGolden(g, "config", cfg);
  ExpectGolden(g, "config-nil", api::ConfigData{});

  api::Assert as{.ID = 1, .Host = 2, .AssertType = 3, .Passed = true, .Suppressed = 255, .Condition = "agent.db.connection",
            .ObjectsID = 9, .Objects = R"( {"k" : "<v>", "n": [1, 2.50]} )"};
  {
    SCOPED_TRACE("assert");
    auto json = Encode(as);
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(*json, g.at("assert"));
  }
  ExpectGolden(g, "assert-minimal", api::Assert{.Condition = "c"});

  ExpectGolden(g, "status",
               api::AgentStatus{123, "1.8.438", 10, "abc", 11, std::vector<api::AgentTaskStatus>{{"n", "ok", "", 12}}});
  ExpectGolden(g, "status-nil", api::AgentStatus{});
  ExpectGolden(g, "tags", api::TagsPayload{std::vector<api::Tag>{{"k", "v"}}, std::vector<std::string>{}});
  ExpectGolden(g, "tags-nil", api::TagsPayload{});

  api::Deadlock dl{.Id = 1, .Host = 2, .Ts = 3, .HostType = "docdb", .Details = "xy", .Queries = {5, 6},
              .Samples = {{5, "q"}}};
  ExpectGolden(g, "deadlock", dl);
  ExpectGolden(g, "deadlock-minimal", api::Deadlock{.HostType = "docdb"});
  ExpectGolden(g, "metrics",
               api::HostMetrics{1, std::vector<api::MetricSeries>{{"a.b", 60, std::vector<api::MetricPoint>{{60, 2}, {61, 0.5}}}}});
}

TEST(Records, MinimalEventHasExactlyTwelveMembers) {
  auto json = Encode(api::Event{.Digest = 255});
  ASSERT_TRUE(json.ok());
  auto v = nlohmann::json::parse(*json);
  EXPECT_EQ(v.size(), 12u);
  for (const char* k : {"category", "action", "alert", "internal", "resolved"}) EXPECT_FALSE(v.contains(k)) << k;
  EXPECT_EQ(v["digest"], "255");
}

TEST(Records, ReadingMatchesCaseInsensitivelyAndIgnoresUnknown) {
  auto q = Decode<api::Query>(R"({"ID":"18446744073709551615","Created":7,"TYPE":"find","unknown":{"x":[1]},"tags":{"a":["1"]}})");
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(q->Id, UINT64_MAX);
  EXPECT_EQ(q->Created, 7u);
  EXPECT_EQ(q->Type, "find");
  ASSERT_TRUE(q->Tags.has_value());
  EXPECT_EQ(q->Tags->at("a"), std::vector<std::string>{"1"});

  auto s = Decode<api::QuerySample>(R"({"Query":"5","TEXT":"YWJj","explainerror":{"Code":13,"codeStr":"Unauthorized"},"failedrules":[{"ID":"r"}]})");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Query, 5u);
  EXPECT_EQ(s->Text, "abc");
  ASSERT_TRUE(s->ExplainError.has_value());
  EXPECT_EQ(s->ExplainError->Code, 13);
  ASSERT_TRUE(s->FailedRules.has_value());
  EXPECT_EQ(s->FailedRules->at(0).Id, "r");

  auto hosts = Decode<api::HostList>(R"({"data":[{"id":3,"name":"a","displayName":null},{"id":4,"displayName":"x"}]})");
  ASSERT_TRUE(hosts.ok());
  ASSERT_EQ(hosts->Data->size(), 2u);
  EXPECT_FALSE(hosts->Data->at(0).DisplayName.has_value());
  EXPECT_EQ(hosts->Data->at(1).DisplayName, "x");

  auto agents = Decode<api::AgentList>(R"({"data":[{"agent":"bp-docdb-metrics","running":true,"config":{"k":"v"}}],"expires":60})");
  ASSERT_TRUE(agents.ok());
  EXPECT_EQ(agents->Data->at(0).AgentName, "bp-docdb-metrics");
  EXPECT_TRUE(agents->Data->at(0).Running);
  EXPECT_EQ(agents->Expires, 60);
}

TEST(Records, ReadErrorsAreReported) {
  const struct {
    const char* body;
    const char* err;
  } cases[] = {
      {R"({"start":"x"})", "json: cannot unmarshal string into Go struct field Event.start of type uint32"},
      {R"({"digest":255})", "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into uint64"},
      {R"([1])", "json: cannot unmarshal array into Go value of type api.Event"},
      {R"({"start":1,)", nullptr},
  };
  for (const auto& c : cases) {
    auto e = Decode<api::Event>(c.body);
    ASSERT_FALSE(e.ok()) << c.body;
    if (c.err) {
      EXPECT_EQ(e.error().message(), c.err);
    }
  }
  EXPECT_TRUE(Decode<api::Event>("null").ok());
}

TEST(Records, NonFiniteFloatFailsTheWholeRecord) {
  api::Event e;
  e.Score = std::nan("");
  auto json = Encode(e);
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().message(), "json: unsupported value: NaN");
  std::vector<api::Event> list(2);
  list[1].Duration = -INFINITY;
  EXPECT_FALSE(Encode(list).ok());
  list[1].Duration = 0;
  EXPECT_EQ(*Encode(std::vector<api::Event>{}), "[]");
}

TEST(Records, CanExplain) {
  api::QuerySample s;
  s.Text = "find";
  EXPECT_TRUE(s.CanExplain());
  api::QuerySample truncated = s;
  truncated.Truncated = true;
  api::QuerySample failed = s;
  failed.SampleError = "capture failed";
  api::QuerySample empty = s;
  empty.Text = "";
  api::QuerySample none;
  for (const auto* q : {&truncated, &failed, &empty, &none}) EXPECT_FALSE(q->CanExplain());
}

TEST(Records, InvalidRawObjectsIsAnError) {
  api::Assert a;
  a.Objects = "{not json";
  EXPECT_FALSE(Encode(a).ok());
}

}  // namespace
}  // namespace bp::api
