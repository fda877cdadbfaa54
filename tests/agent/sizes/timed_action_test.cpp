#include "agent/sizes/timed_action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/service_peer.h"
#include "core/eventually.h"
#include "runtime/log/log_capture.h"

namespace bp::sizes {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using bp::testing::LogCapture;
using namespace std::chrono_literals;

// Timer options that post into `sent` and read `clock`.
TimerOptions Recording(std::vector<api::Event>* sent, const MonoClock* clock, Duration max, std::string level = "") {
  TimerOptions o;
  o.MaxExpected = max;
  o.LevelDone = std::move(level);
  o.Clock = clock;
  o.Client = [sent](api::Event& e) {
    sent->push_back(e);
    return api::Reply{};
  };
  return o;
}

struct TimedRun {
  const char* name;
  bool average;   // the timer has a moving average
  Duration seed;  // a value already in that average; 0: a fresh one
  Duration run;
  Duration max;
  std::string level;
  bool exceeded;
  std::string message;     // of the event, when exceeded
  const char* log_label;   // of the line, when exceeded
};

TEST(TimedActionTest, ExceedsOnTheAverageWhenThereIsOneAndLogsAtTheChosenLevel) {
  const TimedRun runs[] = {
      // A fresh average takes its first value as it is: a first run of 3 s is over 2 s at once.
      {"fresh average", true, 0s, 3s, 2s, "", true, "Action \"list\" completed after 3s", "[WARN]"},
      {"no limit", false, 0s, 3h, 0s, "", false, "", ""},
      // 1 s in the average, then 3 s: the average (1s + 2s*2/31) is under 2 s, though the run is not.
      {"average under", true, 1s, 3s, 2s, "", false, "", ""},
      // The message shows the average, not the run.
      {"average over", true, 1s, 3s, 1s, "crit", true, "Action \"list\" completed after 1.129032258s", "[ERROR]"},
      {"info level", true, 1s, 3s, 1s, "info", true, "Action \"list\" completed after 1.129032258s", "[INFO]"},
  };
  for (const TimedRun& r : runs) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    ManualMonoClock clock;
    std::vector<api::Event> sent;
    process::SimpleEWMA avg;
    if (r.seed > 0s) avg.Add(static_cast<double>(r.seed.count()));
    Timer t(nullptr, 77, "list", Recording(&sent, &clock, r.max, r.level), r.average ? &avg : nullptr);
    clock.Advance(r.run);
    EXPECT_EQ(t.Done(), r.run);  // the run, never the average
    EXPECT_EQ(t.Exceeded(), r.exceeded);
    ASSERT_EQ(sent.size(), r.exceeded ? 1u : 0u);
    if (!r.exceeded) continue;
    EXPECT_EQ(sent[0].Type, "Stale Action");
    EXPECT_EQ(sent[0].Message, r.message);
    EXPECT_EQ(sent[0].Level, r.level.empty() ? "warn" : r.level);
    EXPECT_EQ(sent[0].Host, 77u);
    EXPECT_FALSE(sent[0].UUID.empty());
    EXPECT_THAT(log.Text(), HasSubstr(std::string(r.log_label) + " pid["));
    EXPECT_THAT(log.Text(), HasSubstr("] Stale Action: " + r.message + "\n"));
  }
}

TEST(TimedActionTest, ASecondDoneReturnsTheSameTimeAndSendsNothingMore) {
  ManualMonoClock clock;
  std::vector<api::Event> sent;
  EwmaContext ctx(nullptr, 1, Recording(&sent, &clock, 2s), std::make_unique<process::SimpleEWMA>());
  Timer t = ctx.Start("fetching database names");
  clock.Advance(5s);
  EXPECT_EQ(t.Done(), 5s);
  clock.Advance(5s);
  EXPECT_EQ(t.Done(), 5s);
  EXPECT_EQ(sent.size(), 1u);
  // The context's one average saw the run once.
  EXPECT_DOUBLE_EQ(ctx.Average().Value(), 5e9);
}

TEST(TimedActionTest, AFailedEventIsLoggedAndDoesNotChangeTheResult) {
  LogCapture log;
  ManualMonoClock clock;
  TimerOptions o;
  o.MaxExpected = 1s;
  o.EvtTypeDone = "Size Metrics Aborted";
  o.MsgDone = [](Duration d) { return "took " + text::FormatDuration(d); };
  o.Clock = &clock;
  o.Client = [](api::Event&) { return api::Reply{nullptr, Error::New("connection refused")}; };
  Timer t(nullptr, 1, "x", o, nullptr);
  clock.Advance(1500ms);
  EXPECT_EQ(t.Done(), 1500ms);
  EXPECT_TRUE(t.Exceeded());
  EXPECT_THAT(log.Text(), HasSubstr("] failed to send 'Size Metrics Aborted' event (took 1.5s): connection refused"));
}

TEST(TimedActionTest, WithAnApiClientTheEventIsPostedToTheService) {
  bp::testing::RecordingService service;
  ManualMonoClock clock;
  TimerOptions o;
  o.MaxExpected = 2s;
  o.EvtTypeDone = "Size Metrics Aborted";
  o.MsgDone = [](Duration d) { return text::Sprintf("DatabaseNames poll time exceeded, lasting %v. Disabling size metrics", d); };
  o.Clock = &clock;
  o.Client = [](api::Event&) -> api::Reply { ADD_FAILURE() << "the options' client was used"; return {}; };
  EwmaContext ctx(service.client(), 4242, o, std::make_unique<process::SimpleEWMA>());
  Timer t = ctx.Start("fetching database names");
  clock.Advance(3s);
  t.Done();
  auto posts = service.RequestsTo("POST", "/v2/events");
  ASSERT_EQ(posts.size(), 1u);
  nlohmann::json body = nlohmann::json::parse(posts[0]["body"].get<std::string>());
  EXPECT_EQ(body["type"], "Size Metrics Aborted");
  EXPECT_EQ(body["group"], "system");
  EXPECT_EQ(body["level"], "warn");
  EXPECT_EQ(body["message"], "DatabaseNames poll time exceeded, lasting 3s. Disabling size metrics");
  EXPECT_EQ(body["host"].dump(), "4242");
}

}  // namespace
}  // namespace bp::sizes
