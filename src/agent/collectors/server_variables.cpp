/*
 * Reads build and replica-set state from the server and turns it into string variables. One field
 * list per replica-set record drives both directions: FromReply fills the record from a reply and
 * ToJson writes it back out. doGetVariables combines the readers into host variables and, on a
 * primary, replica-set variables. getVariables repeats that on a schedule, sends the host
 * variables to the channel and reports just the replica-set values that differ from the last
 * accepted report.
 */
#include "agent/collectors/server_variables.h"

#include <nlohmann/json.hpp>

#include <type_traits>

#include "core/text/json.h"
#include "core/text/gotext.h"
#include "core/text/outside_text.h"
#include "core/ts.h"
#include "platform/dns/resolver.h"
#include "platform/mongo/field_reader.h"
#include "platform/net/ip_port.h"
#include "runtime/log/current_error.h"
#include "runtime/log/log.h"

namespace bp::collectors {
namespace {

// `R` is the record `T`, read-only (writing) or not (reading).
template <class R, class T>
concept Is = std::is_same_v<std::remove_const_t<R>, T>;

using Reader = mongo::FieldReader;
// The wording of every decode error of these replies.
constexpr Reader::Naming kArticle = Reader::Naming::kArticle;

Result<mongo::Value> RunNamed(connection::Session& s, const char* name) {
  return s.Run(mongo::Value::Doc({{name, mongo::Value::Int32(1)}}));
}

// Formats the shared error for a reply whose "ok" is not 1; an empty Error means success.
Error CheckOk(const char* name, int64_t ok) {
  if (ok == 1) return Error();
  return Error::New(text::Sprintf("error running %s, ok=%d", name, ok));
}

Result<BuildInfo> ReadBuildInfo(connection::Session& s) {
  auto raw = RunNamed(s, "buildInfo");
  if (!raw.ok()) return raw.error();
  BuildInfo b;
  mongo::Value arr;
  if (auto e = Reader(*raw, kArticle)
                   .Str("version", b.Version)
                   .Int("bits", b.Bits)
                   .Int("maxBsonObjectSize", b.MaxBsonObjectSize)
                   .Int("ok", b.Ok)
                   .Array("versionArray", arr)
                   .error())
    return e;
  // The array is taken as raw values and converted here because an item may arrive as a double or
  // an integer. A double loses its fraction, so 4.0 becomes 4; a non-numeric item fails the whole
  // read.
  for (const auto& v : arr.items()) {
    if (!v.is_number()) return Error::New("cannot decode versionArray item");
    b.VersionArray.push_back(v.kind() == mongo::Kind::Double ? static_cast<int64_t>(v.double_value()) : v.int_value());
  }
  // Checked after decoding, so a wrongly typed field is reported in preference to a bad "ok".
  if (auto e = CheckOk("buildInfo", b.Ok)) return e;
  return b;
}

// Goes through the value's JSON text and parses it again without exceptions. Text that does not
// parse is written as null, so the key already written by the caller still gets a value.
void WriteDoc(text::Writer& w, const mongo::Value& v) {
  auto parsed = nlohmann::json::parse(v.ToJson(), nullptr, false);
  if (parsed.is_discarded()) {
    w.Null();
  } else {
    w.Value(parsed);
  }
}

// How a listed field travels besides its plain form.
enum class Way {
  kBoth,
  kReadOnly,    // read from the reply, never written
  kIfObjectId,  // read as hex when the reply holds an object ID, else left as it is
  kIfDate,      // read when the reply holds a date, else left as it is; never written
};

// The field list of each replica-set record, walked by the reply reader and the JSON writer
// alike: v(key, member[, way]) in the order the JSON form writes them; v.Nested(key, json key,
// member) for a sub-document.
template <class V>
void Fields(V& v, Is<ReplSetStatusMember> auto& r) {
  v("_id", r.ID);
  v("name", r.Name);
  v("health", r.Health);
  v("state", r.State);
  v("stateStr", r.StateStr);
  // Kept out of the JSON because uptime keeps growing: written, it would make "repl_set_status"
  // differ at each round and defeat the change check in getVariables. The same holds for "date" in
  // the status record.
  v("uptime", r.Uptime, Way::kReadOnly);
  v("self", r.Self);
}

template <class V>
void Fields(V& v, Is<ReplSetStatus> auto& r) {
  v("set", r.Set);
  v("date", r.Date, Way::kIfDate);
  v("myState", r.MyState);
  v("term", r.Term);
  v("heartbeatIntervalMillis", r.HeartbeatIntervalMillis);
  v("members", r.Members);
  v("ok", r.Ok);
}

template <class V>
void Fields(V& v, Is<ReplSetConfigMember> auto& r) {
  v("_id", r.ID);
  v("host", r.Host);
  v("arbiterOnly", r.ArbiterOnly);
  v("buildIndexes", r.BuildIndexes);
  v("hidden", r.Hidden);
  v("priority", r.Priority);
  v("tags", r.Tags);
  v("slaveDelay", r.SlaveDelay);
  v("votes", r.Votes);
}

template <class V>
void Fields(V& v, Is<ReplSetConfigSettings> auto& r) {
  v("chainingAllowed", r.ChainingAllowed);
  v("heartbeatIntervalMillis", r.HeartbeatIntervalMillis);
  v("heartbeatTimeoutSecs", r.HeartbeatTimeoutSecs);
  v("electionTimeoutMillis", r.ElectionTimeoutMillis);
  v("catchUpTimeoutMillis", r.CatchUpTimeoutMillis);
  v("getLastErrorModes", r.GetLastErrorModes);
  v("getLastErrorDefaults", r.GetLastErrorDefaults);
  // Only the reading depends on the type: the JSON form always has this key, with an empty string
  // when the reply held no object ID.
  v("replicaSetId", r.ReplicaSetId, Way::kIfObjectId);
}

template <class V>
void Fields(V& v, Is<ReplSetConfig> auto& r) {
  v("_id", r.ID);
  v("version", r.Version);
  v("protocolVersion", r.ProtocolVersion);
  v("writeConcernMajorityJournalDefault", r.WriteConcernMajorityJournalDefault);
  v("configsvr", r.Configsvr);
  v("members", r.Members);
  // The reply spells the key "settings" while the JSON form spells it "Settings", which is why
  // both names are passed.
  v.Nested("settings", "Settings", r.Settings);
}

template <class R>
Error Read(const mongo::Value& doc, R& r);

// Reads the listed fields of one reply document. Of several wrongly typed fields the error names
// the first the reply holds, as a decoder walking the reply meets them; one inside an array or a
// sub-document stands where that field does.
class FromReply {
 public:
  explicit FromReply(const mongo::Value& doc) : r_(doc, kArticle, Reader::Order::kReply) {}
  // Only kIfDate changes how an integer is read; kReadOnly matters to the writer alone.
  void operator()(std::string_view key, int64_t& out, Way way = Way::kBoth) {
    if (way == Way::kIfDate) {
      r_.Date(key, out);
    } else {
      r_.Int(key, out);
    }
  }
  void operator()(std::string_view key, std::string& out, Way way = Way::kBoth) {
    if (way == Way::kIfObjectId) {
      r_.ObjectIdHex(key, out);
    } else {
      r_.Str(key, out);
    }
  }
  void operator()(std::string_view key, bool& out) { r_.Bool(key, out); }
  void operator()(std::string_view key, mongo::Value& out) { r_.Sub(key, out); }
  template <class M>
  void operator()(std::string_view key, std::vector<M>& out) {
    mongo::Value list;
    r_.Array(key, list);
    for (const auto& item : list.items()) {
      M m;
      // Each element is decoded by its own FromReply, and its error is recorded under the array's
      // key, so it takes the array's place in the error order. Items before the bad one stay in
      // the output, so a record must not be used once its read has failed.
      if (Error e = Read(item, m)) {
        r_.Fail(key, std::move(e));
        return;
      }
      out.push_back(std::move(m));
    }
  }
  template <class S>
  void Nested(std::string_view key, std::string_view, S& out) {
    mongo::Value sub;
    r_.Sub(key, sub);
    if (Error e = Read(sub, out)) r_.Fail(key, std::move(e));
  }
  const Error& error() const { return r_.error(); }

