// The variables reporter: only changes, 5 s after the latest, retried after a failure, against
// the recording service and a ticker stepped by hand.
#include "service/reports/variables/variables_reporter.h"

#include <gtest/gtest.h>

#include <thread>

#include "service/report_service.h"

namespace bp::variables {
namespace {

using bp::testing::ReportServiceTest;

class VariablesReporterTest : public ReportServiceTest {
 protected:
  void SetUp() override {
    ReportServiceTest::SetUp();
    ticker_ = Ticker::NewManual();
    sub_ = ticker_->Subscribe("SendVarsToAPI");
    sub_->SetPeriod(0, 0);
    ticks_ = &sub_->C();
    state_ = table_.StartWithTimeout("SendVarsToAPI");
  }
  Reporter Make(uint32_t r) {
    Options o;
    o.last_known = &last_;
    o.table = &table_;
    o.draw = [r] { return r; };
    return Reporter(ReportVia(client_), 8, *sub_, *state_, true, std::move(o));
  }
  // Delivers ticks one by one until the subscription gets one (taken); returns how many were
  // delivered, or 0 when none came within `limit`.
  int TicksUntilDelivery(int limit = 1000) {
    for (int i = 1; i <= limit; ++i) {
      ticker_->deliver(At(++now_));
      if (ticks_->try_recv().ok()) return i;
    }
    return 0;
  }
  std::vector<nlohmann::json> Reports() { return Bodies("/v2/hosts/8/"); }

  LastKnown last_;
  checkin::Table table_;
  std::shared_ptr<checkin::State> state_;
  std::shared_ptr<Ticker> ticker_;
  std::shared_ptr<Subscriber> sub_;
  Chan<SysTime>* ticks_ = nullptr;
  int64_t now_ = 1700000000;
};

TEST_F(VariablesReporterTest, OnlyChangesAreReportedFiveTicksAfterTheChange) {
  StartService();
  Reporter r = Make(123);
  EXPECT_EQ(TicksUntilDelivery(), 0) << "idle: no ticks before a change";
  r.OnVars({{"version", "5.0.0"}, {"empty", ""}});  // a first value that is empty is no change
  EXPECT_EQ(r.pending(), (VarMap{{"version", "5.0.0"}}));
  EXPECT_EQ(TicksUntilDelivery(), 5);
  EXPECT_TRUE(r.OnTick());
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Requests("/v2/hosts/8/")[0]["path"], "/v2/hosts/8/variables");
  EXPECT_EQ(Reports()[0], nlohmann::json::parse(R"({"version":"5.0.0"})"));
  EXPECT_EQ(state_->Get(), "OK");
  EXPECT_NE(Log().find("sending 1 variables to API"), std::string::npos);
  // Delivered once, then stopped again; the same map again arms nothing.
  r.OnVars({{"version", "5.0.0"}});
  EXPECT_TRUE(r.pending().empty());
  EXPECT_EQ(TicksUntilDelivery(), 0);
  EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(VariablesReporterTest, ElevenChangesOneSecondApart) {
  StartService();
  Reporter r = Make(0);
  for (int i = 0; i < 11; ++i) {
    r.OnVars({{"v" + std::to_string(10 + i), "1"}});
    if (i < 10) {
      EXPECT_EQ(TicksUntilDelivery(1), 0) << i;  // each change moves the report on
    }
  }
  // The tenth change armed the last schedule: 5 ticks after it, one of which has passed.
  EXPECT_EQ(TicksUntilDelivery(), 4);
  r.OnTick();
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].size(), 11u);
  const std::string log = Log();
  EXPECT_NE(log.find("SendVarsToAPI hammered by map[v10:1 v11:1 v12:1 v13:1 v14:1 v15:1 v16:1 v17:1 v18:1 v19:1]"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("hammered"), log.rfind("hammered"));
  // A later cycle hammered again does not log it again.
  for (int i = 0; i < 11; ++i) r.OnVars({{"w" + std::to_string(i), "1"}});
  EXPECT_EQ(Log().find("hammered"), Log().rfind("hammered"));
}

TEST_F(VariablesReporterTest, AFailedReportIsRetriedAfterTheDrawnPeriodWithNewValuesMerged) {
  StartService(R"([
    {"path": "/v2/hosts/8/variables", "status": 500, "times": 1},
    {"path": "/v2/hosts/8/variables", "status": 202, "times": 1}
  ])");
  Reporter r = Make(100);
  r.OnVars({{"a", "1"}});
  EXPECT_EQ(TicksUntilDelivery(), 5);
  EXPECT_TRUE(r.OnTick());
  EXPECT_EQ(state_->Get(), "Error");
  EXPECT_NE(Log().find(Line("WARN", "error sending variables: HTTP Status Code: 500")), std::string::npos);
  EXPECT_EQ(TicksUntilDelivery(), 400);  // r + 300
  r.OnTick();
  EXPECT_NE(Log().find(Line("WARN", "error sending variables: 202 202 Accepted")), std::string::npos) << Log();
  // A change meanwhile moves the retry to 5 ticks after it and joins the report.
  EXPECT_EQ(TicksUntilDelivery(10), 0);
  r.OnVars({{"b", "2"}});
  EXPECT_EQ(TicksUntilDelivery(), 5);
  r.OnTick();
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], reports[1]);
  EXPECT_EQ(reports[2], nlohmann::json::parse(R"({"a":"1","b":"2"})"));
  EXPECT_EQ(state_->Get(), "OK");
  EXPECT_EQ(TicksUntilDelivery(), 0);
}

