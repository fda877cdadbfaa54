#pragma once
// The records exchanged with the monitoring service as JSON. Member names, order and omission
// rules are the service protocol: Encode writes them as Go's encoding/json does (through
// gojson), Decode reads members by name without regard to case and ignores unknown ones.
// std::optional marks what Go distinguishes as never made (written null) from empty ([] / {} /
// ""); plain containers are the omitted-when-empty ones. Records are plain values.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/text/json.h"
#include "service/api/event.h"

namespace bp::api {

struct Query {
  uint64_t Id = 0;  // as text
  uint32_t Created = 0;
  std::string Type{};
  std::string Digest{};
  std::optional<std::map<std::string, std::vector<std::string>>> Tags{};
  friend bool operator==(const Query&, const Query&) = default;
};

struct RuleResult {
  std::string Id{};
  std::string Message{};  // omit
  friend bool operator==(const RuleResult&, const RuleResult&) = default;
};

struct ExplainError {
  int64_t Code = 0;
  std::string CodeStr{};
  std::string Message{};
  friend bool operator==(const ExplainError&, const ExplainError&) = default;
};

struct QuerySample {
  uint64_t Query = 0;  // as text
  std::string Database{};
  std::string User{};
  std::string Origin{};
  std::string ApplicationName{};
  uint64_t Host = 0;
  uint32_t Ts = 0;
  double Latency = 0;
  std::optional<std::string> Text{};  // bytes, Base64
  bool Truncated = false;
  std::string SampleError{};      // omit
  uint32_t SampleWarnings = 0;  // omit
  nlohmann::json Plan{};          // omit when null
  std::optional<std::vector<RuleResult>> FailedRules{};  // key "FailedRules"; null when never made
  std::optional<bp::api::ExplainError> ExplainError{};        // omit
  std::string ConnectionId{};                            // omit
  std::map<std::string, std::string> Internal{};         // never written or read
  std::string TextEmptyReason{};                         // omit

