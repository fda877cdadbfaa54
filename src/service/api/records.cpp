#include "service/api/records.h"

#include <functional>
#include <type_traits>

namespace bp::api {
namespace {

using text::FieldReader;
using text::Writer;

// How a member travels beyond what its C++ type says. A form is a type, so that the writer and
// the reader pick their code when they are compiled; forms combine with |.
template <unsigned Flags>
struct Form {
  static constexpr unsigned flags = Flags;
  template <unsigned Other>
  constexpr Form<Flags | Other> operator|(Form<Other>) const {
    return {};
  }
};
constexpr Form<0> kPlain;
constexpr Form<1u << 0> kOmitEmpty;  // Go's omitempty: left out when zero, false, empty or never made
constexpr Form<1u << 1> kText;       // Go's ",string": an unsigned number as a JSON string of digits
constexpr Form<1u << 2> kBytes;      // Go's []byte: standard Base64 text (null when never made)
constexpr Form<1u << 3> kRaw;        // Go's json.RawMessage: JSON text kept as it stands (compacted)

// Whether form F has every flag of the form given.
template <class F, class G>
constexpr bool Has(G) {
  return (F::flags & G::flags) == G::flags;
}

// `R` is the record `T`, read-only (writing) or not (reading).
template <class R, class T>
concept Is = std::is_same_v<std::remove_const_t<R>, T>;

// The field list of each record, walked by the writer and the reader alike: v.Record gives the
// Go type name that read errors carry, then v(key, member[, form]) names the members in the
// order Go writes them. A member not listed never travels.

template <class V>
void Fields(V& v, Is<Event> auto& r) {
  v.Record("Event");
  v("start", r.Start);
  v("uuid", r.UUID);
  v("host", r.Host);
  v("type", r.Type);
  v("category", r.Category, kOmitEmpty);
  v("group", r.Group);
  v("metric", r.Metric);
  v("duration", r.Duration);
  v("level", r.Level);
  v("score", r.Score);
  v("digest", r.Digest, kText);
  v("message", r.Message);
  v("meta", r.Meta);
  v("action", r.Action, kOmitEmpty);
  v("alert", r.Alert, kOmitEmpty);
  v("internal", r.Internal, kOmitEmpty);
  v("resolved", r.Resolved, kOmitEmpty);
}

template <class V>
void Fields(V& v, Is<Query> auto& r) {
  v.Record("Query");
  v("id", r.Id, kText);
  v("created", r.Created);
  v("type", r.Type);
  v("digest", r.Digest);
  v("tags", r.Tags);
}

template <class V>
void Fields(V& v, Is<RuleResult> auto& r) {
  v.Record("RuleResult");
  v("id", r.Id);
  v("message", r.Message, kOmitEmpty);
}

template <class V>
void Fields(V& v, Is<ExplainError> auto& r) {
  v.Record("ExplainError");
  v("code", r.Code);
  v("codeStr", r.CodeStr);
  v("message", r.Message);
}

template <class V>
void Fields(V& v, Is<QuerySample> auto& r) {
  v.Record("QuerySample");
  v("query", r.Query, kText);
  v("db", r.Database);
  v("user", r.User);
  v("origin", r.Origin);
  v("applicationName", r.ApplicationName);
  v("host", r.Host);
  v("ts", r.Ts);
  v("latency", r.Latency);
  v("text", r.Text, kBytes);
  v("truncated", r.Truncated);
  v("sampleerror", r.SampleError, kOmitEmpty);
  v("samplewarnings", r.SampleWarnings, kOmitEmpty);
  v("plan", r.Plan, kOmitEmpty);
  v("FailedRules", r.FailedRules);
  v("explainError", r.ExplainError, kOmitEmpty);
  v("connectionId", r.ConnectionId, kOmitEmpty);
  v("textEmptyReason", r.TextEmptyReason, kOmitEmpty);
}

template <class V>
void Fields(V& v, Is<Host> auto& r) {
  v.Record("Host");
  v("id", r.ID);
  v("uuid", r.UUID);
  v("created", r.Created);
  v("updated", r.Updated);
  v("deleted", r.Deleted);
  v("lastSeen", r.LastSeen);
  v("parent", r.Parent);
  v("cluster", r.Cluster);
  v("name", r.Name);
  v("displayName", r.DisplayName, kOmitEmpty);
  v("bindings", r.Bindings);
  v("type", r.Type);
  v("description", r.Description);
  v("status", r.Status);
  v("tags", r.Tags);
  v("os", r.Os);
  v("arch", r.Arch);
  v("options", r.Options, kOmitEmpty);
  v("credentials", r.Credentials, kOmitEmpty);
  v("discovered", r.Discovered);
  v("hidden", r.Hidden);
  v("isNameUnique", r.IsNameUnique);
}

template <class V>
void Fields(V& v, Is<Agent> auto& r) {
  v.Record("Agent");
  v("agent", r.AgentName);
  v("osHost", r.OsHost);
  v("targetHost", r.TargetHost);
  v("version", r.Version);
  v("currentVersion", r.CurrentVersion);
  v("cdnPath", r.CDNPath);
  v("checksum", r.Checksum);
  v("checksumSha256", r.ChecksumSha256);
  v("autoUpgrade", r.AutoUpgrade);
  v("isSupervisor", r.IsSupervisor);
  v("running", r.Running);
  v("enabled", r.Enabled);
  v("active", r.Active);
  v("needsRestart", r.NeedsRestart);
  v("commandsPending", r.CommandsPending);
  v("status", r.Status);
  v("lastSuccessTs", r.LastSuccessTs);
  v("lastErrorTs", r.LastErrorTs);
  v("lastErrorDesc", r.LastErrorDesc);
  v("lastErrorEvent", r.LastErrorEvent);
  v("lastSeen", r.LastSeen);
  v("config", r.Config, kOmitEmpty);
}

template <class V>
void Fields(V& v, Is<AgentTaskStatus> auto& r) {
  v.Record("AgentTaskStatus");
  v("name", r.Name);
  v("status", r.Status);
  v("event", r.Event);
  v("ts", r.Ts);
}

template <class V>
void Fields(V& v, Is<AgentStatus> auto& r) {
  v.Record("AgentStatus");
  v("pid", r.Pid);
  v("version", r.Version);
  v("started", r.Started);
  v("sha", r.Sha);
  v("ts", r.Ts);
  v("tasks", r.Tasks);
}

template <class V>
void Fields(V& v, Is<AgentFeature> auto& r) {
  v.Record("AgentFeature");
  v("name", r.Name);
  v("description", r.Description);
  v("state", r.State);
  v("severity", r.Severity);
  v("extra", r.StateExtra);
  v("attributes", r.Attributes, kOmitEmpty);
  v("ts", r.Ts);
}

template <class V>
void Fields(V& v, Is<Assert> auto& r) {
  v.Record("Assert");
  v("id", r.ID);
  v("host", r.Host);
  v("assertType", r.AssertType);
  v("checkTs", r.CheckTs);
  v("lastSeen", r.LastSeen);
  v("passed", r.Passed);
  v("suppressed", r.Suppressed);
  v("userSuppressed", r.UserSuppressed);
  v("condition", r.Condition);
  v("message", r.Message);
  v("severity", r.Severity);
  v("objectsID", r.ObjectsID, kOmitEmpty);
  v("objects", r.Objects, kRaw | kOmitEmpty);
}

template <class V>
void Fields(V& v, Is<ConfigElem> auto& r) {
  v.Record("ConfigElem");
  v("value", r.Value);
  v("source", r.Source, kOmitEmpty);
  v("sensitive", r.Sensitive, kOmitEmpty);
}

template <class V>
void Fields(V& v, Is<ConfigData> auto& r) {
  v.Record("ConfigData");
  v("Elems", r.Elems);
}

template <class V>
void Fields(V& v, Is<Tag> auto& r) {
  v.Record("Tag");
  v("key", r.Key);
  v("value", r.Value);
}

template <class V>
void Fields(V& v, Is<TagsPayload> auto& r) {
  v.Record("TagsPayload");
  v("additions", r.Additions);
  v("removals", r.Removals);
}

template <class V>
void Fields(V& v, Is<Command> auto& r) {
  v.Record("Command");
  v("id", r.Id);
  v("command", r.CommandText);
  v("result", r.Result);
}

template <class V>
void Fields(V& v, Is<MetricPoint> auto& r) {
  v.Record("MetricPoint");
  v("X", r.X);
  v("Y", r.Y);
}

template <class V>
void Fields(V& v, Is<MetricSeries> auto& r) {
  v.Record("MetricSeries");
  v("name", r.Name);
  v("startts", r.StartTs);
  v("points", r.Points);
}

template <class V>
void Fields(V& v, Is<HostMetrics> auto& r) {
  v.Record("HostMetrics");
  v("host", r.Host);
  v("metrics", r.Metrics);
}

template <class V>
void Fields(V& v, Is<DeadlockSample> auto& r) {
  v.Record("DeadlockSample");
  v("query", r.Query);
  v("text", r.Text, kBytes);
}

template <class V>
void Fields(V& v, Is<Deadlock> auto& r) {
  v.Record("Deadlock");
  v("id", r.Id);
  v("host", r.Host);
  v("ts", r.Ts);
  v("hostType", r.HostType);
  v("databaseName", r.DatabaseName, kOmitEmpty);
  v("databaseVersion", r.DatabaseVersion, kOmitEmpty);
  v("details", r.Details, kBytes);
  v("queries", r.Queries, kOmitEmpty);
  v("samples", r.Samples, kOmitEmpty);
}

template <class V>
void Fields(V& v, Is<HostID> auto& r) {
  v.Record("HostID");
  v("id", r.ID);
  v("hash", r.Hash);
  v("env", r.Env);
}

template <class V>
void Fields(V& v, Is<HostAgents> auto& r) {
  v.Record("HostAgents");
  v("host", r.Host);
  v("agents", r.Agents);
}

template <class V>
void Fields(V& v, Is<HostAgentsRequest> auto& r) {
  v.Record("HostAgentsRequest");
  v("parent", r.Parent, kOmitEmpty);
  v("data", r.Data);
}

template <class V>
void Fields(V& v, Is<HostAgentsResult> auto& r) {
  v.Record("Result");
  v("statusCode", r.StatusCode);
  v("description", r.Description, kOmitEmpty);
}

template <class V>
void Fields(V& v, Is<HostAgentsResponse> auto& r) {
  v.Record("HostAgentsResponse");
  v("data", r.Data);
  v("results", r.Results);
}

template <class V>
void Fields(V& v, Is<AgentList> auto& r) {
  v.Record("agentList");
  v("data", r.Data);
  v("expires", r.Expires, kOmitEmpty);
}

template <class V>
void Fields(V& v, Is<CommandContainer> auto& r) {
  v.Record("commandContainer");
  v("data", r.Data);
}

template <class V>
void Fields(V& v, Is<HostList> auto& r) {
  v.Record("hostList");
  v("data", r.Data);
}

template <class V>
void Fields(V& v, Is<WaitTypeExclusions> auto& r) {
  v.Record("WaitTypeExclusions");
  v("data", r.Data);
}

// The containers a member may be; anything else that is not a scalar or JSON is a record.
template <class T>
concept Optional = std::is_same_v<T, std::optional<typename T::value_type>>;
template <class T>
concept List = std::is_same_v<T, std::vector<typename T::value_type>>;
template <class T>
concept Map = std::is_same_v<T, std::map<std::string, typename T::mapped_type>>;
template <class T>
concept OptionalList = Optional<T> && List<typename T::value_type>;
template <class T>
concept OptionalMap = Optional<T> && Map<typename T::value_type>;

// Go's omitempty test: false, zero, empty text, list or map, null JSON, or never made; a record
// held by value is never empty.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.is_null() || v.is_discarded();
  } else if constexpr (Optional<T>) {
    return !v.has_value();
  } else if constexpr (List<T> || Map<T> || std::is_same_v<T, std::string>) {
    return v.empty();
  } else {
    return false;
  }
}

