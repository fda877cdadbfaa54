#include "service/api/records.h"

#include <functional>

namespace bp::api {
namespace {

using text::FieldReader;
using text::Writer;

// Go decodes null into a struct as no change; anything else that is not an object is an error.
Error NotAnObject(const nlohmann::json& v, std::string_view record) {
  return Error::New("json: cannot unmarshal " + text::JsonKind(v) + " into Go value of type api." +
                    std::string(record));
}

template <class T>
void WriteOptList(Writer& w, const std::optional<std::vector<T>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& e : *list) Write(w, e);
  w.EndArray();
}

void WriteOptBytes(Writer& w, const std::optional<std::string>& b) {
  if (b) {
    w.Bytes(*b);
  } else {
    w.Null();
  }
}

template <class T>
void ReadOptList(FieldReader& r, std::string_view key, std::optional<std::vector<T>>& out) {
  if (!r.Present(key)) return;
  std::vector<T> list;
  r.Array(key, [&](const nlohmann::json& e) {
    list.emplace_back();
    return Read(e, list.back());
  });
  out = std::move(list);
}

template <class T>
void ReadList(FieldReader& r, std::string_view key, std::vector<T>& out) {
  if (!r.Present(key)) return;
  out.clear();
  r.Array(key, [&](const nlohmann::json& e) {
    out.emplace_back();
    return Read(e, out.back());
  });
}

// Runs `fields` on a reader of `v` unless `v` is null or not an object.
Error ReadRecord(const nlohmann::json& v, std::string_view name, const std::function<void(FieldReader&)>& fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return NotAnObject(v, name);
  FieldReader r(v, std::string(name));
  fields(r);
  return r.error();
}

}  // namespace

