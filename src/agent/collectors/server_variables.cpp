#include "agent/collectors/server_variables.h"

#include <nlohmann/json.hpp>

#include "core/text/json.h"
#include "core/text/gotext.h"
#include "core/text/outside_text.h"
#include "core/ts.h"
#include "platform/dns/resolver.h"
#include "platform/net/ip_port.h"
#include "runtime/log/current_error.h"
#include "runtime/log/log.h"

namespace bp::collectors {
namespace {

Error FirstError(std::initializer_list<Error> errs) {
  for (const auto& e : errs)
    if (e) return e;
  return Error();
}

template <class T>
Error Take(Result<T> r, T& out) {
  if (!r.ok()) return r.error();
  out = std::move(*r);
  return Error();
}

Error Int(const mongo::Value& d, std::string_view k, int64_t& out) { return Take(mongo::ReadInt(d, k), out); }
Error Str(const mongo::Value& d, std::string_view k, std::string& out) { return Take(mongo::ReadString(d, k), out); }
Error Bool(const mongo::Value& d, std::string_view k, bool& out) { return Take(mongo::ReadBool(d, k), out); }
Error Doc(const mongo::Value& d, std::string_view k, mongo::Value& out) { return Take(mongo::ReadDocument(d, k), out); }

Result<mongo::Value> RunNamed(connection::Session& s, const char* name) {
  return s.Run(mongo::Value::Doc({{name, mongo::Value::Int32(1)}}));
}

Error CheckOk(const char* name, int64_t ok) {
  if (ok == 1) return Error();
  return Error::New(text::Sprintf("error running %s, ok=%d", name, ok));
}

Result<BuildInfo> ReadBuildInfo(connection::Session& s) {
  auto raw = RunNamed(s, "buildInfo");
  if (!raw.ok()) return raw.error();
  BuildInfo b;
  mongo::Value arr;
  if (auto e = FirstError({Str(*raw, "version", b.Version), Int(*raw, "bits", b.Bits),
                           Int(*raw, "maxBsonObjectSize", b.MaxBsonObjectSize), Int(*raw, "ok", b.Ok),
                           Take(mongo::ReadArray(*raw, "versionArray"), arr)}))
    return e;
  for (const auto& v : arr.items()) {
    if (!v.is_number()) return Error::New("cannot decode versionArray item");
    b.VersionArray.push_back(v.kind() == mongo::Kind::Double ? static_cast<int64_t>(v.double_value()) : v.int_value());
  }
  if (auto e = CheckOk("buildInfo", b.Ok)) return e;
  return b;
}

Result<ReplSetStatus> ReadReplSetStatus(connection::Session& s) {
  auto raw = RunNamed(s, "replSetGetStatus");
  if (!raw.ok()) return raw.error();
  ReplSetStatus r;
  mongo::Value members;
  if (auto e = FirstError({Str(*raw, "set", r.Set), Int(*raw, "myState", r.MyState), Int(*raw, "term", r.Term),
                           Int(*raw, "heartbeatIntervalMillis", r.HeartbeatIntervalMillis), Int(*raw, "ok", r.Ok),
                           Take(mongo::ReadArray(*raw, "members"), members)}))
    return e;
  if (auto d = raw->Find("date"); d && d->kind() == mongo::Kind::DateTime) r.Date = d->int_value();
  for (const auto& m : members.items()) {
    ReplSetStatusMember x;
    if (auto e = FirstError({Int(m, "_id", x.ID), Str(m, "name", x.Name), Int(m, "health", x.Health),
                             Int(m, "state", x.State), Str(m, "stateStr", x.StateStr), Int(m, "uptime", x.Uptime),
                             Bool(m, "self", x.Self)}))
      return e;
    r.Members.push_back(std::move(x));
  }
  if (auto e = CheckOk("replSetGetStatus", r.Ok)) return e;
  return r;
}

Result<ReplSetConfig> ReadReplSetConfig(connection::Session& s) {
  auto raw = RunNamed(s, "replSetGetConfig");
  if (!raw.ok()) return raw.error();
  int64_t ok = 0;
  mongo::Value cfg, members, settings;
  if (auto e = FirstError({Int(*raw, "ok", ok), Doc(*raw, "config", cfg)})) return e;
  if (auto e = CheckOk("replSetGetConfig", ok)) return e;
  ReplSetConfig c;
  if (auto e = FirstError({Str(cfg, "_id", c.ID), Int(cfg, "version", c.Version),
                           Int(cfg, "protocolVersion", c.ProtocolVersion),
                           Bool(cfg, "writeConcernMajorityJournalDefault", c.WriteConcernMajorityJournalDefault),
                           Bool(cfg, "configsvr", c.Configsvr), Take(mongo::ReadArray(cfg, "members"), members),
                           Doc(cfg, "settings", settings)}))
    return e;
  for (const auto& m : members.items()) {
    ReplSetConfigMember x;
    if (auto e = FirstError({Int(m, "_id", x.ID), Str(m, "host", x.Host), Bool(m, "arbiterOnly", x.ArbiterOnly),
                             Bool(m, "buildIndexes", x.BuildIndexes), Bool(m, "hidden", x.Hidden),
                             Int(m, "priority", x.Priority), Doc(m, "tags", x.Tags),
                             Int(m, "slaveDelay", x.SlaveDelay), Int(m, "votes", x.Votes)}))
      return e;
    c.Members.push_back(std::move(x));
  }
  auto& st = c.Settings;
  if (auto e = FirstError({Bool(settings, "chainingAllowed", st.ChainingAllowed),
                           Int(settings, "heartbeatIntervalMillis", st.HeartbeatIntervalMillis),
                           Int(settings, "heartbeatTimeoutSecs", st.HeartbeatTimeoutSecs),
                           Int(settings, "electionTimeoutMillis", st.ElectionTimeoutMillis),
                           Int(settings, "catchUpTimeoutMillis", st.CatchUpTimeoutMillis),
                           Doc(settings, "getLastErrorModes", st.GetLastErrorModes),
                           Doc(settings, "getLastErrorDefaults", st.GetLastErrorDefaults)}))
    return e;
  if (auto id = settings.Find("replicaSetId"); id && id->kind() == mongo::Kind::ObjectId)
    st.ReplicaSetId = id->string_value();
  return c;
}

void WriteDoc(text::Writer& w, const mongo::Value& v) {
  auto parsed = nlohmann::json::parse(v.ToJson(), nullptr, false);
  if (parsed.is_discarded()) {
    w.Null();
  } else {
    w.Value(parsed);
  }
}

}  // namespace

void BuildInfo::LoadToMap(Variables& m) const {
  m["version"] = Version;
  m["bits"] = std::to_string(Bits);
  m["max_bson_object_size"] = std::to_string(MaxBsonObjectSize);
}

Result<std::string> ReplSetStatus::Json() const {
  text::Writer w;
  w.BeginObject();
  w.Key("set");
  w.String(Set);
  w.Key("myState");
  w.Int(MyState);
  w.Key("term");
  w.Int(Term);
  w.Key("heartbeatIntervalMillis");
  w.Int(HeartbeatIntervalMillis);
  w.Key("members");
  w.BeginArray();
  for (const auto& m : Members) {
    w.BeginObject();
    w.Key("_id");
    w.Int(m.ID);
    w.Key("name");
    w.String(m.Name);
    w.Key("health");
    w.Int(m.Health);
    w.Key("state");
    w.Int(m.State);
    w.Key("stateStr");
    w.String(m.StateStr);
    w.Key("self");
    w.Bool(m.Self);
    w.EndObject();
  }
  w.EndArray();
  w.Key("ok");
  w.Int(Ok);
  w.EndObject();
  return w.Finish();
}

void ReplSetStatus::LoadToMap(Variables& m) const {
  auto j = Json();
  if (j.ok()) {
    m["repl_set_status"] = *j;
  } else {
    log::Warnf("error marshaling replica set status: %v", j.error());
  }
  m["repl_set_name"] = Set;
}

Result<std::string> ReplSetConfig::Json() const {
  text::Writer w;
  w.BeginObject();
  w.Key("_id");
  w.String(ID);
  w.Key("version");
  w.Int(Version);
  w.Key("protocolVersion");
  w.Int(ProtocolVersion);
  w.Key("writeConcernMajorityJournalDefault");
  w.Bool(WriteConcernMajorityJournalDefault);
  w.Key("configsvr");
  w.Bool(Configsvr);
  w.Key("members");
  w.BeginArray();
  for (const auto& m : Members) {
    w.BeginObject();
    w.Key("_id");
    w.Int(m.ID);
    w.Key("host");
    w.String(m.Host);
    w.Key("arbiterOnly");
    w.Bool(m.ArbiterOnly);
    w.Key("buildIndexes");
    w.Bool(m.BuildIndexes);
    w.Key("hidden");
    w.Bool(m.Hidden);
    w.Key("priority");
    w.Int(m.Priority);
    w.Key("tags");
    WriteDoc(w, m.Tags);
    w.Key("slaveDelay");
    w.Int(m.SlaveDelay);
    w.Key("votes");
    w.Int(m.Votes);
    w.EndObject();
  }
  w.EndArray();
  w.Key("Settings");
  w.BeginObject();
  w.Key("chainingAllowed");
  w.Bool(Settings.ChainingAllowed);
  w.Key("heartbeatIntervalMillis");
  w.Int(Settings.HeartbeatIntervalMillis);
  w.Key("heartbeatTimeoutSecs");
  w.Int(Settings.HeartbeatTimeoutSecs);
  w.Key("electionTimeoutMillis");
  w.Int(Settings.ElectionTimeoutMillis);
  w.Key("catchUpTimeoutMillis");
  w.Int(Settings.CatchUpTimeoutMillis);
  w.Key("getLastErrorModes");
  WriteDoc(w, Settings.GetLastErrorModes);
  w.Key("getLastErrorDefaults");
  WriteDoc(w, Settings.GetLastErrorDefaults);
  w.Key("replicaSetId");
  w.String(Settings.ReplicaSetId);
  w.EndObject();
  w.EndObject();
  return w.Finish();
}

void ReplSetConfig::LoadToMap(Variables& m, const std::function<Result<bool>(const std::string&)>& is_cname) const {
  m["repl_set_members_count"] = std::to_string(Members.size());
  auto j = Json();
  if (j.ok()) {
    m["repl_set_config"] = *j;
  } else {
    log::Warnf("error marshaling replica set config: %v", j.error());
  }
  for (const auto& member : Members) {
    auto host = net::SplitHostAndPort(member.Host).first;
    if (host.empty()) {
      log::Warnf("error parsing member.Host: %s", text::Sprintf("address %s: missing port in address", text::ForLog(member.Host)));
      continue;
    }
    auto c = is_cname(host);
    if (!c.ok()) {
      log::Debugf("error checking if cname: %s", text::ForLog(c.error()));
      continue;
    }
    m["repl_set_member_" + std::to_string(member.ID) + "_is_cname"] = *c ? "true" : "false";
  }
}

std::optional<uint64_t> ClusterNameIDCache::GetID(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = ids_.find(name);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void ClusterNameIDCache::Set(const std::string& name, uint64_t id) {
  std::lock_guard lk(mu_);
  ids_[name] = id;
}

Result<bool> isCNAME(const std::string& host) {
  if (!net::GetIPStr(host).empty()) return false;
  auto name = dns::SystemResolver().CanonicalName(host);
  if (!name.ok()) return name.error();
  std::string canon = std::move(*name);
  while (!canon.empty() && canon.back() == '.') canon.pop_back();
  return canon != host;
}

VariableReaders DefaultVariableReaders() { return {ReadBuildInfo, ReadReplSetConfig, ReadReplSetStatus}; }

Result<VariablesResult> doGetVariables(const VariableReaders& readers, connection::Session& session,
                                       const std::function<Result<bool>(const std::string&)>& is_cname) {
  VariablesResult out;
  auto bi = readers.ReadBuildInfo(session);
  if (!bi.ok()) return Error::New(text::Sprintf("build info: %s", bi.error().message()));
  bi->LoadToMap(out.vars);

  auto st = readers.ReadReplSetStatus(session);
  if (!st.ok()) return Error::New(text::Sprintf("replSetStatus: %s", st.error().message()));
  bool primary = false;
  for (const auto& m : st->Members) {
    if (!m.Self) continue;
    out.vars["self_name"] = m.Name;
    if (m.State == 1) primary = true;
  }
  if (!primary) return out;

  Variables rs;
  st->LoadToMap(rs);
  auto cfg = readers.ReadReplSetConfig(session);
  if (!cfg.ok()) {
    log::Warnln("replSetConfig:", text::ForLog(cfg.error()));
  } else {
    cfg->LoadToMap(rs, is_cname);
  }
  out.replset = std::move(rs);
  return out;
}

void getVariables(Chan<Variables>& out, const connection::Session& session, Chan<SysTime>& ticks,
                  const VariablesSettings& settings) {
  // The schedule divides by the period: a period of 0 or below would fault, so it counts as 1.
  const int64_t period = settings.period > 0 ? settings.period : 1;
  log::CurrentError throttle("error fetching variables: ", std::chrono::minutes(5), true);
  std::unique_ptr<connection::Session> copy;
  if (auto c = session.Copy(); c.ok()) copy = std::move(*c);
  Variables last_replset;
  bool first = true;

  while (auto tick = ticks.recv()) {
    const uint32_t sec = Ts::FromTime(*tick).seconds();
    if (!first && sec % static_cast<uint64_t>(period) != 0) continue;
    if (!copy) {
      auto c = session.Copy();
      if (!c.ok()) {
        throttle.Update(c.error());
        first = false;
        continue;
      }
      copy = std::move(*c);
    }
    auto r = doGetVariables(settings.readers, *copy, settings.is_cname);
    if (!r.ok()) {
      throttle.Update(r.error());
      copy->Refresh();
      first = false;
      continue;
    }
    out.send(r->vars);
    std::string name;
    if (r->replset) {
      auto it = r->replset->find("repl_set_name");
      if (it != r->replset->end()) name = it->second;
    }
    std::optional<uint64_t> id = settings.cache ? settings.cache->GetID(name) : std::nullopt;
    if (id && r->replset && !r->replset->empty()) {
      Variables changed;
      for (const auto& [k, v] : *r->replset) {
        auto it = last_replset.find(k);
        if ((it == last_replset.end() ? std::string() : it->second) != v) changed[k] = v;
      }
      if (!changed.empty()) {
        api::Reply rep = settings.hosts ? settings.hosts->ReportVariables(*id, changed)
                                        : api::Reply{nullptr, Error::New("no service client")};
        if (rep.err) {
          log::Warnf("error setting replset vars: %s", text::ForLog(rep.err));
        } else {
          log::Printf("Sending %d variables for replica set %s (ID %d)", changed.size(), text::ForLog(name), *id);
          for (const auto& [k, v] : changed) last_replset[k] = v;
        }
      }
    }
    first = false;
  }
}

}  // namespace bp::collectors