// Put, Take and the two walkers are inlined into each record's Write and Read, so that a member
// costs what a hand-written writer or reader call costs.

// One value as Go writes the member's type: never-made optionals as null, lists and maps as
// arrays and objects of their elements, records through their own writer.
template <class T, class F>
[[gnu::always_inline]] inline void Put(Writer& w, const T& v, F form) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_unsigned_v<T>) {
    if constexpr (Has<F>(kText)) {
      w.UintAsText(v);
    } else {
      w.Uint(v);
    }
  } else if constexpr (std::is_integral_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Float(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if constexpr (Has<F>(kRaw)) {
      w.Raw(v);
    } else if constexpr (Has<F>(kBytes)) {
      w.Bytes(v);
    } else {
      w.String(v);
    }
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    w.Value(v);
  } else if constexpr (Optional<T>) {
    if (v) {
      Put(w, *v, form);
    } else {
      w.Null();
    }
  } else if constexpr (Map<T>) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Put(w, e, kPlain);
    }
    w.EndObject();
  } else if constexpr (List<T>) {
    w.BeginArray();
    for (const auto& e : v) Put(w, e, kPlain);
    w.EndArray();
  } else {
    Write(w, v);
  }
}

// Writes each member that its omission rule keeps.
class FieldsOut {
 public:
  explicit FieldsOut(Writer& w) : w_(w) {}
  void Record(std::string_view) {}
  template <class T, class F = Form<0>>
  [[gnu::always_inline]] void operator()(std::string_view key, const T& value, F form = {}) {
    if constexpr (Has<F>(kOmitEmpty)) {
      if (IsEmpty(value)) return;
    }
    w_.Key(key);
    Put(w_, value, form);
  }