size_t TagHash::operator()(const Tag& t) const noexcept {
  size_t h = std::hash<std::string>()(t.Key);
  return h ^ (std::hash<std::string>()(t.Value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void Write(Writer& w, const Event& r) {
  w.BeginObject();
  w.Key("start"); w.Uint(r.Start);
  w.Key("uuid"); w.String(r.UUID);
  w.Key("host"); w.Uint(r.Host);
  w.Key("type"); w.String(r.Type);
  if (!r.Category.empty()) { w.Key("category"); w.String(r.Category); }
  w.Key("group"); w.String(r.Group);
  w.Key("metric"); w.String(r.Metric);
  w.Key("duration"); w.Float(r.Duration);
  w.Key("level"); w.String(r.Level);
  w.Key("score"); w.Float(r.Score);
  w.Key("digest"); w.UintAsText(r.Digest);
  w.Key("message"); w.String(r.Message);
  w.Key("meta"); w.String(r.Meta);
  if (!r.Action.empty()) { w.Key("action"); w.String(r.Action); }
  if (r.Alert != 0) { w.Key("alert"); w.Uint(r.Alert); }
  if (r.Internal) { w.Key("internal"); w.Bool(true); }
  if (r.Resolved) { w.Key("resolved"); w.Bool(true); }
  w.EndObject();
}

Error Read(const nlohmann::json& v, Event& e) {
  return ReadRecord(v, "Event", [&](FieldReader& r) {
    r.Uint32("start", e.Start);
    r.String("uuid", e.UUID);
    r.Uint64("host", e.Host);
    r.String("type", e.Type);
    r.String("category", e.Category);
    r.String("group", e.Group);
    r.String("metric", e.Metric);
    r.Float("duration", e.Duration);
    r.String("level", e.Level);
    r.Float("score", e.Score);
    r.UintAsText("digest", e.Digest);
    r.String("message", e.Message);
    r.String("meta", e.Meta);
    r.String("action", e.Action);
    r.Uint32("alert", e.Alert);
    r.Bool("internal", e.Internal);
    r.Bool("resolved", e.Resolved);
  });
}

void Write(Writer& w, const Query& r) {
  w.BeginObject();
  w.Key("id"); w.UintAsText(r.Id);
  w.Key("created"); w.Uint(r.Created);
  w.Key("type"); w.String(r.Type);
  w.Key("digest"); w.String(r.Digest);
  w.Key("tags");
  if (!r.Tags) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [k, list] : *r.Tags) {
      w.Key(k);
      w.StringList(list);
    }
    w.EndObject();
  }
  w.EndObject();
}

Error Read(const nlohmann::json& v, Query& q) {
  return ReadRecord(v, "Query", [&](FieldReader& r) {
    r.UintAsText("id", q.Id);
    r.Uint32("created", q.Created);
    r.String("type", q.Type);
    r.String("digest", q.Digest);
    r.Object("tags", [&](const nlohmann::json& tags) {
      FieldReader inner(tags, "Query");
      std::map<std::string, std::vector<std::string>> m = q.Tags.value_or(decltype(m){});
      for (const auto& [k, list] : tags.items()) {
        std::optional<std::vector<std::string>> l;
        inner.StringList(k, l);
        m[k] = l.value_or(std::vector<std::string>{});
      }
      q.Tags = std::move(m);
      return inner.error();
    });
  });
}

void Write(Writer& w, const RuleResult& r) {
  w.BeginObject();
  w.Key("id"); w.String(r.Id);
  if (!r.Message.empty()) { w.Key("message"); w.String(r.Message); }
  w.EndObject();
}

Error Read(const nlohmann::json& v, RuleResult& x) {
  return ReadRecord(v, "RuleResult", [&](FieldReader& r) {
    r.String("id", x.Id);
    r.String("message", x.Message);
  });
}

void Write(Writer& w, const ExplainError& r) {
  w.BeginObject();
  w.Key("code"); w.Int(r.Code);
  w.Key("codeStr"); w.String(r.CodeStr);
  w.Key("message"); w.String(r.Message);
  w.EndObject();
}

Error Read(const nlohmann::json& v, ExplainError& x) {
  return ReadRecord(v, "ExplainError", [&](FieldReader& r) {
    r.Int64("code", x.Code);
    r.String("codeStr", x.CodeStr);
    r.String("message", x.Message);
  });
}

void Write(Writer& w, const QuerySample& r) {
  w.BeginObject();
  w.Key("query"); w.UintAsText(r.Query);
  w.Key("db"); w.String(r.Database);
  w.Key("user"); w.String(r.User);
  w.Key("origin"); w.String(r.Origin);
  w.Key("applicationName"); w.String(r.ApplicationName);
  w.Key("host"); w.Uint(r.Host);
  w.Key("ts"); w.Uint(r.Ts);
  w.Key("latency"); w.Float(r.Latency);
  w.Key("text"); WriteOptBytes(w, r.Text);
  w.Key("truncated"); w.Bool(r.Truncated);
  if (!r.SampleError.empty()) { w.Key("sampleerror"); w.String(r.SampleError); }
  if (r.SampleWarnings != 0) { w.Key("samplewarnings"); w.Uint(r.SampleWarnings); }
  if (!r.Plan.is_null() && !r.Plan.is_discarded()) { w.Key("plan"); w.Value(r.Plan); }
  w.Key("FailedRules"); WriteOptList(w, r.FailedRules);
  if (r.ExplainError) { w.Key("explainError"); Write(w, *r.ExplainError); }
  if (!r.ConnectionId.empty()) { w.Key("connectionId"); w.String(r.ConnectionId); }
  if (!r.TextEmptyReason.empty()) { w.Key("textEmptyReason"); w.String(r.TextEmptyReason); }
  w.EndObject();
}

Error Read(const nlohmann::json& v, QuerySample& s) {
  return ReadRecord(v, "QuerySample", [&](FieldReader& r) {
    r.UintAsText("query", s.Query);
    r.String("db", s.Database);
    r.String("user", s.User);
    r.String("origin", s.Origin);
    r.String("applicationName", s.ApplicationName);
    r.Uint64("host", s.Host);
    r.Uint32("ts", s.Ts);
    r.Float("latency", s.Latency);
    r.Bytes("text", s.Text);
    r.Bool("truncated", s.Truncated);
    r.String("sampleerror", s.SampleError);
    r.Uint32("samplewarnings", s.SampleWarnings);
    r.AnyValue("plan", s.Plan);
    ReadOptList(r, "FailedRules", s.FailedRules);
    r.Object("explainError", [&](const nlohmann::json& e) {
      if (!s.ExplainError) s.ExplainError.emplace();
      return Read(e, *s.ExplainError);
    });
    r.String("connectionId", s.ConnectionId);
    r.String("textEmptyReason", s.TextEmptyReason);
  });
}

void Write(Writer& w, const Host& r) {
  w.BeginObject();
  w.Key("id"); w.Uint(r.ID);
  w.Key("uuid"); w.String(r.UUID);
  w.Key("created"); w.Uint(r.Created);
  w.Key("updated"); w.Uint(r.Updated);
  w.Key("deleted"); w.Uint(r.Deleted);
  w.Key("lastSeen"); w.Uint(r.LastSeen);
  w.Key("parent"); w.Uint(r.Parent);
  w.Key("cluster"); w.Uint(r.Cluster);
  w.Key("name"); w.String(r.Name);
  if (r.DisplayName) { w.Key("displayName"); w.String(*r.DisplayName); }
  w.Key("bindings");
  if (r.Bindings) { w.StringList(*r.Bindings); } else { w.Null(); }
  w.Key("type"); w.String(r.Type);
  w.Key("description"); w.String(r.Description);
  w.Key("status"); w.Int(r.Status);
  w.Key("tags");
  if (r.Tags) {
    w.BeginArray();
    for (const auto& t : *r.Tags) w.Value(t);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("os"); w.String(r.Os);
  w.Key("arch"); w.String(r.Arch);
  if (!r.Options.empty()) { w.Key("options"); w.StringMap(r.Options); }
  if (!r.Credentials.empty()) { w.Key("credentials"); w.StringMap(r.Credentials); }
  w.Key("discovered"); w.Uint(r.Discovered);
  w.Key("hidden"); w.Bool(r.Hidden);
  w.Key("isNameUnique"); w.Bool(r.IsNameUnique);
  w.EndObject();
}

Error Read(const nlohmann::json& v, Host& h) {
  return ReadRecord(v, "Host", [&](FieldReader& r) {
    r.Uint64("id", h.ID);
    r.String("uuid", h.UUID);
    r.Uint32("created", h.Created);
    r.Uint32("updated", h.Updated);
    r.Uint32("deleted", h.Deleted);
    r.Uint32("lastSeen", h.LastSeen);
    r.Uint64("parent", h.Parent);
    r.Uint64("cluster", h.Cluster);
    r.String("name", h.Name);
    r.OptString("displayName", h.DisplayName);
    r.StringList("bindings", h.Bindings);
    r.String("type", h.Type);
    r.String("description", h.Description);
    r.Int64("status", h.Status);
    if (r.Present("tags")) {
      std::vector<nlohmann::json> tags;
      r.Array("tags", [&](const nlohmann::json& t) {
        tags.push_back(t);
        return Error();
      });
      h.Tags = std::move(tags);
    }
    r.String("os", h.Os);
    r.String("arch", h.Arch);
    r.StringMap("options", h.Options);
    r.StringMap("credentials", h.Credentials);
    r.Uint32("discovered", h.Discovered);
    r.Bool("hidden", h.Hidden);
    r.Bool("isNameUnique", h.IsNameUnique);
  });
}

void Write(Writer& w, const Agent& r) {
  w.BeginObject();
  w.Key("agent"); w.String(r.AgentName);
  w.Key("osHost"); w.Uint(r.OsHost);
  w.Key("targetHost"); w.Uint(r.TargetHost);
  w.Key("version"); w.String(r.Version);
  w.Key("currentVersion"); w.String(r.CurrentVersion);
  w.Key("cdnPath"); w.String(r.CDNPath);
  w.Key("checksum"); w.String(r.Checksum);
  w.Key("checksumSha256"); w.String(r.ChecksumSha256);
  w.Key("autoUpgrade"); w.Bool(r.AutoUpgrade);
  w.Key("isSupervisor"); w.Bool(r.IsSupervisor);
  w.Key("running"); w.Bool(r.Running);
  w.Key("enabled"); w.Bool(r.Enabled);
  w.Key("active"); w.Bool(r.Active);
  w.Key("needsRestart"); w.Bool(r.NeedsRestart);
  w.Key("commandsPending"); w.Int(r.CommandsPending);
  w.Key("status"); w.String(r.Status);
  w.Key("lastSuccessTs"); w.Uint(r.LastSuccessTs);
  w.Key("lastErrorTs"); w.Uint(r.LastErrorTs);
  w.Key("lastErrorDesc"); w.String(r.LastErrorDesc);
  w.Key("lastErrorEvent"); w.String(r.LastErrorEvent);
  w.Key("lastSeen"); w.Uint(r.LastSeen);
  if (!r.Config.empty()) { w.Key("config"); w.StringMap(r.Config); }
  w.EndObject();
}

Error Read(const nlohmann::json& v, Agent& a) {
  return ReadRecord(v, "Agent", [&](FieldReader& r) {
    r.String("agent", a.AgentName);
    r.Uint64("osHost", a.OsHost);
    r.Uint64("targetHost", a.TargetHost);
    r.String("version", a.Version);
    r.String("currentVersion", a.CurrentVersion);
    r.String("cdnPath", a.CDNPath);
    r.String("checksum", a.Checksum);
    r.String("checksumSha256", a.ChecksumSha256);
    r.Bool("autoUpgrade", a.AutoUpgrade);
    r.Bool("isSupervisor", a.IsSupervisor);
    r.Bool("running", a.Running);
    r.Bool("enabled", a.Enabled);
    r.Bool("active", a.Active);
    r.Bool("needsRestart", a.NeedsRestart);
    r.Int64("commandsPending", a.CommandsPending);
    r.String("status", a.Status);
    r.Uint32("lastSuccessTs", a.LastSuccessTs);
    r.Uint32("lastErrorTs", a.LastErrorTs);
    r.String("lastErrorDesc", a.LastErrorDesc);
    r.String("lastErrorEvent", a.LastErrorEvent);
    r.Uint32("lastSeen", a.LastSeen);
    r.StringMap("config", a.Config);
  });
}

void Write(Writer& w, const AgentTaskStatus& r) {
  w.BeginObject();
  w.Key("name"); w.String(r.Name);
  w.Key("status"); w.String(r.Status);
  w.Key("event"); w.String(r.Event);
  w.Key("ts"); w.Uint(r.Ts);
  w.EndObject();
}

Error Read(const nlohmann::json& v, AgentTaskStatus& t) {
  return ReadRecord(v, "AgentTaskStatus", [&](FieldReader& r) {
    r.String("name", t.Name);
    r.String("status", t.Status);
    r.String("event", t.Event);
    r.Uint32("ts", t.Ts);
  });
}

void Write(Writer& w, const AgentStatus& r) {
  w.BeginObject();
  w.Key("pid"); w.Int(r.Pid);
  w.Key("version"); w.String(r.Version);
  w.Key("started"); w.Uint(r.Started);
  w.Key("sha"); w.String(r.Sha);
  w.Key("ts"); w.Uint(r.Ts);
  w.Key("tasks"); WriteOptList(w, r.Tasks);
  w.EndObject();
}

Error Read(const nlohmann::json& v, AgentStatus& s) {
  return ReadRecord(v, "AgentStatus", [&](FieldReader& r) {
    r.Int64("pid", s.Pid);
    r.String("version", s.Version);
    r.Uint32("started", s.Started);
    r.String("sha", s.Sha);
    r.Uint32("ts", s.Ts);
    ReadOptList(r, "tasks", s.Tasks);
  });
}

void Write(Writer& w, const AgentFeature& r) {
  w.BeginObject();
  w.Key("name"); w.String(r.Name);
  w.Key("description"); w.String(r.Description);
  w.Key("state"); w.String(r.State);
  w.Key("severity"); w.String(r.Severity);
  w.Key("extra"); w.String(r.StateExtra);
  if (!r.Attributes.empty()) { w.Key("attributes"); w.StringMap(r.Attributes); }
  w.Key("ts"); w.Uint(r.Ts);
  w.EndObject();
}

Error Read(const nlohmann::json& v, AgentFeature& f) {
  return ReadRecord(v, "AgentFeature", [&](FieldReader& r) {
    r.String("name", f.Name);
    r.String("description", f.Description);
    r.String("state", f.State);
    r.String("severity", f.Severity);
    r.String("extra", f.StateExtra);
    r.StringMap("attributes", f.Attributes);
    r.Uint32("ts", f.Ts);
  });
}

void Write(Writer& w, const Assert& r) {
  w.BeginObject();
  w.Key("id"); w.Uint(r.ID);
  w.Key("host"); w.Uint(r.Host);
  w.Key("assertType"); w.Uint(r.AssertType);
  w.Key("checkTs"); w.Uint(r.CheckTs);
  w.Key("lastSeen"); w.Uint(r.LastSeen);
  w.Key("passed"); w.Bool(r.Passed);
  w.Key("suppressed"); w.Uint(r.Suppressed);
  w.Key("userSuppressed"); w.Uint(r.UserSuppressed);
  w.Key("condition"); w.String(r.Condition);
  w.Key("message"); w.String(r.Message);
  w.Key("severity"); w.String(r.Severity);
  if (r.ObjectsID != 0) { w.Key("objectsID"); w.Uint(r.ObjectsID); }
  if (!r.Objects.empty()) { w.Key("objects"); w.Raw(r.Objects); }
  w.EndObject();
}

Error Read(const nlohmann::json& v, Assert& a) {
  return ReadRecord(v, "Assert", [&](FieldReader& r) {
    r.Uint64("id", a.ID);
    r.Uint64("host", a.Host);
    r.Uint32("assertType", a.AssertType);
    r.Uint32("checkTs", a.CheckTs);
    r.Uint32("lastSeen", a.LastSeen);
    r.Bool("passed", a.Passed);
    r.Uint8("suppressed", a.Suppressed);
    r.Uint32("userSuppressed", a.UserSuppressed);
    r.String("condition", a.Condition);
    r.String("message", a.Message);
    r.String("severity", a.Severity);
    r.Uint64("objectsID", a.ObjectsID);
    r.RawValue("objects", a.Objects);
  });
}

void Write(Writer& w, const ConfigElem& r) {
  w.BeginObject();
  w.Key("value");
  if (r.Value) { w.String(*r.Value); } else { w.Null(); }
  if (!r.Source.empty()) { w.Key("source"); w.String(r.Source); }
  if (r.Sensitive) { w.Key("sensitive"); w.Bool(true); }
  w.EndObject();
}

Error Read(const nlohmann::json& v, ConfigElem& c) {
  return ReadRecord(v, "ConfigElem", [&](FieldReader& r) {
    r.OptString("value", c.Value);
    r.String("source", c.Source);
    r.Bool("sensitive", c.Sensitive);
  });
}

void Write(Writer& w, const ConfigData& r) {
  w.BeginObject();
  w.Key("Elems");
  if (!r.Elems) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [name, elem] : *r.Elems) {
      w.Key(name);
      Write(w, elem);
    }
    w.EndObject();
  }
  w.EndObject();
}

