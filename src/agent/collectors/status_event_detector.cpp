/*
 * Compares each reply with state kept from earlier ones. The first call only stores the uptime as
 * a baseline, so a restart needs two replies to show. Later calls check the connection count, then
 * the uptime, and store the new uptime last, because the restart check needs the old one. A
 * restart offers an event and hands a delayed process exit to another task, so the sampler is not
 * held up by the wait.
 */
#include "agent/collectors/status_event_detector.h"

#include <thread>

#include "core/task.h"
#include "agent/collectors/status_sampler.h"
#include "core/text/gotext.h"
#include "core/ident.h"
#include "platform/os/random.h"
#include "core/ts.h"
#include "runtime/process/fatal.h"
#include "runtime/log/log.h"
#include "service/reports/events/event_reporter.h"

namespace bp::collectors {

void StatusEventDetector::DetectEvents(SysTime tick, const ServerStatus& reply) {
  if (!started_) {
    started_ = true;
    last_uptime_ = reply.Uptime;
    max_conns_raised_ = false;
    return;
  }
  detectMaxConnsEvent(tick, reply);
  detectRestart(reply);
  last_uptime_ = reply.Uptime;
}

void StatusEventDetector::detectMaxConnsEvent(SysTime tick, const ServerStatus& reply) {
  const int64_t current = reply.Connections.Current;
  const int64_t available = reply.Connections.Available;
  // The fraction is cut off: 900 current and 103 available at 95 per cent give 952.85, so 952
  // connections already count as crossing.
  const auto threshold = static_cast<int64_t>(static_cast<double>(current + available) *
                                              static_cast<double>(settings_.max_db_conns_threshold) / 100);
  if (max_conns_raised_) {
    // While latched, no event is raised; a count below the threshold only re-arms the check for
    // later replies.
    max_conns_raised_ = current >= threshold;
    return;
  }
  if (current < threshold) return;
  api::Event ev;
  ev.Type = "Approaching Max Connections";
  ev.Level = "warn";
  ev.Metric = "docdb.status.connections.current";
  ev.Start = Ts::FromTime(tick).seconds();
  ev.UUID = os::Rand(16);
  ev.Host = settings_.host_id;
  ev.Message = text::Sprintf("Current connections of %d crossed threshold limit of %d", current, threshold);
  if (SendEvent(std::move(ev))) {
    // Latched only once the queue took the event, so a refused one is tried again on the next
    // reply.
    max_conns_raised_ = true;
  } else {
    log::Warn("Unable to queue event for max db connections threshold");
  }
}

void StatusEventDetector::detectRestart(const ServerStatus& reply) {
  if (reply.Uptime < last_uptime_) {
    serverRestarted(text::Sprintf("uptime %d -> %d", last_uptime_, reply.Uptime), settings_.restart_exit_delay);
  }
}

void StatusEventDetector::serverRestarted(const std::string& message, Duration wait) {
  api::Event ev;
  ev.Type = "Database Server Restart";
  ev.Level = "warn";
  ev.Metric = "mongo.status.uptime";
  ev.Start = Ts::Now().seconds();
  ev.UUID = os::Rand(16);
  ev.Host = settings_.host_id;
  ev.Message = message;
  SendEvent(std::move(ev));
  if (!events_) return;
  auto sleep = settings_.sleep;
  // Captures copies and not `this`, since the task may outlive the detector.
  auto body = [sleep, wait] {
    if (sleep) {
      sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
    process::Fatalln(kRestartExitStatus, "database server restart/failover detected; exiting");
  };
  if (settings_.start_task) {
    settings_.start_task(body);
  } else {
    StartTask("restartExit", body).detach();
  }
}

bool StatusEventDetector::SendEvent(api::Event ev) { return events::SendEvent(events_, ev); }

}  // namespace bp::collectors
