#include "agent/entry/task_table.h"

#include <optional>

#include "runtime/process/tasks.h"

namespace bp::entry {
namespace {

class Release {
 public:
  explicit Release(TaskContext& ctx) : ctx_(ctx) {}
  ~Release() {
    if (ctx_.sub) ctx_.sub->Unsubscribe();
  }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  TaskContext& ctx_;
};

class StartEnd {
 public:
  explicit StartEnd(std::string name) : name_(std::move(name)) { checkin::Update(name_, "Started", ""); }
  ~StartEnd() { checkin::Update(name_, "Exited", ""); }
  StartEnd(const StartEnd&) = delete;
  StartEnd& operator=(const StartEnd&) = delete;

 private:
  std::string name_;
};

}  // namespace

void StartTasks(Ticker& ticker, std::vector<TaskRow> rows) {
  for (TaskRow& row : rows) {
    if (!row.when) continue;
    if (row.start) {
      if (row.exit) row.exit->try_recv();
      if (row.before_start) row.before_start();
      row.start();
      continue;
    }
    TaskContext ctx;
    if (row.report == TaskRow::Report::kStatus) {
      ctx.state = checkin::Default().StartWithTimeout(row.name);
      if (row.on_status) row.on_status(*ctx.state);
    }
    if (row.subscribe_as_status && ctx.state) {
      ctx.sub = ticker.Subscribe(ctx.state->Name());
    } else if (!row.subscription.empty()) {
      ctx.sub = row.dry_subscription ? ticker.DrySubscribe(row.subscription) : ticker.Subscribe(row.subscription);
    }
    if (row.exit) row.exit->try_recv();
    if (row.before_start) row.before_start();
    process::Go(row.name, [ctx, report = row.report, name = row.name, body = std::move(row.body)]() mutable {
      std::optional<checkin::ExitGuard> exit;
      if (ctx.state) exit.emplace(ctx.state);
      std::optional<StartEnd> start_end;
      if (report == TaskRow::Report::kStartEnd) start_end.emplace(name);
      Release release(ctx);
      body(ctx);
    });
  }
}

}  // namespace bp::entry