Error Read(const nlohmann::json& v, ConfigData& c) {
  return ReadRecord(v, "ConfigData", [&](FieldReader& r) {
    r.Object("Elems", [&](const nlohmann::json& elems) {
      auto m = c.Elems.value_or(std::map<std::string, ConfigElem>{});
      Error first;
      for (const auto& [name, e] : elems.items()) {
        Error err = Read(e, m[name]);
        if (err && !first) first = err;
      }
      c.Elems = std::move(m);
      return first;
    });
  });
}

void Write(Writer& w, const Tag& r) {
  w.BeginObject();
  w.Key("key"); w.String(r.Key);
  w.Key("value"); w.String(r.Value);
  w.EndObject();
}

Error Read(const nlohmann::json& v, Tag& t) {
  return ReadRecord(v, "Tag", [&](FieldReader& r) {
    r.String("key", t.Key);
    r.String("value", t.Value);
  });
}

void Write(Writer& w, const TagsPayload& r) {
  w.BeginObject();
  w.Key("additions"); WriteOptList(w, r.Additions);
  w.Key("removals");
  if (r.Removals) { w.StringList(*r.Removals); } else { w.Null(); }
  w.EndObject();
}

Error Read(const nlohmann::json& v, TagsPayload& t) {
  return ReadRecord(v, "TagsPayload", [&](FieldReader& r) {
    ReadOptList(r, "additions", t.Additions);
    r.StringList("removals", t.Removals);
  });
}