TEST_F(VariablesReporterTest, ATimeOutIsAFailureLikeAnyOther) {
  StartService(R"([{"path": "/v2/hosts/8/variables", "delay_ms": 3000, "times": 1}])");
  client_->SetTimeout(std::chrono::milliseconds(300));
  Reporter r = Make(0);
  r.OnVars({{"a", "1"}});
  EXPECT_EQ(TicksUntilDelivery(), 5);
  r.OnTick();
  EXPECT_EQ(state_->Get(), "Error");
  EXPECT_EQ(r.pending(), (VarMap{{"a", "1"}}));
  EXPECT_NE(Log().find(Line("WARN", "error sending variables:")), std::string::npos);
  EXPECT_EQ(TicksUntilDelivery(), 300);
}

class VariablesTaskTest : public ReportServiceTest {
 protected:
  void Start() {
    ticker_ = Ticker::NewManual();
    task_ = std::thread([this] {
      Options o;
      o.last_known = &last_;
      o.table = &table_;
      o.draw = [] { return 7u; };
      SendVarsToAPI(queue_, ReportVia(client_), 8, *ticker_, true, std::move(o));
    });
    ASSERT_TRUE(WaitFor([&] { return table_.Get("SendVarsToAPI") == "Started"; }));
  }
  // Ticks until a report reaches the service (the task may arm its schedule a little later
  // than the map left the queue; undelivered ticks are simply not seen).
  bool TickUntilReports(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      ticker_->deliver(At(1700000001 + i));
      if (Requests("/v2/hosts/8/").size() >= n) return true;
      std::this_thread::yield();
    }
    return WaitForRequests(n, "/v2/hosts/8/", std::chrono::seconds(5));
  }
  void TearDown() override {
    if (task_.joinable()) {
      ticker_->Stop();
      task_.join();
    }
    ReportServiceTest::TearDown();
  }
  LastKnown last_;
  checkin::Table table_;
  Chan<VarMap> queue_{kQueueCapacity};
  std::shared_ptr<Ticker> ticker_;
  std::thread task_;
};

TEST_F(VariablesTaskTest, ReportsAndEndsWhenTheQueueClosesAfterTheReport) {
  StartService();
  Start();
  ASSERT_TRUE(queue_.send({{"a", "1"}}));
  ASSERT_TRUE(WaitFor([&] { return queue_.size() == 0; }));
  queue_.close();
  ASSERT_TRUE(TickUntilReports(1));
  task_.join();  // ends by itself after the successful report
  EXPECT_EQ(table_.Get("SendVarsToAPI"), "ExitedOK");
  ticker_->Stop();
  EXPECT_TRUE(ticker_->FinishCh().closed()) << "the task unsubscribed";
}

TEST_F(VariablesTaskTest, ShutdownWithPendingValuesLogsTheirCountAndSendsNothing) {
  StartService();
  Start();
  ASSERT_TRUE(queue_.send({{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(WaitFor([&] { return queue_.size() == 0; }));
  ticker_->Stop();
  task_.join();
  EXPECT_TRUE(Requests().empty());
  EXPECT_NE(Log().find(Line("WARN", "exiting SendVarsToAPI with 2 unsent variables")), std::string::npos) << Log();
  EXPECT_EQ(table_.Get("SendVarsToAPI"), "ExitedOK");
  EXPECT_TRUE(ticker_->FinishCh().closed());
}

TEST_F(VariablesTaskTest, ClosedQueueWithNothingPendingEndsAtOnce) {
  StartService();
  Start();
  queue_.close();
  task_.join();
  EXPECT_TRUE(Requests().empty());
  ticker_->Stop();
  EXPECT_TRUE(ticker_->FinishCh().closed());
}

}  // namespace
}  // namespace bp::variables
