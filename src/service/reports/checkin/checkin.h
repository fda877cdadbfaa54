#pragma once
// The process-wide task status table, the per-task status handles and the agent's check-in.
// Every long-running task reports a status word (and an event text) under its name; once a
// minute the whole table goes to the service with the agent's process id, version, start time
// and build sha. Also the "Agent Startup" and "Agent Shutdown" events.
//
// Threading: the table lock guards the table and the check-in record; the service call of Send
// runs outside it. Each State has a mutex of its own, held for a whole status change, callback
// included. Lock order: a handle's mutex, then the table lock, never the reverse; so a status
// callback must not change the same handle, and nothing under the table lock calls out.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "service/api/client.h"
#include "service/api/records.h"

namespace bp::checkin {

inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kTimeout = "Timeout";  // set by nothing here; features map it
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

class Table;

// One task's handle on its entry. Owned by the task; Subscribe lets one other part (a feature)
// follow the task's statuses. After "Exited" was stored through it, every further status change
// is a programming error and raises bp::process::Panic("checkin <status> for exited <name>").
class State {
 public:
  using Callback = std::function<void(const std::string& status)>;

  State(Table* table, std::string name) : table_(table), name_(std::move(name)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void CondOk(bool ok);
  void Error(const std::string& msg);
  // Plain exit: "Exited", refined by the status before it.
  void Exit();
  // Exit while unwinding from a panic: "Error" (empty event), then "Exited". The caller lets
  // the panic continue unchanged.
  void ExitPanicking();
  std::string Get() const;
  const std::string& Name() const { return name_; }
  void Ok();
  // Makes `cb` the one status callback, replacing any earlier one. It is called with the
  // refined status on the changing task, under this handle's mutex.
  void Subscribe(Callback cb);
  void Unfinished(const std::string& msg);
  void Warn(const std::string& msg);

 private:
  void change(std::string_view status, const std::string& event);

  Table* table_;
  const std::string name_;
  std::mutex mu_;       // held for a whole status change; taken before the table lock
  Callback callback_;   // guarded by mu_
  bool exited_ = false;  // guarded by mu_
};

// Runs the handle's exit on every way out of a scope: ExitPanicking when the scope is left by
// an exception (which then continues), Exit otherwise.
class ExitGuard {
 public:
  explicit ExitGuard(std::shared_ptr<State> state)
      : state_(std::move(state)), uncaught_(std::uncaught_exceptions()) {}
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;
  ~ExitGuard() noexcept(false);

 private:
  std::shared_ptr<State> state_;
  int uncaught_;
};

// The task status table and the check-in record. The process has one (Default()); tests make
// their own.
class Table {
 public:
  // Fills the check-in record (pid, version, start time, the build sha: the text after the last
  // blank of build_version when that blank is not its first character) and keeps the agent
  // name and the client for Send.
  void Setup(const std::string& agent_name, const std::string& version, const std::string& build_version,
             std::shared_ptr<api::Client> client);
  // Stores {task, status, event, now} and returns the stored status: "Exited" is refined to
  // "ExitedOK" / "ExitedWarn" / "Exited" by the status the task had before.
  std::string Update(const std::string& task, std::string_view status, const std::string& event);
  // The task's stored status, empty when it has none.
  std::string Get(const std::string& task) const;
  // Logs "checkin start for <name>", stores "Started" and returns a new handle. The timeout has
  // no effect (every caller passes 0).
  std::shared_ptr<State> StartWithTimeout(const std::string& name, Duration timeout = Duration::zero());

  // One check-in: the record with Ts = now and every table entry, posted outside the lock.
  // Failures are logged, never repeated here.
  void Send(uint64_t host_id);
  // The check-in task: at once on the first tick, then once a minute at a second chosen from
  // the host (seed_text, host_id) and the minute. Returns when `ticks` is closed.
  void SendLoop(const std::string& seed_text, uint64_t host_id, Chan<SysTime>& ticks);

  // The record as Send would post it now (Tasks sorted by name), for tests.
  api::AgentStatus Snapshot() const;

 private:
  mutable std::mutex mu_;                         // the table lock
  std::map<std::string, api::AgentTaskStatus> tasks_;  // guarded by mu_
  api::AgentStatus record_;                            // guarded by mu_
  std::string agent_name_;                        // guarded by mu_
  std::shared_ptr<api::Client> client_;           // guarded by mu_
};

// The process's table.
Table& Default();

// The process table's operations, as every task calls them.
inline void Setup(const std::string& agent_name, const std::string& version, const std::string& build_version,
                  std::shared_ptr<api::Client> client) {
  Default().Setup(agent_name, version, build_version, std::move(client));
}
inline std::string Update(const std::string& task, std::string_view status, const std::string& event) {
  return Default().Update(task, status, event);
}
inline std::shared_ptr<State> StartWithTimeout(const std::string& name, Duration timeout = Duration::zero()) {
  return Default().StartWithTimeout(name, timeout);
}
inline void Send(uint64_t host_id) { Default().Send(host_id); }
inline void SendLoop(const std::string& seed_text, uint64_t host_id, Chan<SysTime>& ticks) {
  Default().SendLoop(seed_text, host_id, ticks);
}

// The schedule's seed: the low 32 bits of IDFromString("<seed_text>:<host_id>").
uint32_t CheckinSeed(const std::string& seed_text, uint64_t host_id);
// The second from which the loop checks in next, after a check-in at `now` (whole Unix
// seconds): a second inside the minute that begins at `now` rounded up to a whole minute.
uint32_t NextCheckin(uint32_t now, uint32_t seed);

// Posts the "Agent Startup" event ("<name> starting version <version>") and logs the outcome.
void SendStartupEvent(api::Client& client, uint64_t host_id, const std::string& name, const std::string& version);
// Posts the "Agent Shutdown" event with `message` and logs a failure.
void SendShutdownEvent(api::Client& client, uint64_t host_id, const std::string& message);

}  // namespace bp::checkin