void Write(Writer& w, const Command& r) {
  w.BeginObject();
  w.Key("id"); w.Uint(r.Id);
  w.Key("command"); w.String(r.CommandText);
  w.Key("result"); w.String(r.Result);
  w.EndObject();
}

Error Read(const nlohmann::json& v, Command& c) {
  return ReadRecord(v, "Command", [&](FieldReader& r) {
    r.Uint64("id", c.Id);
    r.String("command", c.CommandText);
    r.String("result", c.Result);
  });
}

void Write(Writer& w, const MetricPoint& r) {
  w.BeginObject();
  w.Key("X"); w.Uint(r.X);
  w.Key("Y"); w.Float(r.Y);
  w.EndObject();
}

Error Read(const nlohmann::json& v, MetricPoint& p) {
  return ReadRecord(v, "MetricPoint", [&](FieldReader& r) {
    r.Uint32("X", p.X);
    r.Float("Y", p.Y);
  });
}

void Write(Writer& w, const MetricSeries& r) {
  w.BeginObject();
  w.Key("name"); w.String(r.Name);
  w.Key("startts"); w.Uint(r.StartTs);
  w.Key("points"); WriteOptList(w, r.Points);
  w.EndObject();
}

Error Read(const nlohmann::json& v, MetricSeries& s) {
  return ReadRecord(v, "MetricSeries", [&](FieldReader& r) {
    r.String("name", s.Name);
    r.Uint32("startts", s.StartTs);
    ReadOptList(r, "points", s.Points);
  });
}

