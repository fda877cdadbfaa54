// The event queue and sender: events at once, rate-limited types only when due, against the
// recording service.
#include "service/reports/events/event_reporter.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/http/curl_transport.h"
#include "service/report_service.h"

namespace bp::events {
namespace {

using bp::testing::ReportServiceTest;
using std::chrono::hours;
using std::chrono::seconds;

// The UUID is built from the message, so an event with message "a" shows up in the log as
// u-a/1700000000 with the default start.
api::Event Make(const std::string& type, const std::string& message, uint32_t start = 1700000000) {
  api::Event e;
  e.Type = type;
  e.Message = message;
  e.UUID = "u-" + message;
  e.Start = start;
  e.Host = 4;
  return e;
}

class EventReporterTest : public ReportServiceTest {
 protected:
  // Reads back what the service recorded, in order of arrival. A request that was answered with an
  // error is listed too, which the failure test relies on.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& b : Bodies("/v2/events")) out.push_back(b["message"]);
    return out;
  }
  // Only the database connection type is held back by this reporter; with the default period it
  // may go out once an hour.
  Reporter MakeReporter(Duration period = hours(1)) {
    return Reporter(CreateVia(client_), period, {std::string(kDatabaseConnectionError)});
  }
  const std::string dce_{kDatabaseConnectionError};
};

TEST_F(EventReporterTest, SendEventNeverWaits) {
  EXPECT_FALSE(SendEvent(nullptr, Make("x", "1")));
  // Room for one event: the first send fills the queue, so the second has to return false at once.
  // A send that blocked would hang here, as nothing receives until the last line.
  Chan<api::Event> q(1);
  EXPECT_TRUE(SendEvent(&q, Make("x", "1")));
  EXPECT_FALSE(SendEvent(&q, Make("x", "2")));
  EXPECT_NE(Log().find("Unable to send event - events channel full."), std::string::npos);
  EXPECT_EQ(q.recv()->Message, "1");
}

TEST_F(EventReporterTest, OtherTypesArePostedAtOnceWithoutLimit) {
  StartService();
  Reporter r = MakeReporter();
  for (const char* m : {"a", "b", "c"}) r.OnEvent(Make("Server Restart", m));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"a", "b", "c"}));
  auto first = Bodies("/v2/events")[0];
  EXPECT_EQ(first["type"], "Server Restart");
  EXPECT_EQ(first["group"], "system");
  EXPECT_NE(Log().find("created event u-a/1700000000 (Server Restart)"), std::string::npos) << Log();
}

TEST_F(EventReporterTest, RateLimitedTypeOnlyLatestAndOnlyWhenDue) {
  StartService();
  Reporter r = MakeReporter();
  // Times are handed to OnTick as arguments, so hours pass without any waiting.
  const SysTime t = At(1700000000);
  r.OnEvent(Make(dce_, "first"));
  EXPECT_TRUE(Messages().empty()) << "held for the next tick";
  r.OnTick(t + seconds(1));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"first"}));

  // A minute later: not due, dropped at the tick after it arrived.
  r.OnEvent(Make(dce_, "second"));
  r.OnTick(t + seconds(62));
  // This tick is well past the hour, so "second" would be posted here had the previous tick kept
  // it.
  r.OnTick(t + hours(2));  // nothing pending any more
  EXPECT_EQ(Messages().size(), 1u);

  // Exactly the period after the last report: not due either.
  r.OnEvent(Make(dce_, "third"));
  r.OnTick(t + seconds(1) + hours(1));
  EXPECT_EQ(Messages().size(), 1u);

  // Three between two ticks, and due: only the last of them.
  for (const char* m : {"4a", "4b", "4c"}) r.OnEvent(Make(dce_, m));
  // 3601 seconds after the report at t+1s, the first whole second that is due. It also shows that
  // the empty tick at t+2h did not count as a report, or this one would still be held.
  r.OnTick(t + seconds(2) + hours(1));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"first", "4c"}));

  // At the end a pending event goes regardless of the period.
  r.OnEvent(Make(dce_, "last"));
  r.Flush();
  EXPECT_EQ(Messages(), (std::vector<std::string>{"first", "4c", "last"}));
}

