#pragma once
// Feature states: each capability of the agent (the database connection, query samples,
// explains, ...) holds a Feature handle and reports its state into one process-wide registry; a
// publisher task sends the whole registry to the service when something visible changed,
// gathering bursts and trying again after a failure.
//
// Threading: one registry lock guards the map, the dirty flag and every field of every record;
// each Feature operation holds it for its whole step, the publisher only while it builds its
// lists (the service call runs outside it). MirrorCheckin's callback runs under the task
// handle's mutex and then takes the registry lock; the registry never calls into the task
// table while holding its lock.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "service/api/client.h"
#include "service/reports/checkin/checkin.h"
#include "service/api/records.h"

namespace bp::features {

using ServiceState = uint8_t;
inline constexpr ServiceState kUninitialized = 1;
inline constexpr ServiceState kUnsupported = 2;
inline constexpr ServiceState kDisabled = 3;
inline constexpr ServiceState kInitializing = 4;
inline constexpr ServiceState kCancelled = 5;
inline constexpr ServiceState kOk = 6;
inline constexpr ServiceState kSetupRequired = 7;
inline constexpr ServiceState kTemporaryFailure = 8;
inline constexpr ServiceState kFailed = 9;

using ServiceStateSeverity = uint8_t;
inline constexpr ServiceStateSeverity kSeverityDefault = 0;  // the state's own severity
inline constexpr ServiceStateSeverity kSeverityInfo = 1;
inline constexpr ServiceStateSeverity kSeverityWarn = 2;
inline constexpr ServiceStateSeverity kSeverityError = 3;

// "Uninitialized" .. "Failed"; any other value "?".
std::string StateText(ServiceState s);
// "info", "warn", "error"; any other value "?".
std::string SeverityText(ServiceStateSeverity s);
// The severity a state gets when none is given (0 for a value outside 1..9).
ServiceStateSeverity DefaultSeverity(ServiceState s);

class Registry;
namespace detail {
struct Record;
}

// A capability's handle on its record. Cheap to copy; every copy names the same record. A
// default-made Feature names no record and ignores every call, so an unwired capability cannot
// crash the agent.
// Invalid states or severities and blank attribute keys raise bp::process::Panic.
class Feature {
 public:
  Feature() = default;

  // Follows a task's statuses: each new status of `task` sets this feature's state. Takes the
  // task handle's one callback slot; the task's current status is not applied at once.
  void MirrorCheckin(checkin::State& task) const;
  // What a later "Ok" becomes; state 1 stands for no override. Panics "invalid state" outside
  // state 1..9 or severity 0..3.
  void OverrideOkState(ServiceState state, ServiceStateSeverity severity, const std::string& extra) const;
  void SetAttribute(const std::string& key, const std::string& value) const;
  void SetState(ServiceState state) const { SetStateExtra(state, kSeverityDefault, ""); }
  // Panics "invalid state" outside state 2..9 or severity 0..3.
  void SetStateExtra(ServiceState state, ServiceStateSeverity severity, const std::string& extra) const;
  void SetStateIf(ServiceState if_state, ServiceState state, ServiceStateSeverity severity,
                  const std::string& extra) const;
  void SetStateIfNot(ServiceState if_state, ServiceState state, ServiceStateSeverity severity,
                     const std::string& extra) const;

  // The record's current published form (tests and diagnostics).
  api::AgentFeature Published() const;

 private:
  friend class Registry;
  Feature(Registry* reg, std::shared_ptr<detail::Record> rec) : reg_(reg), rec_(std::move(rec)) {}

  Registry* reg_ = nullptr;
  std::shared_ptr<detail::Record> rec_;
};

// What the publisher sends through: PublishFeatures of the service's agents.
using PublishFunc =
    std::function<api::Reply(uint64_t host_id, const std::string& agent, const std::vector<api::AgentFeature>& features)>;
PublishFunc PublishVia(std::shared_ptr<api::Client> client);

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A new record in state "Uninitialized" (replacing one of the same name); marks the
  // registry dirty.
  Feature Register(const std::string& name, const std::string& description);

  // The publisher task: first after 15 s, then at most every 15 s, 3 s of gathering after a
  // quiet spell, 37 s after a failure. Returns when `ticks` is closed; a new call (a restart
  // after a panic) publishes every feature again.
  void SendLoop(const std::string& agent_name, uint64_t host_id, const PublishFunc& publish, Chan<SysTime>& ticks);

  bool Dirty() const;
  // Clears the dirty flag and returns what it was (tests).
  bool TakeDirty();
  // Every feature's published form, sorted by name.
  std::vector<api::AgentFeature> List() const;

 private:
  friend class Feature;
  void set_state(detail::Record& r, ServiceState state, ServiceStateSeverity severity, const std::string& extra);

  mutable std::mutex mu_;  // the registry lock
  std::map<std::string, std::shared_ptr<detail::Record>> features_;  // guarded by mu_
  bool dirty_ = false;  // guarded by mu_
};

// The process's registry and its registration.
Registry& Default();
inline Feature Register(const std::string& name, const std::string& description) {
  return Default().Register(name, description);
}

// The %#v text of a feature list as the publisher logs it.
std::string SharpV(const std::vector<api::AgentFeature>& list);

}  // namespace bp::features