void Write(Writer& w, const HostMetrics& r) {
  w.BeginObject();
  w.Key("host"); w.Uint(r.Host);
  w.Key("metrics"); WriteOptList(w, r.Metrics);
  w.EndObject();
}

Error Read(const nlohmann::json& v, HostMetrics& m) {
  return ReadRecord(v, "HostMetrics", [&](FieldReader& r) {
    r.Uint64("host", m.Host);
    ReadOptList(r, "metrics", m.Metrics);
  });
}

void Write(Writer& w, const DeadlockSample& r) {
  w.BeginObject();
  w.Key("query"); w.Uint(r.Query);
  w.Key("text"); WriteOptBytes(w, r.Text);
  w.EndObject();
}

Error Read(const nlohmann::json& v, DeadlockSample& s) {
  return ReadRecord(v, "DeadlockSample", [&](FieldReader& r) {
    r.Uint64("query", s.Query);
    r.Bytes("text", s.Text);
  });
}

void Write(Writer& w, const Deadlock& r) {
  w.BeginObject();
  w.Key("id"); w.Uint(r.Id);
  w.Key("host"); w.Uint(r.Host);
  w.Key("ts"); w.Uint(r.Ts);
  w.Key("hostType"); w.String(r.HostType);
  if (!r.DatabaseName.empty()) { w.Key("databaseName"); w.String(r.DatabaseName); }
  if (!r.DatabaseVersion.empty()) { w.Key("databaseVersion"); w.String(r.DatabaseVersion); }
  w.Key("details"); WriteOptBytes(w, r.Details);
  if (!r.Queries.empty()) {
    w.Key("queries");
    w.BeginArray();
    for (uint64_t q : r.Queries) w.Uint(q);
    w.EndArray();
  }
  if (!r.Samples.empty()) { w.Key("samples"); Write(w, r.Samples); }
  w.EndObject();
}

