// Feature states, the check-in mirror and the publisher's timings against the recording service.
#include "service/reports/features/features.h"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/process/panic.h"
#include "service/report_service.h"

namespace bp::features {
namespace {

using bp::testing::ReportServiceTest;

std::string PanicText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const process::Panic& p) {
    return p.value();
  }
  return "<no panic>";
}

TEST(FeatureStates, SettingRules) {
  Registry reg;
  Feature f = reg.Register("DB Connection", "the connection");
  EXPECT_TRUE(reg.Dirty());
  EXPECT_EQ(f.Published().State, "Uninitialized");
  EXPECT_EQ(f.Published().Severity, "?");
  reg.List();  // reading does not clear
  EXPECT_TRUE(reg.Dirty());

  f.SetStateExtra(kTemporaryFailure, 0, "refused");
  EXPECT_EQ(f.Published().State, "TemporaryFailure");
  EXPECT_EQ(f.Published().Severity, "warn");
  EXPECT_EQ(f.Published().StateExtra, "refused");

  // Same state and severity with a new extra: the old extra stays.
  Registry reg2;
  Feature g = reg2.Register("g", "");
  g.SetStateExtra(kTemporaryFailure, 0, "first");
  reg2.TakeDirty();
  g.SetStateExtra(kTemporaryFailure, kSeverityWarn, "second");
  EXPECT_EQ(g.Published().StateExtra, "first");
  EXPECT_FALSE(reg2.Dirty());
  g.SetStateExtra(kTemporaryFailure, kSeverityError, "third");  // a new severity stores it all
  EXPECT_EQ(g.Published().StateExtra, "third");
  EXPECT_TRUE(reg2.Dirty());

  // Ok keeps no extra; Failed defaults to error.
  g.SetStateExtra(kOk, 0, "ignored");
  EXPECT_EQ(g.Published().StateExtra, "");
  EXPECT_EQ(g.Published().Severity, "info");
  g.SetState(kFailed);
  EXPECT_EQ(g.Published().Severity, "error");

  // The Ok override.
  g.OverrideOkState(kInitializing, 0, "");
  g.SetState(kOk);
  EXPECT_EQ(g.Published().State, "Initializing");
  EXPECT_EQ(g.Published().Severity, "info");
  g.OverrideOkState(kUninitialized, 0, "");  // state 1: no override
  g.SetState(kOk);
  EXPECT_EQ(g.Published().State, "Ok");

  for (auto bad : {std::function<void()>([&] { g.SetState(kUninitialized); }),
                   std::function<void()>([&] { g.SetState(10); }),
                   std::function<void()>([&] { g.SetState(0); }),
                   std::function<void()>([&] { g.SetStateExtra(kOk, 4, ""); }),
                   std::function<void()>([&] { g.OverrideOkState(0, 0, ""); }),
                   std::function<void()>([&] { g.OverrideOkState(6, 9, ""); })}) {
    EXPECT_EQ(PanicText(bad), "invalid state");
  }
  EXPECT_EQ(g.Published().State, "Ok");

  g.SetStateIf(kFailed, kDisabled, 0, "");  // not Failed: nothing
  EXPECT_EQ(g.Published().State, "Ok");
  g.SetStateIfNot(kFailed, kDisabled, 0, "");
  EXPECT_EQ(g.Published().State, "Disabled");
}

TEST(FeatureStates, Attributes) {
  Registry reg;
  Feature f = reg.Register("f", "");
  EXPECT_EQ(PanicText([&] { f.SetAttribute("", "x"); }), "blank attributes not allowed");
  reg.TakeDirty();
  f.SetAttribute("first", "");  // the first attribute is stored even when empty
  EXPECT_TRUE(reg.Dirty());
  EXPECT_EQ(f.Published().Attributes, (std::map<std::string, std::string>{{"first", ""}}));
  reg.TakeDirty();
  f.SetAttribute("other", "");  // absent counts as empty: nothing stored
  EXPECT_FALSE(reg.Dirty());
  f.SetAttribute("other", "v");
  EXPECT_TRUE(reg.Dirty());
  EXPECT_EQ(f.Published().Attributes, (std::map<std::string, std::string>{{"first", ""}, {"other", "v"}}));
}

