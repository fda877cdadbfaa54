#pragma once
// Looks at every successful "serverStatus" reply of the status sampler and raises the
// approaching-max-connections event (latched until the count falls below the threshold) and
// the restart event, after which the process ends with status 31 so a supervisor starts the
// agent again against the new server. Runs inside the sampler's task; not locked.
#include <cstdint>
#include <functional>

#include "core/chan.h"
#include "core/clock.h"
#include "service/api/event.h"

namespace bp::collectors {

struct ServerStatus;

inline constexpr int kRestartExitStatus = 31;

struct StatusEventSettings {
  uint64_t host_id = 0;
  int64_t max_db_conns_threshold = 95;  // per cent of current + available
  Duration restart_exit_delay = std::chrono::seconds(5);
  // Seams: how the exit task waits, and how it is started (empty: a real sleep, a detached thread).
  std::function<void(Duration)> sleep;
  std::function<void(std::function<void()>)> start_task;
};

class StatusEventDetector {
 public:
  // `events` may be null: events are then not offered and no exit is scheduled.
  StatusEventDetector(Chan<api::Event>* events, StatusEventSettings settings)
      : events_(events), settings_(std::move(settings)) {}

  // Every successful reply, before its sample is sent. The first reply is only remembered.
  void DetectEvents(SysTime tick, const ServerStatus& reply);

  bool max_conns_raised() const { return max_conns_raised_; }

 private:
  void detectMaxConnsEvent(SysTime tick, const ServerStatus& reply);
  void detectRestart(const ServerStatus& reply);
  void serverRestarted(const std::string& message, Duration wait);
  // Offers without waiting; true when the queue took the event.
  bool SendEvent(api::Event ev);

  Chan<api::Event>* events_;
  StatusEventSettings settings_;
  bool started_ = false;
  int64_t last_uptime_ = 0;
  bool max_conns_raised_ = false;
};

}  // namespace bp::collectors
