/*
 * Two loops driven by ticks exchange fault events with other agents through files. The recorder
 * keeps the latest tick as its clock and writes each sufficiently recent event as a JSON file; the
 * reader lets a FaultFileScan choose files and supplies the hook that reads, decodes and offers
 * them. Start runs each loop in its own task, tied together so that the end of one brings down the
 * other.
 */
#include "agent/afd/fault_tracker.h"

#include "platform/os/shared_dir_files.h"
#include "core/text/gotext.h"
#include "core/ts.h"
#include "runtime/log/log.h"
#include "runtime/process/robustly.h"

namespace bp::afd {

namespace {

constexpr size_t kMaxFaultFileBytes = 64 * 1024;  // one event record; anything larger is not ours

// The event in the debug lines: its JSON text, which shows every field by name.
std::string Describe(const api::Event& e) {
  auto json = api::EventToJson(e);
  return json.ok() ? *json : json.error().message();
}

}  // namespace

Error Tracker::WriteFaultFile(const api::Event& event) const {
  auto json = api::EventToJson(event);
  if (!json.ok()) return json.error();
  const std::string path = os::JoinPath(NotifyDir, text::Sprintf(FaultFileName, event.UUID));
  // Other agents may list the directory at any moment, so the file must not show under its final
  // name half written.
  return os::WriteFileAtomically(path, *json + "\n", 0640);
}

void Tracker::RecordFaults(Chan<SysTime>& ticks, Chan<api::Event>& faults, const TrackerStatus& status) const {
  // Holds the clock's epoch until the first tick, so a fault that arrives before it is not judged
  // too old. A restart of this body begins there again.
  SysTime now{};
  for (;;) {
    std::optional<SysTime> tick;
    std::optional<api::Event> fault;
    int which = Select({RecvCase(ticks, tick), RecvCase(faults, fault)});
    if (which == 0) {
      if (!tick) return;
      now = *tick;
      status.ok();
      continue;
    }
    if (!fault) return;
    const SysTime start = Ts(fault->Start).Time();
    // With an Interlude of 20 s, a fault that started at 100 s is written while the latest tick is
    // at most 120 s and ignored from 121 s.
    if (start + Interlude < now) {
      log::Debugf("fault is too old, ignoring: %s", Describe(*fault));
      continue;
    }
    log::Debugf("fault is recent (%v now:%v): %s", text::FormatTime(start), text::FormatTime(now), Describe(*fault));
    // A failed write is only logged: the event is not tried again and the loop carries on.
    if (Error err = WriteFaultFile(*fault)) log::Warn(err.message());
  }
}

void Tracker::DetectFaults(Chan<SysTime>& ticks, Chan<api::Event>& read_back, const TrackerStatus& status) const {
  // Lives as long as one run of this body, so after a restart the files still in the directory
  // count as new.
  FaultFileScan scan(NotifyDir, AgentName, Interlude);
  FaultFileScan::Hooks hooks;
  hooks.hand_on = [&](const std::string& path, const std::string& name) {
    auto content = os::ReadSharedDirFile(path, kMaxFaultFileBytes);
    if (!content.ok()) {
      log::Warn(content.error().message());
      return HandOn::kDone;
    }
    auto event = api::EventFromJson(*content);
    if (!event.ok()) {
      log::Warnf("Couldn't unmarshall JSON for fault file %v: %v", name, event.error().message());
      return HandOn::kDone;
    }
    // Does not wait, so a slow receiver cannot hold up the ticks. When the queue is full the file
    // is read and decoded afresh on the next tick.
    const SendStatus sent = read_back.try_send(std::move(*event));
    if (sent == SendStatus::kFull) {
      log::Debug("couldn't send fault notification to channel");
      return HandOn::kRetry;
    }
    // A closed queue will not take the event later either, so the file is left to its normal
    // deletion instead of being retried.
    if (sent == SendStatus::kClosed) return HandOn::kDone;
    log::Println("acknowledged fault", name);
    return HandOn::kDone;
  };
  hooks.remove_failed = [](const Error& err) { log::Debug(err.message()); };
  while (auto tick = ticks.recv()) {
    if (Error err = scan.Tick(*tick, hooks)) {
      status.error();
      log::Warn(err.message());
      // A listing failure costs only this tick; the bookkeeping is kept and the next tick lists
      // again.
      continue;
    }
    status.ok();
  }
}

namespace {

// Runs one tracker task body to its end, also when the runner gives up with a panic: the
// other task is told to end and this task's subscription is released on every way out.
void RunTrackerTask(const std::function<void()>& body, Subscriber& own, Subscriber& other, TrackerStatus status) {
  struct Release {
    Subscriber& own;
    Subscriber& other;
    TrackerStatus& status;
    ~Release() {
      other.Nuke();
      own.Unsubscribe();
      status.exit();
    }
  } release{own, other, status};
  process::RunRobustly(body, process::RunOptions{});
}

}  // namespace

std::pair<Task, Task> Tracker::Start(std::shared_ptr<Subscriber> first,
                                                   std::shared_ptr<Subscriber> second, Chan<api::Event>& to_record,
                                                   Chan<api::Event>& read_back, const TrackerStatusFactory& status) {
  subs = second;
  TrackerStatus record_status = status("tracker.recordFaults");
  TrackerStatus detect_status = status("tracker.detectFaults");
  Chan<SysTime>& first_ticks = first->C();
  Chan<SysTime>& second_ticks = second->C();
  // The shared pointers are captured by value, which keeps both subscriptions alive for as long as
  // either task may use them; the tracker and the event queues are only referred to.
  Task recorder = StartTask("faultTracker1", [this, first, second, &first_ticks, &to_record, record_status] {
    RunTrackerTask([&] { RecordFaults(first_ticks, to_record, record_status); }, *first, *second, record_status);
  });
  Task reader = StartTask("faultTracker2", [this, first, second, &second_ticks, &read_back, detect_status] {
    // The roles are swapped here: this task owns the second subscription and closes the first when
    // it ends.
    RunTrackerTask([&] { DetectFaults(second_ticks, read_back, detect_status); }, *second, *first, detect_status);
  });
  return {std::move(recorder), std::move(reader)};
}

}  // namespace bp::afd