 private:
  Reader r_;
};

// Fields calls back into FromReply, which calls Read again for array items and sub-documents; the
// recursion ends at records with plain fields. Errors gather in the reader, so one check after the
// walk is enough.
template <class R>
Error Read(const mongo::Value& doc, R& r) {
  FromReply in(doc);
  Fields(in, r);
  return in.error();
}

// Writes the listed fields as the members of one JSON object.
class ToJson {
 public:
  explicit ToJson(text::Writer& w) : w_(w) {}
  void operator()(std::string_view key, int64_t v, Way way = Way::kBoth) {
    // Both kReadOnly and kIfDate are left out here, key included.
    if (way != Way::kBoth) return;
    w_.Key(key);
    w_.Int(v);
  }
  // The way is ignored: a string field is written whatever its way is.
  void operator()(std::string_view key, const std::string& v, Way = Way::kBoth) {
    w_.Key(key);
    w_.String(v);
  }
  void operator()(std::string_view key, bool v) {
    w_.Key(key);
    w_.Bool(v);
  }
  void operator()(std::string_view key, const mongo::Value& v) {
    w_.Key(key);
    WriteDoc(w_, v);
  }
  template <class M>
  void operator()(std::string_view key, const std::vector<M>& list) {
    w_.Key(key);
    w_.BeginArray();
    for (const auto& m : list) Object(m);
    w_.EndArray();
  }
  template <class S>
  void Nested(std::string_view, std::string_view json_key, const S& s) {
    w_.Key(json_key);
    Object(s);
  }
  // Opens and closes the braces around one record; arrays and nested records come back through
  // here, so each gets its own object.
  template <class R>
  void Object(const R& r) {
    w_.BeginObject();
    Fields(*this, r);
    w_.EndObject();
  }

