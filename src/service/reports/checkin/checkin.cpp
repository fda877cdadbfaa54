#include "service/reports/checkin/checkin.h"

#include <utility>

#include "core/text/gotext.h"
#include "core/ident.h"
#include "core/text/outside_text.h"
#include "platform/os/random.h"
#include "core/ts.h"
#include "platform/os/process_io.h"
#include "runtime/log/log.h"
#include "runtime/process/panic.h"

namespace bp::checkin {

// The status setters all end here. The exit check comes before the table write, so a refused
// report leaves the entry as it was. Holding mu_ throughout gives the callback the statuses in the
// order they were stored.
void State::change(std::string_view status, const std::string& event) {
  std::lock_guard lk(mu_);
  if (exited_) throw process::Panic("checkin " + std::string(status) + " for exited " + name_);
  std::string refined = table_->Update(name_, status, event);
  if (status == kExited) exited_ = true;
  if (callback_) callback_(refined);
}

void State::CondOk(bool ok) { change(ok ? kOK : kError, ""); }
void State::Error(const std::string& msg) { change(kError, msg); }
void State::Exit() { change(kExited, ""); }
void State::ExitPanicking() {
  // Storing Error first makes Update leave the following Exited unrefined; straight after OK it
  // would turn into ExitedOK.
  change(kError, "");
  change(kExited, "");
}
std::string State::Get() const { return table_->Get(name_); }
void State::Ok() { change(kOK, ""); }
void State::Subscribe(Callback cb) {
  std::lock_guard lk(mu_);
  callback_ = std::move(cb);
}
void State::Unfinished(const std::string& msg) { change(kUnfinished, msg); }
void State::Warn(const std::string& msg) { change(kWarn, msg); }

ExitGuard::~ExitGuard() noexcept(false) {
  // The count is compared with the one at construction, not with zero: a guard made while another
  // exception unwinds starts at 1, and leaving its scope normally still gives 1 and a plain Exit.
  if (std::uncaught_exceptions() > uncaught_) {
    // A second exception now would end the process; the panic already in flight says more.
    try {
      state_->ExitPanicking();
    } catch (...) {
    }
    return;
  }
  state_->Exit();
}

void Table::Setup(const std::string& agent_name, const std::string& version, const std::string& build_version,
                  std::shared_ptr<api::Client> client) {
  std::lock_guard lk(mu_);
  record_.Pid = static_cast<int64_t>(os::ProcessId());
  record_.Version = version;
  record_.Started = record_.Ts = Ts::Now();
  auto blank = build_version.rfind(' ');
  // "2.1 abc" has its last blank at index 3 and yields "abc"; text with no blank, or with its only
  // one at index 0, yields an empty sha.
  record_.Sha = (blank != std::string::npos && blank > 0) ? build_version.substr(blank + 1) : std::string();
  agent_name_ = agent_name;
  client_ = std::move(client);
}

std::string Table::Update(const std::string& task, std::string_view status, const std::string& event) {
  std::lock_guard lk(mu_);
  std::string stored(status);
  // The word now in the table decides: OK or Started gives ExitedOK, Warn gives ExitedWarn, while
  // Error or Unfinished keeps Exited.
  if (status == kExited) {
    auto it = tasks_.find(task);
    const std::string before = it == tasks_.end() ? std::string() : it->second.Status;
    if (before.empty() || before == kOK || before == kStarted || before == kExitedOK) {
      stored = kExitedOK;
    } else if (before == kWarn || before == kExitedWarn) {
      stored = kExitedWarn;
    }
  }
  // The whole entry is replaced, so an exit with an empty event also drops the text of the error
  // before it.
  tasks_[task] = api::AgentTaskStatus{task, stored, event, Ts::Now()};
  return stored;
}

std::string Table::Get(const std::string& task) const {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(task);
  return it == tasks_.end() ? std::string() : it->second.Status;
}

std::shared_ptr<State> Table::StartWithTimeout(const std::string& name, Duration) {
  log::Debugln("checkin start for", name);
  Update(name, kStarted, "");
  return std::make_shared<State>(this, name);
}

api::AgentStatus Table::Snapshot() const {
  std::lock_guard lk(mu_);
  api::AgentStatus r = record_;
  r.Tasks.emplace();
  for (const auto& [name, st] : tasks_) r.Tasks->push_back(st);
  return r;
}

void Table::Send(uint64_t host_id) {
  api::AgentStatus record;
  std::string agent;
  std::shared_ptr<api::Client> client;
  {
    std::lock_guard lk(mu_);
    record_.Ts = Ts::Now();
    record = record_;
    record.Tasks.emplace();
    record.Tasks->reserve(tasks_.size());
    for (const auto& [name, st] : tasks_) record.Tasks->push_back(st);
    agent = agent_name_;
    client = client_;
  }
  if (!client) {
    log::Warnln("checkin failed:", "no service client set up");
    return;
  }
  api::Reply r = client->Agents.CheckIn(host_id, agent, record);
  if (r.err) {
    log::Warnln("checkin failed:", text::ForLog(r.err));
  } else if (r.response && r.response->StatusCode() != 200) {
    log::Println("checkin failed with http status", r.response->StatusCode(), text::ForLog(r.response->Status()));
  } else {
    log::Println("checkin OK");
  }
}

uint32_t CheckinSeed(const std::string& seed_text, uint64_t host_id) {
  return static_cast<uint32_t>(IDFromString(text::Sprintf("%s:%d", seed_text, host_id)));
}

// A now of 125 is rounded up to 180, so the next check-in falls in the minute starting at 180.
uint32_t NextCheckin(uint32_t now, uint32_t seed) { return Ts(now).Ceil(60).RandomlyWithinNext(60, {seed}); }

void Table::SendLoop(const std::string& seed_text, uint64_t host_id, Chan<SysTime>& ticks) {
  const uint32_t seed = CheckinSeed(seed_text, host_id);
  uint32_t next = 0;
  while (auto tick = ticks.recv()) {
    const uint32_t now = Ts::FromTime(*tick);
    if (next != 0 && now < next) continue;
    Send(host_id);
    // Set whether or not Send succeeded, so a failed check-in waits for its next regular turn.
    next = NextCheckin(now, seed);
    log::Debugln("\tCheckin done! Go again at", text::FormatTime(Ts(next).Time()));
  }
}

Table& Default() {
  static Table* table = new Table();  // never destroyed: tasks may report until the process ends
  return *table;
}

namespace {

api::Event AgentEvent(uint64_t host_id, std::string type, std::string message) {
  api::Event e;
  e.Start = Ts::Now();
  e.UUID = os::Rand(16);
  e.Host = host_id;
  e.Type = std::move(type);
  e.Level = "info";
  e.Message = std::move(message);
  return e;
}

}  // namespace

void SendStartupEvent(api::Client& client, uint64_t host_id, const std::string& name, const std::string& version) {
  api::Event e = AgentEvent(host_id, "Agent Startup", text::Sprintf("%s starting version %s", name, version));
  if (client.Events.Create(e).err) {
    log::Println("could not send agent startup event to API");
  } else {
    log::Println("sent agent startup event to API");
  }
}

void SendShutdownEvent(api::Client& client, uint64_t host_id, const std::string& message) {
  log::Println("sending shutdown event");
  api::Event e = AgentEvent(host_id, "Agent Shutdown", message);
  if (api::Reply r = client.Events.Create(e); r.err) log::Println("could not send shutdown event:", text::ForLog(r.err));
}

}  // namespace bp::checkin
