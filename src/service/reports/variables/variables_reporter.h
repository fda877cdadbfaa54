#pragma once
// The variables reporter: producers send maps of host variables whenever they read them; this
// task keeps the values that changed, sends them 5 s after the latest change as one report,
// and after a failed report tries again every 300 to 899 s (drawn once per change) with the
// same values plus whatever changed meanwhile. Between changes it gets no ticks at all.
//
// Threading: one task owns the pending values and the schedule; the last-known values live at
// process scope behind their own mutex.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/chan.h"
#include "core/ticker.h"
#include "service/api/client.h"
#include "service/reports/checkin/checkin.h"

namespace bp::variables {

using VarMap = std::map<std::string, std::string>;
inline constexpr size_t kQueueCapacity = 10;

// The last value seen of every variable name. Thread-safe.
class LastKnown {
 public:
  // Records `value` and returns true unless `only_changes` is set and the name already holds
  // it (a name never seen counts as holding the empty text).
  bool Record(const std::string& name, const std::string& value, bool only_changes);

 private:
  std::mutex mu_;
  VarMap values_;  // guarded by mu_
};
LastKnown& ProcessLastKnown();

// What the reporter sends through: ReportVariables of the service's hosts.
using ReportFunc = std::function<api::Reply(uint64_t host_id, const VarMap& vars)>;
ReportFunc ReportVia(std::shared_ptr<api::Client> client);

struct Options {
  LastKnown* last_known = nullptr;      // null: the process's
  checkin::Table* table = nullptr;      // null: the process's
  std::function<uint32_t()> draw;       // a number in 0..599; empty: uniform random
};

// The task's state and steps; SendVarsToAPI runs them in a loop.
class Reporter {
 public:
  Reporter(ReportFunc report, uint64_t host_id, Subscriber& sub, checkin::State& state, bool only_changes,
           Options options);

  // Keeps the changed values of `vars` and, while this cycle was re-armed fewer than 10
  // times, moves the report to 5 ticks from now.
  void OnVars(const VarMap& vars);
  // Sends what is pending. Returns false when the task should end (queue closed, nothing left).
  bool OnTick();
  // The queue was closed. Returns false when the task should end now (nothing pending).
  bool OnQueueClosed();
  // The ticks ended: logs what is left unsent.
  void OnTicksClosed();

  const VarMap& pending() const { return pending_; }

 private:
  ReportFunc report_;
  const uint64_t host_id_;
  Subscriber& sub_;
  checkin::State& state_;
  const bool only_changes_;
  LastKnown& last_known_;
  std::function<uint32_t()> draw_;
  VarMap pending_;
  int rearmed_ = 0;
  bool hammered_logged_ = false;
  bool queue_closed_ = false;
};

// The task body: takes the handle "SendVarsToAPI", subscribes to `ticker` under the same name
// with deliveries stopped, and reports until the ticks end (or the queue closes with nothing
// left to send). Unsubscribes and exits its handle on every way out.
void SendVarsToAPI(Chan<VarMap>& queue, const ReportFunc& report, uint64_t host_id, Ticker& ticker,
                   bool only_changes, Options options = {});

}  // namespace bp::variables