TEST(FeatureStates, MirrorCheckinMapsTaskStatuses) {
  checkin::Table table;
  Registry reg;
  struct Case {
    std::function<void(checkin::State&)> change;
    std::string state, extra;
  };
  const Case cases[] = {
      {[](checkin::State& s) { s.Ok(); }, "Ok", ""},
      {[](checkin::State& s) { s.Warn("w"); }, "TemporaryFailure", ""},
      {[](checkin::State& s) { s.Error("e"); }, "TemporaryFailure", ""},
      {[](checkin::State& s) { s.Unfinished("u"); }, "TemporaryFailure", "incorrect or missing db credentials"},
      {[](checkin::State& s) { s.Exit(); }, "Cancelled", ""},                        // Started -> ExitedOK
      {[](checkin::State& s) { s.Warn(""), s.Exit(); }, "Failed", ""},               // ExitedWarn
      {[](checkin::State& s) { s.Error(""), s.Exit(); }, "Failed", ""},              // Exited
  };
  int i = 0;
  for (const auto& c : cases) {
    auto task = table.StartWithTimeout("t" + std::to_string(i));
    Feature f = reg.Register("f" + std::to_string(i++), "");
    f.MirrorCheckin(*task);
    EXPECT_EQ(f.Published().State, "Uninitialized");  // the current status is not applied
    c.change(*task);
    EXPECT_EQ(f.Published().State, c.state) << i;
    EXPECT_EQ(f.Published().StateExtra, c.extra) << i;
  }
  // "Started" from a restarted body's new handle.
  auto again = table.StartWithTimeout("again");
  Feature f = reg.Register("again", "");
  f.MirrorCheckin(*again);
  again->Ok();
  EXPECT_EQ(f.Published().State, "Ok");
}

TEST(FeatureStates, AnUnwiredHandleIgnoresCalls) {
  Feature none;
  none.SetState(kOk);
  none.SetAttribute("k", "v");
  EXPECT_EQ(none.Published().State, "");
}

TEST(FeatureStates, SharpVOfTheList) {
  api::AgentFeature a{"DB Connection", "d", "Ok", "info", "", {}, 1700000000};
  api::AgentFeature b{"b", "", "Failed", "error", "x\"y", {{"k", "v"}}, 255};
  EXPECT_EQ(SharpV({a, b}),
            "[]api.AgentFeature{api.AgentFeature{Name:\"DB Connection\", Description:\"d\", State:\"Ok\", "
            "Severity:\"info\", StateExtra:\"\", Attributes:map[string]string(nil), Ts:0x6553f100}, "
            "api.AgentFeature{Name:\"b\", Description:\"\", State:\"Failed\", Severity:\"error\", "
            "StateExtra:\"x\\\"y\", Attributes:map[string]string{\"k\":\"v\"}, Ts:0xff}}");
}

class FeaturePublisherTest : public ReportServiceTest {
 protected:
  // Runs the publisher on its own task; ticks are delivered one second apart with Step.
  void StartLoop() {
    ticker_ = Ticker::NewManual();
    sub_ = ticker_->Subscribe("FeatureSendLoop");
    ticks_ = &sub_->C();
    loop_ = std::thread([this] {
      reg_.SendLoop("agent", 3, PublishVia(client_), *ticks_);
      sub_->Unsubscribe();
    });
  }
  // Ticks up to and including second `until`; records at which tick each publication went.
  void StepTo(int64_t until) {
    while (now_ < until) {
      ++now_;
      Tick(*ticker_, *ticks_, At(now_));
      Settle(*ticks_);  // whatever the loop sent for this tick is recorded now
      for (size_t n = Requests("/v2/").size(); n > published_at_.size();) published_at_.push_back(now_);
    }
  }
  void StopLoop() {
    if (!loop_.joinable()) return;
    ticker_->Stop();
    loop_.join();
  }
  void TearDown() override {
    StopLoop();
    ReportServiceTest::TearDown();
  }
  std::vector<nlohmann::json> Published() { return Bodies("/v2/hosts/3/agents/agent/features"); }
  static std::map<std::string, std::string> States(const nlohmann::json& list) {
    std::map<std::string, std::string> out;
    for (const auto& f : list) out[f["name"]] = f["state"];
    return out;
  }

  Registry reg_;
  std::shared_ptr<Ticker> ticker_;
  std::shared_ptr<Subscriber> sub_;
  Chan<SysTime>* ticks_ = nullptr;
  std::thread loop_;
  int64_t now_ = 1700000000;
  std::vector<int64_t> published_at_;
};