  bool CanExplain() const { return !Truncated && SampleError.empty() && Text && !Text->empty(); }
  friend bool operator==(const QuerySample&, const QuerySample&) = default;
};

struct Host {
  uint64_t ID = 0;
  std::string UUID{};
  uint32_t Created = 0;
  uint32_t Updated = 0;
  uint32_t Deleted = 0;
  uint32_t LastSeen = 0;
  uint64_t Parent = 0;
  uint64_t Cluster = 0;
  std::string Name{};
  std::optional<std::string> DisplayName{};  // omit when missing
  std::optional<std::vector<std::string>> Bindings{};
  std::string Type{};
  std::string Description{};
  int64_t Status = 0;
  std::optional<std::vector<nlohmann::json>> Tags{};
  std::string Os{};
  std::string Arch{};
  std::map<std::string, std::string> Options{};      // omit
  std::map<std::string, std::string> Credentials{};  // omit
  uint32_t Discovered = 0;
  bool Hidden = false;
  bool IsNameUnique = false;
  friend bool operator==(const Host&, const Host&) = default;
};

struct Agent {
  std::string AgentName{};  // key "agent"
  uint64_t OsHost = 0;
  uint64_t TargetHost = 0;
  std::string Version{};
  std::string CurrentVersion{};
  std::string CDNPath{};
  std::string Checksum{};
  std::string ChecksumSha256{};
  bool AutoUpgrade = false;
  bool IsSupervisor = false;
  bool Running = false;
  bool Enabled = false;
  bool Active = false;
  bool NeedsRestart = false;
  int64_t CommandsPending = 0;
  std::string Status{};
  uint32_t LastSuccessTs = 0;
  uint32_t LastErrorTs = 0;
  std::string LastErrorDesc{};
  std::string LastErrorEvent{};
  uint32_t LastSeen = 0;
  std::map<std::string, std::string> Config{};  // omit
  friend bool operator==(const Agent&, const Agent&) = default;
};

struct AgentTaskStatus {
  std::string Name{};
  std::string Status{};
  std::string Event{};
  uint32_t Ts = 0;
  friend bool operator==(const AgentTaskStatus&, const AgentTaskStatus&) = default;
};

struct AgentStatus {
  int64_t Pid = 0;
  std::string Version{};
  uint32_t Started = 0;
  std::string Sha{};
  uint32_t Ts = 0;
  std::optional<std::vector<AgentTaskStatus>> Tasks{};
  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

struct AgentFeature {
  std::string Name{};
  std::string Description{};
  std::string State{};
  std::string Severity{};
  std::string StateExtra{};  // key "extra"
  std::map<std::string, std::string> Attributes{};  // omit
  uint32_t Ts = 0;
  friend bool operator==(const AgentFeature&, const AgentFeature&) = default;
};

struct Assert {
  uint64_t ID = 0;
  uint64_t Host = 0;
  uint32_t AssertType = 0;
  uint32_t CheckTs = 0;
  uint32_t LastSeen = 0;
  bool Passed = false;
  uint8_t Suppressed = 0;
  uint32_t UserSuppressed = 0;
  std::string Condition{};
  std::string Message{};
  std::string Severity{};
  uint64_t ObjectsID = 0;  // omit
  std::string Objects{};     // raw JSON text, omit when empty
  friend bool operator==(const Assert&, const Assert&) = default;
};

struct ConfigElem {
  std::optional<std::string> Value{};  // null when missing
  std::string Source{};                // omit
  bool Sensitive = false;            // omit
  friend bool operator==(const ConfigElem&, const ConfigElem&) = default;
};

struct ConfigData {
  std::optional<std::map<std::string, ConfigElem>> Elems{};  // key "Elems"
  friend bool operator==(const ConfigData&, const ConfigData&) = default;
};

struct Tag {
  std::string Key{};
  std::string Value{};
  friend bool operator==(const Tag&, const Tag&) = default;
  friend auto operator<=>(const Tag&, const Tag&) = default;
};
struct TagHash {
  size_t operator()(const Tag& t) const noexcept;
};

struct TagsPayload {
  std::optional<std::vector<Tag>> Additions{};
  std::optional<std::vector<std::string>> Removals{};
  friend bool operator==(const TagsPayload&, const TagsPayload&) = default;
};

struct Command {
  uint64_t Id = 0;
  std::string CommandText{};  // key "command"
  std::string Result{};
  friend bool operator==(const Command&, const Command&) = default;
};

struct MetricPoint {
  uint32_t X = 0;
  double Y = 0;
  friend bool operator==(const MetricPoint&, const MetricPoint&) = default;
};

struct MetricSeries {
  std::string Name{};
  uint32_t StartTs = 0;
  std::optional<std::vector<MetricPoint>> Points{};
  friend bool operator==(const MetricSeries&, const MetricSeries&) = default;
};

struct HostMetrics {
  uint64_t Host = 0;
  std::optional<std::vector<MetricSeries>> Metrics{};
  friend bool operator==(const HostMetrics&, const HostMetrics&) = default;
};

struct DeadlockSample {
  uint64_t Query = 0;
  std::optional<std::string> Text{};  // bytes, Base64
  friend bool operator==(const DeadlockSample&, const DeadlockSample&) = default;
};

struct Deadlock {
  uint64_t Id = 0;
  uint64_t Host = 0;
  uint32_t Ts = 0;
  std::string HostType{};
  std::string DatabaseName{};     // omit
  std::string DatabaseVersion{};  // omit
  std::optional<std::string> Details{};  // bytes, Base64
  std::vector<uint64_t> Queries{};       // omit
  std::vector<DeadlockSample> Samples{};  // omit
  friend bool operator==(const Deadlock&, const Deadlock&) = default;
};

struct HostID {
  int64_t ID = 0;
  std::string Hash{};
  uint32_t Env = 0;
  friend bool operator==(const HostID&, const HostID&) = default;
};

struct HostAgents {
  bp::api::Host Host{};
  std::optional<std::vector<Agent>> Agents{};
  friend bool operator==(const HostAgents&, const HostAgents&) = default;
};

struct HostAgentsRequest {
  uint64_t Parent = 0;  // omit
  std::optional<std::vector<HostAgents>> Data{};
  friend bool operator==(const HostAgentsRequest&, const HostAgentsRequest&) = default;
};

// The service's per-host result (its Go name, Result, would hide bp::Result here).
struct HostAgentsResult {
  int64_t StatusCode = 0;
  std::string Description{};  // omit
  friend bool operator==(const HostAgentsResult&, const HostAgentsResult&) = default;
};

struct HostAgentsResponse {
  std::optional<std::vector<HostAgents>> Data{};
  std::optional<std::vector<HostAgentsResult>> Results{};
  friend bool operator==(const HostAgentsResponse&, const HostAgentsResponse&) = default;
};

// Reply envelopes.
struct AgentList {
  std::optional<std::vector<Agent>> Data{};
  int64_t Expires = 0;  // omit
  friend bool operator==(const AgentList&, const AgentList&) = default;
};
struct CommandContainer {
  std::optional<std::vector<Command>> Data{};
  friend bool operator==(const CommandContainer&, const CommandContainer&) = default;
};
struct HostList {
  std::optional<std::vector<bp::api::Host>> Data{};
  friend bool operator==(const HostList&, const HostList&) = default;
};
struct WaitTypeExclusions {
  std::optional<std::vector<std::string>> Data{};
  friend bool operator==(const WaitTypeExclusions&, const WaitTypeExclusions&) = default;
};

// Query parameters, never sent as JSON.
struct SampleFilter {
  uint64_t Query = 0;
  std::vector<uint64_t> Hosts{};
  uint64_t From = 0;
  uint64_t Until = 0;
  bool NestText = false;
  unsigned Limit = 0;
  friend bool operator==(const SampleFilter&, const SampleFilter&) = default;
};
struct WaitTypeParams {
  std::string HostType{};
  std::string DBName{};
  std::string DBVersion{};
  friend bool operator==(const WaitTypeParams&, const WaitTypeParams&) = default;
};

// Every record that travels as JSON, for the declarations below and their definitions.
#define BP_API_RECORDS(X) \
  X(Event) X(Query) X(RuleResult) X(ExplainError) X(QuerySample) X(Host) X(Agent) X(AgentTaskStatus) \
  X(AgentStatus) X(AgentFeature) X(Assert) X(ConfigElem) X(ConfigData) X(Tag) X(TagsPayload) \
  X(Command) X(MetricPoint) X(MetricSeries) X(HostMetrics) X(DeadlockSample) X(Deadlock) X(HostID) \
  X(HostAgents) X(HostAgentsRequest) X(HostAgentsResult) X(HostAgentsResponse) X(AgentList) \
  X(CommandContainer) X(HostList) X(WaitTypeExclusions)

// One writer and one reader per record. Write appends the record as one JSON value; Read fills
// the fields present in `v` (an object, or null for no change) and gives the first type error.
#define BP_RECORD_IO(T)                      \
  void Write(text::Writer& w, const T& r); \
  Error Read(const nlohmann::json& v, T& r);
BP_API_RECORDS(BP_RECORD_IO)
#undef BP_RECORD_IO

// A list of records as one JSON array (an empty list is []).
template <class T>
void Write(text::Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& r : list) Write(w, r);
  w.EndArray();
}

// The JSON text of a record or list, or the encoding error (a NaN or infinite float).
template <class T>
Result<std::string> Encode(const T& r) {
  text::Writer w;
  Write(w, r);
  return w.Finish();
}

// A record from a JSON text (syntax and type errors reported).
template <class T>
Result<T> Decode(std::string_view body) {
  auto v = text::Parse(body);
  if (!v.ok()) return v.error();
  T r{};
  if (Error e = Read(*v, r)) return e;
  return r;
}

}  // namespace bp::api