Error Read(const nlohmann::json& v, Deadlock& d) {
  return ReadRecord(v, "Deadlock", [&](FieldReader& r) {
    r.Uint64("id", d.Id);
    r.Uint64("host", d.Host);
    r.Uint32("ts", d.Ts);
    r.String("hostType", d.HostType);
    r.String("databaseName", d.DatabaseName);
    r.String("databaseVersion", d.DatabaseVersion);
    r.Bytes("details", d.Details);
    r.Uint64List("queries", d.Queries);
    ReadList(r, "samples", d.Samples);
  });
}

void Write(Writer& w, const HostID& r) {
  w.BeginObject();
  w.Key("id"); w.Int(r.ID);
  w.Key("hash"); w.String(r.Hash);
  w.Key("env"); w.Uint(r.Env);
  w.EndObject();
}

Error Read(const nlohmann::json& v, HostID& h) {
  return ReadRecord(v, "HostID", [&](FieldReader& r) {
    r.Int64("id", h.ID);
    r.String("hash", h.Hash);
    r.Uint32("env", h.Env);
  });
}

void Write(Writer& w, const HostAgents& r) {
  w.BeginObject();
  w.Key("host"); Write(w, r.Host);
  w.Key("agents"); WriteOptList(w, r.Agents);
  w.EndObject();
}