 private:
  Writer& w_;
};

// One element of a list member: a record, or any JSON value kept as it is.
template <class E>
Error TakeElem(const nlohmann::json& v, E& out) {
  if constexpr (std::is_same_v<E, nlohmann::json>) {
    out = v;
    return {};
  } else {
    return Read(v, out);
  }
}

// One entry of a map member: a list of texts (null reads as an empty list) or a record.
void TakeEntry(FieldReader& map, const std::string& key, const nlohmann::json&, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> list;
  map.StringList(key, list);
  out = list.value_or(std::vector<std::string>{});
}
template <class R>
void TakeEntry(FieldReader& map, const std::string&, const nlohmann::json& v, R& out) {
  map.Keep(Read(v, out));
}

// One member as Go decodes the field's type. A list present in the input (even empty, even of
// the wrong kind) replaces the field; a map member merges into what the field holds.
template <class T, class F>
[[gnu::always_inline]] inline void Take(FieldReader& r, std::string_view record, std::string_view key, T& out, F) {
  if constexpr (std::is_same_v<T, bool>) {
    r.Bool(key, out);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    if constexpr (Has<F>(kText)) {
      r.UintAsText(key, out);
    } else {
      r.Uint64(key, out);
    }
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    r.Uint32(key, out);
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    r.Uint8(key, out);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    r.Int64(key, out);
  } else if constexpr (std::is_same_v<T, double>) {
    r.Float(key, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if constexpr (Has<F>(kRaw)) {
      r.RawValue(key, out);
    } else {
      r.String(key, out);
    }
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    r.AnyValue(key, out);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if constexpr (Has<F>(kBytes)) {
      r.Bytes(key, out);
    } else {
      r.OptString(key, out);
    }
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
    r.StringList(key, out);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    r.StringMap(key, out);
  } else if constexpr (std::is_same_v<T, std::vector<uint64_t>>) {
    r.Uint64List(key, out);
  } else if constexpr (OptionalList<T>) {
    if (!r.Present(key)) return;
    typename T::value_type list;
    r.Array(key, [&](const nlohmann::json& e) {
      list.emplace_back();
      return TakeElem(e, list.back());
    });
    out = std::move(list);
  } else if constexpr (List<T>) {
    if (!r.Present(key)) return;
    out.clear();
    r.Array(key, [&](const nlohmann::json& e) {
      out.emplace_back();
      return TakeElem(e, out.back());
    });
  } else if constexpr (OptionalMap<T>) {
    r.Object(key, [&](const nlohmann::json& obj) {
      auto m = out.value_or(typename T::value_type{});
      FieldReader entries(obj, std::string(record));
      for (const auto& [k, e] : obj.items()) TakeEntry(entries, k, e, m[k]);
      out = std::move(m);
      return entries.error();
    });
  } else if constexpr (Optional<T>) {
    r.Object(key, [&](const nlohmann::json& e) {
      if (!out) out.emplace();
      return Read(e, *out);
    });
  } else {
    r.Object(key, [&](const nlohmann::json& e) { return Read(e, out); });
  }
}

// Reads the members of one record from an object.
class FieldsIn {
 public:
  FieldsIn(const nlohmann::json& obj, std::string_view record) : reader_(obj, std::string(record)), record_(record) {}
  void Record(std::string_view) {}
  template <class T, class F = Form<0>>
  [[gnu::always_inline]] void operator()(std::string_view key, T& out, F form = {}) {
    Take(reader_, record_, key, out, form);
  }
  const Error& error() const { return reader_.error(); }

 private:
  FieldReader reader_;
  std::string_view record_;
};

// The Go type name of a record, from its field list (the walk only keeps the name).
class NameOf {
 public:
  void Record(std::string_view name) { name_ = name; }
  template <class... A>
  void operator()(A&&...) {}
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

template <class T>
void WriteFields(Writer& w, const T& r) {
  FieldsOut out(w);
  w.BeginObject();
  Fields(out, r);
  w.EndObject();
}

// Go decodes null into a struct as no change; anything else that is not an object is an error.
template <class T>
Error ReadFields(const nlohmann::json& v, T& r) {
  if (v.is_null()) return {};
  NameOf name;
  Fields(name, r);
  if (!v.is_object()) {
    return Error::New("json: cannot unmarshal " + text::JsonKind(v) + " into Go value of type api." +
                      std::string(name.name()));
  }
  FieldsIn in(v, name.name());
  Fields(in, r);
  return in.error();
}

}  // namespace

size_t TagHash::operator()(const Tag& t) const noexcept {
  size_t h = std::hash<std::string>()(t.Key);
  return h ^ (std::hash<std::string>()(t.Value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

#define BP_RECORD_IO(T)                                                            \
  void Write(Writer& w, const T& r) { WriteFields(w, r); }                         \
  Error Read(const nlohmann::json& v, T& r) { return ReadFields(v, r); }
BP_API_RECORDS(BP_RECORD_IO)
#undef BP_RECORD_IO

Result<std::string> EventToJson(const Event& e) { return Encode(e); }
Result<Event> EventFromJson(std::string_view text) { return Decode<Event>(text); }

}  // namespace bp::api
