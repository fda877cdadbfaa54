#pragma once
// The status sampler: once per tick runs "serverStatus" on its own copy of the database session,
// turns the reply into one sample of "docdb.status." points, lets the event detector look at
// it, and sends the sample on towards the fault detector. Failures are logged throttled, a lost
// server is reported as an event, and the copy is refreshed. One task; it owns its copy.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "agent/connection/session.h"
#include "agent/collectors/status_event_detector.h"
#include "core/chan.h"
#include "core/sample.h"
#include "platform/mongo/value.h"
#include "service/api/event.h"

namespace bp::collectors {

inline constexpr const char* kStatusPrefix = "docdb.status.";

struct ConnectionsData {
  int64_t Current = 0, Available = 0, TotalCreated = 0;
};
struct OpcountersData {
  int64_t Insert = 0, Query = 0, Update = 0, Delete = 0, Getmore = 0, Command = 0;
};
struct OpenData {
  int64_t NoTimeout = 0, Pinned = 0, Total = 0;
};
struct CursorData {
  int64_t TimedOut = 0;
  OpenData Open;
};
struct DocumentData {
  int64_t Deleted = 0, Inserted = 0, Returned = 0, Updated = 0;
};
struct TTLData {
  int64_t DeletedDocuments = 0, Passes = 0;
};
struct MetricsData {
  std::optional<CursorData> Cursor;  // absent when the reply has no "cursor" part
  DocumentData Document;
  TTLData TTL;
};
struct TransactionsData {
  int64_t CurrentActive = 0, CurrentInactive = 0, CurrentOpen = 0;
  int64_t TotalAborted = 0, TotalCommitted = 0, TotalStarted = 0;
};

// The decoded "serverStatus" reply.
struct ServerStatus {
  std::string Version, Host, Process;
  int64_t Uptime = 0;
  int64_t LocalTime = 0;  // milliseconds; decoded, not used
  ConnectionsData Connections;
  OpcountersData Opcounters;
  MetricsData Metrics;
  TransactionsData Transactions;
  int64_t Ok = 0;
};

// Decodes a reply; a missing key leaves its field 0, a field of the wrong kind is an error.
Result<ServerStatus> DecodeServerStatus(const mongo::Value& reply);

// Adds the connection, opcounter, metrics and transaction points under `prefix` (the uptime
// point is the caller's). The four cursor points are left out when the reply had no cursor part.
void addStatusMetrics(uint64_t host, Ts ts, std::map<std::string, Specimen, std::less<>>& points,
                      const ServerStatus& reply, const std::string& prefix);

struct StatusSamplerSettings {
  StatusEventSettings events;  // host_id there is the sample's host ID too
};

// The sampler loop; returns when `ticks` is closed. Sends on `samples` and `events` wait while
// they are full. The variables queue is only kept for the detector's sake and may be null.
void getStatus(Chan<Sample>& samples, Chan<std::map<std::string, std::string>>* variables,
               Chan<api::Event>& events, Chan<SysTime>& ticks, const connection::Session& session,
               const StatusSamplerSettings& settings);

}  // namespace bp::collectors
