#pragma once
// Agents of one family on a host tell each other about faults through files in a shared
// directory. The tracker writes one fault file per fault this agent reports at its start, and
// hands other agents' recent fault files to the high-alert task, deleting them a few seconds
// later. It never touches its own files. Two tasks: the recorder and the reader; the reader
// alone owns the bookkeeping of files seen.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/task.h"
#include "agent/afd/fault_file_scan.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/ticker.h"
#include "service/api/event.h"

namespace bp::afd {

// How a tracker task reports its health ("OK", or "Error" with an empty text) and its end.
struct TrackerStatus {
  std::function<void()> ok = [] {};
  std::function<void()> error = [] {};
  std::function<void()> exit = [] {};
};

// Gives the status of the task of that name ("tracker.recordFaults", "tracker.detectFaults").
using TrackerStatusFactory = std::function<TrackerStatus(const std::string& task)>;

struct Tracker {
  std::string NotifyDir;      // the directory shared by the agents ("log-dir")
  Duration Interlude{};       // how old a fault may be and still count ("fault-interlude")
  std::string FaultFileName;  // a format with one %s for the event's "uuid"
  std::string AgentName;      // files whose name holds it are this agent's and never read

  // Writes this agent's faults: one fault file per event received, unless it started more than
  // Interlude before the latest tick. Returns when either queue is closed.
  void RecordFaults(Chan<SysTime>& ticks, Chan<api::Event>& faults, const TrackerStatus& status) const;

  // Reads other agents' fault files on every tick and offers each recent one to `read_back`
  // without waiting. Returns when the tick queue is closed.
  void DetectFaults(Chan<SysTime>& ticks, Chan<api::Event>& read_back, const TrackerStatus& status) const;

  // One fault file for `event`; the error text when it could not be written.
  Error WriteFaultFile(const api::Event& event) const;

  // Starts the recorder on `first` and the reader on `second`, each under the restart-on-panic
  // runner (1 panic per second, 1 s). When either task ends it closes the other's tick queue so
  // both end, then unsubscribes its own subscription and reports its exit. The queues and the
  // tracker must outlive both tasks; the caller joins or detaches the threads.
  std::pair<Task, Task> Start(std::shared_ptr<Subscriber> first, std::shared_ptr<Subscriber> second,
                                            Chan<api::Event>& to_record, Chan<api::Event>& read_back,
                                            const TrackerStatusFactory& status);

  std::shared_ptr<Subscriber> subs;  // the second subscription, kept by Start
};

}  // namespace bp::afd
