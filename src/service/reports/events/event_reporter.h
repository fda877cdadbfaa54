#pragma once
// The event reporter: events found by the samplers and detectors travel through one queue to
// one sender task, which posts most at once. Rate-limited types (the agent entry adds "Database
// Connection Error") are reported at most once per resend period: only the latest event of the
// type since the previous tick, and only when more than the period passed since the last report;
// an event that is not due is dropped.
//
// Threading: any number of tasks write to the queue; one sender task reads it and owns the
// pending reports. The rate-limited set is written before the sender starts and read after.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/chan.h"
#include "core/clock.h"
#include "service/api/client.h"
#include "service/api/records.h"

namespace bp::events {

inline constexpr size_t kQueueCapacity = 40;
inline constexpr std::string_view kDatabaseConnectionError = "Database Connection Error";

// What the sender posts through: Create of the service's events.
using CreateFunc = std::function<api::Reply(api::Event& event)>;
CreateFunc CreateVia(std::shared_ptr<api::Client> client);

// Offers a copy of `event` without waiting: false when there is no queue or it is full (logged
// at debug level).
bool SendEvent(Chan<api::Event>* queue, const api::Event& event);

// The process's rate-limited types. Add before the sender starts.
void AddRateLimitedType(const std::string& type);
std::set<std::string> RateLimitedTypes();

// The sender's state and steps; ReportEvents runs them in a loop. Owned by one task.
class Reporter {
 public:
  Reporter(CreateFunc create, Duration resend_period, std::set<std::string> rate_limited)
      : create_(std::move(create)), resend_period_(resend_period), rate_limited_(std::move(rate_limited)) {}

  // Posts the event at once, or keeps it as its type's pending event.
  void OnEvent(api::Event event);
  // Posts each pending event that is due at tick time `t`, and drops those that are not.
  void OnTick(SysTime t);
  // Posts every pending event, due or not (the ticks have ended).
  void Flush();

 private:
  struct Pending {
    std::optional<api::Event> event;
    std::optional<SysTime> last_report;
  };
  bool post(api::Event& event);

  CreateFunc create_;
  const Duration resend_period_;
  const std::set<std::string> rate_limited_;
  std::map<std::string, Pending> pending_;
};

// The sender task. Reads `queue` (until it closes) and `ticks` together; when `ticks` closes it
// posts what is pending, closes `done` (when given) and returns.
void ReportEvents(const CreateFunc& create, Chan<api::Event>& queue, Chan<SysTime>& ticks, Duration resend_period,
                  Done* done);

}  // namespace bp::events