TEST_F(EventReporterTest, AFailedReportIsDroppedAndStillCountsAsTheLastReport) {
  // The two 500 answers are used up by "lost" and "fails".
  StartService(R"([{"path": "/v2/events", "status": 500, "times": 2}])");
  Reporter r = MakeReporter();
  r.OnEvent(Make("Fault", "lost"));
  EXPECT_NE(Log().find(Line("WARN", "error sending event to API: HTTP Status Code: 500")), std::string::npos);
  const SysTime t = At(1700000000);
  r.OnEvent(Make(dce_, "fails"));
  r.OnTick(t);
  r.OnEvent(Make(dce_, "too soon"));
  // Only 30 seconds after the failed attempt, so "too soon" is dropped. The next tick then finds
  // neither it nor "fails" to send.
  r.OnTick(t + seconds(30));
  r.OnTick(t + seconds(60));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"lost", "fails"})) << "no retry of a failed event";
}

class EventTaskTest : public EventReporterTest {
 protected:
  // ReportEvents gets no list of types, so the rate-limited one is registered before the thread
  // starts. The subscription is also made here first, so ticks_ is set before either thread uses
  // it.
  void Start() {
    AddRateLimitedType(dce_);
    ticker_ = Ticker::NewManual();
    sub_ = ticker_->Subscribe("sendEvents");
    ticks_ = &sub_->C();
    task_ = std::thread([this] {
      ReportEvents(CreateVia(client_), queue_, *ticks_, hours(1), &done_);
      sub_->Unsubscribe();
    });
  }
  // The ticker has to stop before the join: the sender returns when its ticks end, and joining
  // first would wait forever.
  void Stop() {
    ticker_->Stop();
    task_.join();
  }
  void TearDown() override {
    // Covers a test that left early on a failed ASSERT; destroying a thread that is still joinable
    // would terminate the program. The base teardown comes after, since the task uses client_.
    if (task_.joinable()) Stop();
    EventReporterTest::TearDown();
  }
  std::shared_ptr<Ticker> ticker_;
  std::shared_ptr<Subscriber> sub_;
  Chan<SysTime>* ticks_ = nullptr;
  Chan<api::Event> queue_{kQueueCapacity};
  Done done_;
  std::thread task_;
};

TEST_F(EventTaskTest, PostsAtOnceOnTheTickAndFlushesWhenTheTicksEnd) {
  StartService();
  Start();
  ASSERT_TRUE(SendEvent(&queue_, Make("Long Query", "at once")));
  ASSERT_TRUE(WaitForRequests(1, "/v2/events"));
  ASSERT_TRUE(SendEvent(&queue_, Make(dce_, "on the tick")));
  ASSERT_TRUE(WaitFor([&] { return queue_.size() == 0; }));
  EXPECT_EQ(Messages().size(), 1u);
  Tick(*ticker_, *ticks_, At(1700000001));
  ASSERT_TRUE(WaitForRequests(2, "/v2/events"));
  ASSERT_TRUE(SendEvent(&queue_, Make(dce_, "pending at the stop")));
  ASSERT_TRUE(WaitFor([&] { return queue_.size() == 0; }));
  // The stop cancels the service's requests before it ends the ticks.
  struct Reset {
    ~Reset() { http::ResetRequestCancelForTesting(); }
  } reset;
  http::CancelRequests(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  Stop();
  EXPECT_EQ(Log().find("error sending event to API"), std::string::npos) << Log();
  EXPECT_TRUE(done_.closed());
  EXPECT_TRUE(ticker_->FinishCh().closed());
  EXPECT_EQ(Messages(), (std::vector<std::string>{"at once", "on the tick", "pending at the stop"}));
}

TEST_F(EventTaskTest, ClosingTheQueueAloneDoesNotEndTheSender) {
  StartService();
  Start();
  queue_.close();
  // Each tick is still taken: the sender runs on.
  Tick(*ticker_, *ticks_, At(1700000001));
  Tick(*ticker_, *ticks_, At(1700000002));
  Settle(*ticks_);
  EXPECT_FALSE(done_.closed());
  Stop();
  EXPECT_TRUE(done_.closed());
  EXPECT_TRUE(Messages().empty());
}

}  // namespace
}  // namespace bp::events