 private:
  text::Writer& w_;
};

template <class R>
Result<std::string> JsonOf(const R& r) {
  text::Writer w;
  ToJson(w).Object(r);
  return w.Finish();
}

Result<ReplSetStatus> ReadReplSetStatus(connection::Session& s) {
  auto raw = RunNamed(s, "replSetGetStatus");
  if (!raw.ok()) return raw.error();
  ReplSetStatus r;
  if (Error e = Read(*raw, r)) return e;
  if (auto e = CheckOk("replSetGetStatus", r.Ok)) return e;
  return r;
}

Result<ReplSetConfig> ReadReplSetConfig(connection::Session& s) {
  auto raw = RunNamed(s, "replSetGetConfig");
  if (!raw.ok()) return raw.error();
  int64_t ok = 0;
  mongo::Value cfg;
  // Unlike the status reply, the record sits one level down under "config" while "ok" stays at the
  // top, so the outer document is read first and the record is decoded only after "ok" has passed.
  if (auto e = Reader(*raw, kArticle).Int("ok", ok).Sub("config", cfg).error()) return e;
  if (auto e = CheckOk("replSetGetConfig", ok)) return e;
  ReplSetConfig c;
  if (Error e = Read(cfg, c)) return e;
  return c;
}

}  // namespace

void BuildInfo::LoadToMap(Variables& m) const {
  m["version"] = Version;
  m["bits"] = std::to_string(Bits);
  m["max_bson_object_size"] = std::to_string(MaxBsonObjectSize);
}

Result<std::string> ReplSetStatus::Json() const { return JsonOf(*this); }

void ReplSetStatus::LoadToMap(Variables& m) const {
  auto j = Json();
  // A failed conversion costs only this key; the name below is still set, and getVariables needs
  // it to find the host ID.
  if (j.ok()) {
    m["repl_set_status"] = *j;
  } else {
    log::Warnf("error marshaling replica set status: %v", j.error());
  }
  m["repl_set_name"] = Set;
}

Result<std::string> ReplSetConfig::Json() const { return JsonOf(*this); }

void ReplSetConfig::LoadToMap(Variables& m, const std::function<Result<bool>(const std::string&)>& is_cname) const {
  m["repl_set_members_count"] = std::to_string(Members.size());
  auto j = Json();
  if (j.ok()) {
    m["repl_set_config"] = *j;
  } else {
    log::Warnf("error marshaling replica set config: %v", j.error());
  }
  // A member whose host cannot be split or looked up is skipped without affecting the others. With
  // ID 2 and host "db2:27017", "db2" is checked and the key is "repl_set_member_2_is_cname".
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

// An empty optional means the name is not known, which keeps that case apart from a stored ID of
// 0.
std::optional<uint64_t> ClusterNameIDCache::GetID(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = ids_.find(name);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

// Setting a name again replaces its ID.
void ClusterNameIDCache::Set(const std::string& name, uint64_t id) {
  std::lock_guard lk(mu_);
  ids_[name] = id;
}

Result<bool> isCNAME(const std::string& host) {
  // An address is answered before the resolver is involved, so it costs no look-up.
  if (!net::GetIPStr(host).empty()) return false;
  auto name = dns::SystemResolver().CanonicalName(host);
  if (!name.ok()) return name.error();
  std::string canon = std::move(*name);
  while (!canon.empty() && canon.back() == '.') canon.pop_back();
  return canon != host;
}

VariableReaders DefaultVariableReaders() { return {ReadBuildInfo, ReadReplSetConfig, ReadReplSetStatus}; }

// Build info and status are required: a failure of either fails the round. The configuration is
// optional: its failure is logged and the replica-set variables go out with what the status gave.
Result<VariablesResult> doGetVariables(const VariableReaders& readers, connection::Session& session,
                                       const std::function<Result<bool>(const std::string&)>& is_cname) {
  VariablesResult out;
  auto bi = readers.ReadBuildInfo(session);
  if (!bi.ok()) return Error::New(text::Sprintf("build info: %s", bi.error().message()));
  bi->LoadToMap(out.vars);

  auto st = readers.ReadReplSetStatus(session);
  if (!st.ok()) return Error::New(text::Sprintf("replSetStatus: %s", st.error().message()));
  bool primary = false;
  // The server marks its own entry with "self". Its name is recorded on a replica too, but only
  // state 1, PRIMARY in MongoDB's numbering, leads on to the replica-set part.
  for (const auto& m : st->Members) {
    if (!m.Self) continue;
    out.vars["self_name"] = m.Name;
    if (m.State == 1) primary = true;
  }
  // Leaves replset unset, which tells the caller that this is not a primary, and spares the
  // configuration command and the name look-ups.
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
  // A failure here is not reported; the loop sees the missing copy and tries again on the next
  // round that is due.
  if (auto c = session.Copy(); c.ok()) copy = std::move(*c);
  // Holds the values the service has accepted, not merely those last read.
  Variables last_replset;
  bool first = true;

  while (auto tick = ticks.recv()) {
    const uint32_t sec = Ts::FromTime(*tick).seconds();
    // The first tick always runs; later ones run only on seconds divisible by the period. With 15,
    // second 30 runs and 31 is dropped. A failed attempt clears the flag as well, so the retry
    // waits for the next due second.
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
      (void)copy->Refresh();  // a failed refresh shows as the next command's error
      first = false;
      continue;
    }
    // Sent before the replica-set report, so a failure of that report cannot hold back the host
    // variables.
    out.send(r->vars);
    std::string name;
    if (r->replset) {
      auto it = r->replset->find("repl_set_name");
      if (it != r->replset->end()) name = it->second;
    }
    // On a replica the name is empty, and the test for replset below stops the report whatever
    // this look-up gives.
    std::optional<uint64_t> id = settings.cache ? settings.cache->GetID(name) : std::nullopt;
    if (id && r->replset && !r->replset->empty()) {
      Variables changed;
      for (const auto& [k, v] : *r->replset) {
        auto it = last_replset.find(k);
        // A key not yet accepted compares as empty, so a new key with an empty value is not
        // reported. With accepted {a:1, b:3} and current {a:1, b:2}, only b is sent. A key that
        // disappears is not reported either.
        if ((it == last_replset.end() ? std::string() : it->second) != v) changed[k] = v;
      }
      if (!changed.empty()) {
        // A missing service client is turned into an ordinary error, so it takes the same path as
        // a failed call.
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
