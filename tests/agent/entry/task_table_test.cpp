// The entry's task table: rows start in their order, each taking its exit token just before it
// starts; a row switched off leaves its token for the orderly stop; a row that starts its own
// tasks runs on the caller's task in its turn; a body's subscription lasts as long as the body.
#include "agent/entry/task_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/eventually.h"

namespace bp::entry {
namespace {

using bp::testing::Eventually;

bool Subscribed(const Ticker& ticker, const std::string& name) {
  for (const std::string& n : ticker.SubscriptionNames())
    if (n == name) return true;
  return false;
}

// What the rows saw, shared with the body's task (which may outlive a failed test).
struct Seen {
  std::mutex mu;
  std::vector<std::string> what;
  void Note(const std::string& w) {
    std::lock_guard lk(mu);
    what.push_back(w);
  }
  bool Has(const std::string& w) {
    std::lock_guard lk(mu);
    return std::find(what.begin(), what.end(), w) != what.end();
  }
  std::string First() {
    std::lock_guard lk(mu);
    return what.empty() ? "" : what.front();
  }
};

TEST(TaskTable, RowsStartInOrderTakingTheirTokensAndSkippingSwitchedOffOnes) {
  std::shared_ptr<Ticker> ticker = Ticker::NewManual();
  auto seen = std::make_shared<Seen>();
  auto body_exit = NewExitChan(), start_exit = NewExitChan(), off_exit = NewExitChan();
  auto release = std::make_shared<Done>();
  struct ReleaseAtEnd {
    std::shared_ptr<Done> d;
    ~ReleaseAtEnd() { d->close(); }
  } release_at_end{release};

  TaskRow body;
  body.name = "body";
  body.subscription = "bodySub";
  body.exit = body_exit;
  body.before_start = [&] { seen->Note(body_exit->try_recv().ok() ? "before: token left" : "before"); };
  body.body = [seen, release](TaskContext& c) {
    seen->Note(c.sub ? "body subscribed" : "body");
    release->wait();
  };
  TaskRow off;
  off.name = "off";
  off.when = false;
  off.exit = off_exit;
  off.start = [&] { seen->Note("off started"); };
  TaskRow starter;
  starter.name = "starter";
  starter.exit = start_exit;
  starter.start = [&] { seen->Note(start_exit->try_recv().ok() ? "start: token left" : "start"); };
  std::vector<TaskRow> rows;
  rows.push_back(std::move(body));
  rows.push_back(std::move(off));
  rows.push_back(std::move(starter));
  StartTasks(*ticker, std::move(rows));

  // Each row's token was taken before its turn; the start row ran on this task, in its turn.
  EXPECT_EQ(seen->First(), "before");
  EXPECT_TRUE(seen->Has("start"));
  EXPECT_FALSE(seen->Has("off started"));
  // The switched-off row's token stays, so a stop does not wait for a task that never ran.
  EXPECT_TRUE(off_exit->try_recv().ok());

  Eventually([&] { return seen->Has("body subscribed"); });
  EXPECT_TRUE(Subscribed(*ticker, "bodySub"));
  release->close();
  Eventually([&] { return !Subscribed(*ticker, "bodySub"); });
}

}  // namespace
}  // namespace bp::entry
