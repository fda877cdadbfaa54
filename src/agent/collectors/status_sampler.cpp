#include "agent/collectors/status_sampler.h"

#include <string_view>

#include "core/text/gotext.h"
#include "core/ident.h"
#include "platform/mongo/field_reader.h"
#include "platform/os/random.h"
#include "core/ts.h"
#include "platform/mongo/client.h"
#include "runtime/log/current_error.h"
#include "runtime/log/log.h"

namespace bp::collectors {
namespace {

Result<mongo::Value> Sub(const mongo::Value& doc, std::string_view key) { return mongo::ReadDocument(doc, key); }

void Put(std::map<std::string, Specimen, std::less<>>& points, std::string name, int64_t v, char type) {
  // The name is needed twice, as map key and inside the specimen, so one copy is made before the
  // original is moved. Writing an existing name replaces its point.
  std::string key = name;
  points[std::move(key)] = Specimen{std::move(name), static_cast<double>(v), type};
}

// Counters go out as type 'd' and momentary values as 'g'. The total is summed here from the six
// decoded fields and not read from the reply: 1 insert, 2 queries and 4 commands with the rest 0
// give 7.
void addOpcounters(std::map<std::string, Specimen, std::less<>>& points, const OpcountersData& o,
                   const std::string& prefix) {
  Put(points, prefix + "insert", o.Insert, 'd');
  Put(points, prefix + "query", o.Query, 'd');
  Put(points, prefix + "update", o.Update, 'd');
  Put(points, prefix + "delete", o.Delete, 'd');
  Put(points, prefix + "getmore", o.Getmore, 'd');
  Put(points, prefix + "command", o.Command, 'd');
  Put(points, prefix + "total", o.Insert + o.Query + o.Update + o.Delete + o.Getmore + o.Command, 'd');
}

void addMetrics(std::map<std::string, Specimen, std::less<>>& points, const MetricsData& m, const std::string& prefix) {
  // Without this test a reply lacking cursor data would report four zeros that look like real
  // measurements.
  if (m.Cursor) {
    Put(points, prefix + "cursor.timed_out", m.Cursor->TimedOut, 'd');
    Put(points, prefix + "cursor.open.no_timeout", m.Cursor->Open.NoTimeout, 'g');
    Put(points, prefix + "cursor.open.pinned", m.Cursor->Open.Pinned, 'g');
    Put(points, prefix + "cursor.open.total", m.Cursor->Open.Total, 'g');
  }
  Put(points, prefix + "document.deleted", m.Document.Deleted, 'd');
  Put(points, prefix + "document.inserted", m.Document.Inserted, 'd');
  Put(points, prefix + "document.returned", m.Document.Returned, 'd');
  Put(points, prefix + "document.updated", m.Document.Updated, 'd');
  Put(points, prefix + "ttl.deleted_documents", m.TTL.DeletedDocuments, 'd');
  Put(points, prefix + "ttl.passes", m.TTL.Passes, 'd');
}

// The three "current_" points are cumulative counters here too, as the aggregator expects them.
void addTransactions(std::map<std::string, Specimen, std::less<>>& points, const TransactionsData& t,
                     const std::string& prefix) {
  Put(points, prefix + "current_active", t.CurrentActive, 'd');
  Put(points, prefix + "current_inactive", t.CurrentInactive, 'd');
  Put(points, prefix + "current_open", t.CurrentOpen, 'd');
  Put(points, prefix + "total_aborted", t.TotalAborted, 'd');
  Put(points, prefix + "total_committed", t.TotalCommitted, 'd');
  Put(points, prefix + "total_started", t.TotalStarted, 'd');
}

// The reply's own fields: who answered, when, and whether the command succeeded.
Error DecodeIdentity(const mongo::Value& reply, ServerStatus& s) {
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"version", &s.Version},
                          {"host", &s.Host},
                          {"process", &s.Process}}) {
    auto r = mongo::ReadString(reply, key);
    if (!r.ok()) return r.error();
    *out = *r;
  }
  if (auto lt = reply.Find("localTime"); lt && !lt->is_null()) {
    if (lt->kind() != mongo::Kind::DateTime)
      return Error::New(text::Sprintf("cannot decode %s into time (field localTime)", mongo::KindName(lt->kind())));
    s.LocalTime = lt->int_value();
  }
  return mongo::FieldReader(reply).Int("uptime", s.Uptime).Int("ok", s.Ok).error();
}

Error DecodeConnections(const mongo::Value& reply, ConnectionsData& c) {
  auto conns = Sub(reply, "connections");
  if (!conns.ok()) return conns.error();
  return mongo::FieldReader(*conns)
      .Int("current", c.Current)
      .Int("available", c.Available)
      .Int("totalCreated", c.TotalCreated)
      .error();
}

Error DecodeOpcounters(const mongo::Value& reply, OpcountersData& o) {
  auto ops = Sub(reply, "opcounters");
  if (!ops.ok()) return ops.error();
  return mongo::FieldReader(*ops)
      .Int("insert", o.Insert)
      .Int("query", o.Query)
      .Int("update", o.Update)
      .Int("delete", o.Delete)
      .Int("getmore", o.Getmore)
      .Int("command", o.Command)
      .error();
}