TEST_F(FeaturePublisherTest, FirstAfter15sThenGathersBurstsAndWaitsForThePeriod) {
  StartService();
  Feature a = reg_.Register("A", "a"), b = reg_.Register("B", "b"), c = reg_.Register("C", "c");
  StartLoop();
  const int64_t t0 = now_;
  StepTo(t0 + 40);
  ASSERT_EQ(published_at_, (std::vector<int64_t>{t0 + 15}));
  auto first = Published()[0];
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]["state"], "Uninitialized");
  EXPECT_EQ(first[0]["severity"], "?");
  EXPECT_NE(Log().find("features.SendLoop: []api.AgentFeature{api.AgentFeature{Name:\"A\""), std::string::npos);

  // A burst after a quiet spell: seen at t0+41, gathered for 3 s, published once.
  clock_.Set(At(t0 + 40) + std::chrono::milliseconds(500));
  a.SetState(kOk);
  StepTo(t0 + 42);
  b.SetState(kFailed);
  StepTo(t0 + 50);
  ASSERT_EQ(published_at_, (std::vector<int64_t>{t0 + 15, t0 + 44}));
  auto burst = Published()[1];
  EXPECT_EQ(burst.size(), 3u);  // always the whole list
  EXPECT_EQ(States(burst), (std::map<std::string, std::string>{{"A", "Ok"}, {"B", "Failed"}, {"C", "Uninitialized"}}));
  EXPECT_NE(Log().find("features.SendLoop changed: []api.AgentFeature{api.AgentFeature{Name:\"A\""),
            std::string::npos);

  // Within the period: waits for it, then goes at once.
  c.SetState(kDisabled);
  StepTo(t0 + 70);
  ASSERT_EQ(published_at_, (std::vector<int64_t>{t0 + 15, t0 + 44, t0 + 59}));

  // Changed and changed back before the publisher looks: nothing differs, nothing is sent.
  c.SetState(kOk);
  c.SetState(kDisabled);
  StepTo(t0 + 120);
  EXPECT_EQ(published_at_.size(), 3u);
  EXPECT_FALSE(reg_.Dirty());
}

TEST_F(FeaturePublisherTest, FailedPublicationIsRetried37sLaterWithTheSameChanges) {
  StartService(R"([{"path": "/v2/hosts/3/agents/agent/features", "status": 500, "times": 2}])");
  Feature a = reg_.Register("A", "a");
  StartLoop();
  const int64_t t0 = now_;
  a.SetState(kOk);
  StepTo(t0 + 100);
  ASSERT_EQ(published_at_, (std::vector<int64_t>{t0 + 15, t0 + 52, t0 + 89}));
  auto sent = Published();
  EXPECT_EQ(sent[0], sent[2]);
  EXPECT_EQ(States(sent[2]), (std::map<std::string, std::string>{{"A", "Ok"}}));
  EXPECT_NE(Log().find(Line("WARN", "SendLoop error: HTTP Status Code: 500")), std::string::npos);
  // After the success the list is not sent again while nothing changes.
  StepTo(t0 + 160);
  EXPECT_EQ(published_at_.size(), 3u);
}

TEST_F(FeaturePublisherTest, ARestartedLoopPublishesEveryFeatureAgain) {
  StartService();
  reg_.Register("A", "a").SetState(kOk);
  reg_.Register("B", "b").SetState(kOk);
  StartLoop();
  StepTo(now_ + 16);
  ASSERT_EQ(published_at_.size(), 1u);
  StopLoop();
  // The runner calls the body again; the registry has nothing new, yet the first pass sends all.
  reg_.Register("C", "c");
  const int64_t t1 = now_;
  clock_.Set(At(t1));
  StartLoop();
  StepTo(t1 + 16);
  ASSERT_EQ(published_at_.size(), 2u);
  EXPECT_EQ(Published()[1].size(), 3u);
  const std::string log = Log();
  size_t full = 0;
  for (size_t p = log.find("features.SendLoop: "); p != std::string::npos; p = log.find("features.SendLoop: ", p + 1)) {
    ++full;
  }
  EXPECT_EQ(full, 2u) << log;
}

}  // namespace
}  // namespace bp::features