Error Read(const nlohmann::json& v, HostAgents& h) {
  return ReadRecord(v, "HostAgents", [&](FieldReader& r) {
    r.Object("host", [&](const nlohmann::json& host) { return Read(host, h.Host); });
    ReadOptList(r, "agents", h.Agents);
  });
}

void Write(Writer& w, const HostAgentsRequest& r) {
  w.BeginObject();
  if (r.Parent != 0) { w.Key("parent"); w.Uint(r.Parent); }
  w.Key("data"); WriteOptList(w, r.Data);
  w.EndObject();
}

Error Read(const nlohmann::json& v, HostAgentsRequest& h) {
  return ReadRecord(v, "HostAgentsRequest", [&](FieldReader& r) {
    r.Uint64("parent", h.Parent);
    ReadOptList(r, "data", h.Data);
  });
}

void Write(Writer& w, const HostAgentsResult& r) {
  w.BeginObject();
  w.Key("statusCode"); w.Int(r.StatusCode);
  if (!r.Description.empty()) { w.Key("description"); w.String(r.Description); }
  w.EndObject();
}

Error Read(const nlohmann::json& v, HostAgentsResult& x) {
  return ReadRecord(v, "Result", [&](FieldReader& r) {
    r.Int64("statusCode", x.StatusCode);
    r.String("description", x.Description);
  });
}

void Write(Writer& w, const HostAgentsResponse& r) {
  w.BeginObject();
  w.Key("data"); WriteOptList(w, r.Data);
  w.Key("results"); WriteOptList(w, r.Results);
  w.EndObject();
}

Error Read(const nlohmann::json& v, HostAgentsResponse& h) {
  return ReadRecord(v, "HostAgentsResponse", [&](FieldReader& r) {
    ReadOptList(r, "data", h.Data);
    ReadOptList(r, "results", h.Results);
  });
}

void Write(Writer& w, const AgentList& r) {
  w.BeginObject();
  w.Key("data"); WriteOptList(w, r.Data);
  if (r.Expires != 0) { w.Key("expires"); w.Int(r.Expires); }
  w.EndObject();
}

Error Read(const nlohmann::json& v, AgentList& l) {
  return ReadRecord(v, "agentList", [&](FieldReader& r) {
    ReadOptList(r, "data", l.Data);
    r.Int64("expires", l.Expires);
  });
}

void Write(Writer& w, const CommandContainer& r) {
  w.BeginObject();
  w.Key("data"); WriteOptList(w, r.Data);
  w.EndObject();
}

Error Read(const nlohmann::json& v, CommandContainer& c) {
  return ReadRecord(v, "commandContainer", [&](FieldReader& r) { ReadOptList(r, "data", c.Data); });
}

void Write(Writer& w, const HostList& r) {
  w.BeginObject();
  w.Key("data"); WriteOptList(w, r.Data);
  w.EndObject();
}

Error Read(const nlohmann::json& v, HostList& h) {
  return ReadRecord(v, "hostList", [&](FieldReader& r) { ReadOptList(r, "data", h.Data); });
}

void Write(Writer& w, const WaitTypeExclusions& r) {
  w.BeginObject();
  w.Key("data");
  if (r.Data) { w.StringList(*r.Data); } else { w.Null(); }
  w.EndObject();
}

Error Read(const nlohmann::json& v, WaitTypeExclusions& x) {
  return ReadRecord(v, "WaitTypeExclusions", [&](FieldReader& r) { r.StringList("data", x.Data); });
}

}  // namespace bp::api