// Servers without cursor metrics leave the section out or null; the counters then stay unset.
Error DecodeCursor(const mongo::Value& metrics, std::optional<CursorData>& out) {
  if (auto c = metrics.Find("cursor"); !c || c->is_null()) return Error();
  auto cursor = Sub(metrics, "cursor");
  if (!cursor.ok()) return cursor.error();
  CursorData cd;
  auto open = Sub(*cursor, "open");
  if (!open.ok()) return open.error();
  if (auto e = mongo::FieldReader(*cursor).Int("timedOut", cd.TimedOut).error()) return e;
  if (auto e = mongo::FieldReader(*open)
                   .Int("noTimeout", cd.Open.NoTimeout)
                   .Int("pinned", cd.Open.Pinned)
                   .Int("total", cd.Open.Total)
                   .error())
    return e;
  out = cd;
  return Error();
}

Error DecodeMetrics(const mongo::Value& reply, MetricsData& m) {
  auto metrics = Sub(reply, "metrics");
  if (!metrics.ok()) return metrics.error();
  if (auto e = DecodeCursor(*metrics, m.Cursor)) return e;
  auto doc = Sub(*metrics, "document");
  if (!doc.ok()) return doc.error();
  if (auto e = mongo::FieldReader(*doc)
                   .Int("deleted", m.Document.Deleted)
                   .Int("inserted", m.Document.Inserted)
                   .Int("returned", m.Document.Returned)
                   .Int("updated", m.Document.Updated)
                   .error())
    return e;
  auto ttl = Sub(*metrics, "ttl");
  if (!ttl.ok()) return ttl.error();
  return mongo::FieldReader(*ttl)
      .Int("deletedDocuments", m.TTL.DeletedDocuments)
      .Int("passes", m.TTL.Passes)
      .error();
}

Error DecodeTransactions(const mongo::Value& reply, TransactionsData& t) {
  auto tx = Sub(reply, "transactions");
  if (!tx.ok()) return tx.error();
  return mongo::FieldReader(*tx)
      .Int("currentActive", t.CurrentActive)
      .Int("currentInactive", t.CurrentInactive)
      .Int("currentOpen", t.CurrentOpen)
      .Int("totalAborted", t.TotalAborted)
      .Int("totalCommitted", t.TotalCommitted)
      .Int("totalStarted", t.TotalStarted)
      .error();
}

}  // namespace

Result<ServerStatus> DecodeServerStatus(const mongo::Value& reply) {
  ServerStatus s;
  if (auto e = DecodeIdentity(reply, s)) return e;
  if (auto e = DecodeConnections(reply, s.Connections)) return e;
  if (auto e = DecodeOpcounters(reply, s.Opcounters)) return e;
  if (auto e = DecodeMetrics(reply, s.Metrics)) return e;
  if (auto e = DecodeTransactions(reply, s.Transactions)) return e;
  return s;
}

void addStatusMetrics(uint64_t /*host*/, Ts /*ts*/, std::map<std::string, Specimen, std::less<>>& points,
                      const ServerStatus& reply, const std::string& prefix) {
  Put(points, prefix + "connections.current", reply.Connections.Current, 'g');
  Put(points, prefix + "connections.available", reply.Connections.Available, 'g');
  Put(points, prefix + "connections.total_created", reply.Connections.TotalCreated, 'd');
  addOpcounters(points, reply.Opcounters, prefix + "opcounters.");
  addMetrics(points, reply.Metrics, prefix + "metrics.");
  addTransactions(points, reply.Transactions, prefix + "transactions.");
}

void getStatus(Chan<Sample>& samples, Chan<std::map<std::string, std::string>>* /*variables*/,
               Chan<api::Event>& events, Chan<SysTime>& ticks, const connection::Session& session,
               const StatusSamplerSettings& settings) {
  log::CurrentError throttle("getStatus: ", std::chrono::minutes(5), true);
  std::unique_ptr<connection::Session> copy;
  auto copied = session.Copy();
  if (copied.ok()) copy = std::move(*copied);

  StatusEventDetector detector(&events, settings.events);
  const uint64_t host = settings.events.host_id;
  const mongo::Value cmd = mongo::Value::Doc({{"serverStatus", mongo::Value::Int32(1)}});

  while (auto tick = ticks.recv()) {
    const Ts ts = Ts::FromTime(*tick);
    Result<ServerStatus> reply = Error::New("session closed");
    if (!copy) {
      // The copy could not be made at the start: try again, so one bad moment is not for good.
      auto again = session.Copy();
      if (again.ok()) {
        copy = std::move(*again);
      } else {
        reply = again.error();
      }
    }
    if (copy) {
      auto raw = copy->Run(cmd);
      reply = raw.ok() ? DecodeServerStatus(*raw) : Result<ServerStatus>(raw.error());
    }
    if (!reply.ok()) {
      const Error& err = reply.error();
      // Throttled on the text: the driver gives every stream failure one code, and a server
      // error its code name, so keying on the code would hide a different failure behind the last.
      throttle.Update(Error::New(err.message()));
      const std::string& text = err.message();
      // The driver gives every failure to reach the server this code, and only those end in
      // "no reachable servers".
      if (err.Is(mongo::kCodeNoServers)) {
        api::Event ev;
        ev.Type = "Database Connection Error";
        ev.Level = "warn";
        ev.Start = ts.seconds();
        ev.UUID = os::Rand(16);
        ev.Host = host;
        ev.Message = text;
        events.send(std::move(ev));
      }
      if (copy) (void)copy->Refresh();  // a failed refresh shows as the next command's error
      continue;
    }
    Sample s;
    s.Host = host;
    s.Timestamp = ts;
    Put(s.Points, std::string(kStatusPrefix) + "uptime", reply->Uptime, 'g');
    detector.DetectEvents(*tick, *reply);
    addStatusMetrics(host, ts, s.Points, *reply, kStatusPrefix);
    samples.send(std::move(s));
  }
}

}  // namespace bp::collectors
