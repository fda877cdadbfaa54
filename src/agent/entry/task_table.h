#pragma once
// The entry's tasks as a table: each row names a task, the ticker subscription it holds, how it
// reports in the task table and the exit queue whose birth token is taken just before it starts.
// `StartTasks` does the wiring the same way for every row: the subscription is released and the
// status closed on every way out of the body, and the body runs under the process's panic
// catcher. A part that starts its own tasks (under the restart runner, or with a sender of its
// own) is a row too: its `start` runs on the entry's task in the row's turn.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/ticker.h"
#include "service/reports/checkin/checkin.h"

namespace bp::entry {

// What a running task body is handed.
struct TaskContext {
  std::shared_ptr<Subscriber> sub;       // null without a subscription
  std::shared_ptr<checkin::State> state;  // null unless the row asks for a status handle
};

struct TaskRow {
  enum class Report {
    kNone,      // the body reports itself (or nothing)
    kStartEnd,  // "Started" before the body, "Exited" after it, under `name`
    kStatus,    // a status handle with a time-out under `name`, exited on every way out
  };
  std::string name;
  // False: the row is skipped (its option switches the task off).
  bool when = true;
  // The ticker subscription; "" for none. With kStatus and `subscribe_as_status`, the
  // subscription takes the status handle's name.
  std::string subscription;
  bool subscribe_as_status = false;
  // A dry subscription takes no ticks; it only holds the ticker's finish until the task ends.
  bool dry_subscription = false;
  Report report = Report::kNone;
  // Its birth token is taken out just before the task starts; the task gives it back (or closes
  // the queue) when it has really ended, and the orderly stop waits for that.
  std::shared_ptr<Chan<int>> exit;
  // Runs on the entry's task just before the task starts: what the task reads once at its start
  // and nobody may change after it.
  std::function<void()> before_start;
  // The task's body, run on a task of its own with the subscription and status above.
  std::function<void(TaskContext&)> body;
  // In place of a body: runs on the entry's task, for a part that starts its own tasks and
  // holds its own subscriptions (or, for the explain enable signal, hands a value to a task
  // already running). Only `name`, `when`, `exit` and `before_start` apply to such a row.
  std::function<void()> start;
  // Given the status handle (kStatus) right after it is made and before the task subscribes:
  // a feature that mirrors the task attaches here.
  std::function<void(checkin::State&)> on_status;
};

// Starts every row in order on `ticker`.
void StartTasks(Ticker& ticker, std::vector<TaskRow> rows);

}  // namespace bp::entry
