/*
 * Measures the server's databases and collections and turns the results into metric samples.
 * GetTableData starts three tasks: genDatabaseList passes database names to genTableList, which
 * passes collection names to genTableData, which measures collections and lets AddSizeReport pick
 * what enters a sample. The loops are driven by ticks, and the last two also signal themselves
 * through a private one-place queue, so that they run one command at a time between ticks. A
 * refusal for lack of privileges, as judged by getDriverErrCode, ends a task; other command
 * failures are logged and the work comes up again on a later tick. A task that returns closes the
 * shared links, which stops the other two.
 */
#include "agent/sizes/size_metrics.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <string_view>
#include <unordered_map>

#include "core/text/ascii.h"
#include "core/text/outside_text.h"
#include "platform/mongo/connector.h"
#include "core/task.h"
#include "core/text/gotext.h"
#include "core/metric_name.h"
#include "core/ts.h"
#include "platform/mongo/value.h"
#include "runtime/process/ewma.h"
#include "runtime/log/log.h"
#include "service/reports/checkin/checkin.h"

namespace bp::sizes {

namespace {

// What the command runner's errors tell of the server's code. The driver layer names a server
// error by its codeName (its message then starts with "(codeName) ") or, without a name, by
// "Location<n>"; every other error is the driver's own.
struct ServerCode {
  // When this is false the error came from the driver, and `code` stays 0 without meaning
  // anything.
  bool from_server = false;
  int code = 0;
};

ServerCode ServerCodeOf(const Error& e) {
  if (!e.has_code()) return {};
  const std::string& code = e.code();
  constexpr std::string_view kLocation = "Location";
  // "Location13388" gives 13388. At most nine digits are accepted because 999999999 still fits an
  // int, while a longer run could make std::stoi throw.
  if (code.rfind(kLocation, 0) == 0 && text::AllAsciiDigits(std::string_view(code).substr(kLocation.size())) &&
      code.size() - kLocation.size() <= 9)
    return {true, std::stoi(code.substr(kLocation.size()))};
  // A code without its "(codeName) " prefix in the message is the driver's own, even if it equals
  // a server name.
  if (e.message().rfind("(" + code + ") ", 0) != 0) return {};
  // The names whose numbers matter here; any other named server error reads 0.
  static const std::map<std::string, int, std::less<>> kNumbers = {
      {"Unauthorized", 13}, {"AuthenticationFailed", 18}, {"NamespaceNotFound", 26},
      {"CommandNotFound", 59}, {"AtlasError", 8000}};
  auto it = kNumbers.find(code);
  return {true, it == kNumbers.end() ? 0 : it->second};
}

// The detailed form of an error for "%#v": its code, name and message as a record literal.
text::Operand Detailed(const Error& e) {
  ServerCode sc = ServerCodeOf(e);
  std::string syntax;
  if (sc.from_server) {
    syntax = "mongo.CommandError{Code:" + std::to_string(sc.code) + ", Name:" + text::Quote(e.code()) +
             ", Message:" + text::Quote(e.message()) + "}";
  } else if (e.has_code()) {
    syntax = "driver.Error{Code:" + text::Quote(e.code()) + ", Message:" + text::Quote(e.message()) + "}";
  } else {
    syntax = "&errors.errorString{s:" + text::Quote(e.message()) + "}";
  }
  return text::CustomOperand(text::ForLog(e), syntax, "error");
}

// A warning whose one operand is an error in its detailed form.
void WarnDetailed(std::string_view format, const Error& e) {
  log::Warn(text::SprintfOperands(format, {Detailed(e)}));
}

// Fills only the empty members, so settings that replace one operation still get the connector's
// other two. It works on a copy because the settings are shared, read-only, by the three tasks.
ServerOps Resolve(const ServerOps& given) {
  ServerOps def = ConnectorOps();
  ServerOps ops = given;
  if (!ops.CollStats) ops.CollStats = def.CollStats;
  if (!ops.CollectionNames) ops.CollectionNames = def.CollectionNames;
  if (!ops.DatabaseNames) ops.DatabaseNames = def.DatabaseNames;
  return ops;
}

Liveness& LivenessOf(const SizeSettings& s) { return s.liveness ? *s.liveness : DefaultLiveness(); }

TimerOptions ListTimerOptions(const SizeSettings& s, const char* what) {
  TimerOptions o;
  o.MaxExpected = kExpectedListTime;
  o.EvtTypeDone = "Size Metrics Aborted";
  std::string format = std::string(what) + " poll time exceeded, lasting %v. Disabling size metrics";
  // The format is captured by value: the options keep this function long after the local string is
  // gone.
  o.MsgDone = [format](Duration d) { return text::Sprintf(format, d); };
  o.Client = s.event_client;
  o.Clock = s.clock;
  return o;
}

// One shared error that serves as a marker. genDatabaseList compares against it to tell a slow
// listing, which the timer has already reported, from a failed command that still needs its own
// warning.
const Error& TookTooLong() {
  static const Error e = Error::New("operation took too long");
  return e;
}

// The database names worth listing, with the listing timed.
Result<DatabaseSet> ListDatabases(const ServerOps& ops, EwmaContext& ctx) {
  Timer timer = ctx.Start("fetching database names");
  Result<std::vector<std::string>> names = ops.DatabaseNames();
  // A failed command leaves before Done, so its duration does not enter the moving average.
  if (!names.ok()) return names.error();
  log::Debugf("DB List %v\n", text::ForLog(text::V(*names)));
  timer.Done();
  DatabaseSet out;
  // The name is kept as the server spelled it (the commands need it so); only the comparison
  // and the metric component use its trimmed form.
  for (const std::string& n : *names)
    if (!ExcludedDatabase(n)) out.insert(n);
  // Exceeded has a meaning only after Done. A listing that pushed the average over the limit is
  // dropped even though its names arrived, because the task is about to end.
  if (timer.Exceeded()) return TookTooLong();
  return out;
}

// Total order with NaN below every number, so a hostile reply cannot break the sort.
bool Greater(double a, double b) {
  // std::partial_sort needs a strict weak order. With a plain `>`, NaN would tie with both 1 and 2
  // although 1 and 2 do not tie with each other, and the sort's behaviour would be undefined.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

struct Entry {
  std::string key;  // the components: "db.coll" for a collection, "db" for a database
  // Points at a key of the TableMap being reported, so an Entry must not outlive the AddSizeReport
  // call that made it.
  const Namespace* first = nullptr;  // the first one met, in byte order: the names for ties
  TableData data;
};

// `m` runs from 0 to 5, matching the loop bound in TopUnion; a new measure needs a case here and a
// higher bound there.
double Measure(const TableData& d, int m) {
  switch (m) {
    case 0: return d.count;
    case 1: return d.indexCount;
    case 2: return d.size;
    case 3: return d.avgObjSize;
    case 4: return d.storageSize;
    default: return d.totalIndexSize;
  }
}

// Indices of the union of the top `limit` entries by each of the six measures, in entry order.
std::vector<size_t> TopUnion(const std::vector<Entry>& entries, int64_t limit) {
  // The result can hold more than `limit` entries. With limit 1, A (count 10, size 5) and B (count
  // 3, size 9), A wins by count and B by size, so both are returned. At most six times the limit
  // comes out: 300 for a limit of 50.
  std::vector<size_t> out;
  if (limit <= 0 || entries.empty()) return out;
  // The clamp keeps the middle iterator of the partial sort within the vector when there are fewer
  // entries than the limit.
  size_t n = std::min<size_t>(static_cast<size_t>(limit), entries.size());
  std::vector<char> chosen(entries.size(), 0);
  std::vector<size_t> idx(entries.size());
  for (int m = 0; m < 6; ++m) {
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    auto before = [&](size_t a, size_t b) {
      double va = Measure(entries[a].data, m), vb = Measure(entries[b].data, m);
      if (Greater(va, vb)) return true;
      if (Greater(vb, va)) return false;
      // Equal values fall back to the namespace, so the same data selects the same entries every
      // time instead of letting tied ones flicker in and out of the report.
      return *entries[a].first < *entries[b].first;
    };
    std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(n), idx.end(), before);
    // A flag per entry, not a list, so an entry that leads in several measures is reported once.
    for (size_t i = 0; i < n; ++i) chosen[idx[i]] = 1;
  }
  for (size_t i = 0; i < chosen.size(); ++i)
    if (chosen[i]) out.push_back(i);
  return out;
}

// Seven points per entry, so the 300 collections possible at a limit of 50 make up to 2100 points.
// The total is derived here: storage 300 and indexes 200 give 500.
void AddPoints(const std::string& prefix, const TableData& d, Sample* out) {
  auto add = [&](const char* suffix, double v) { out->Add(Specimen{prefix + suffix, v, 'g'}); };
  add(".data_length", d.storageSize);
  add(".index_length", d.totalIndexSize);
  add(".total_length", d.totalIndexSize + d.storageSize);
  add(".avg_obj_length", d.avgObjSize);
  add(".mem_length", d.size);
  add(".row_count", d.count);
  add(".index_count", d.indexCount);
}

// avgObjSize is left out because averages do not add up; for databases AddSizeReport derives it
// from the summed size and count.
void Accumulate(TableData& into, const TableData& d) {
  into.count += d.count;
  into.indexCount += d.indexCount;
  into.size += d.size;
  into.storageSize += d.storageSize;
  into.totalIndexSize += d.totalIndexSize;
}

}  // namespace

std::string ToString(const Namespace& ns) { return "{" + ns.database + " " + ns.table + "}"; }

ServerOps ConnectorOps() {
  ServerOps ops;
  ops.DatabaseNames = []() -> Result<std::vector<std::string>> {
    auto c = mongo::DefaultConnector();
    if (!c) return Error::New("no database connection");
    return c->Client().DatabaseNames(true);
  };
  ops.CollectionNames = [](const std::string& db) -> Result<std::vector<std::string>> {
    auto c = mongo::DefaultConnector();
    if (!c) return Error::New("no database connection");
    // The filter leaves out views, which hold no data of their own to measure.
    return c->Client().CollectionNames(db, mongo::Value::Doc({{"type", mongo::Value::String("collection")}}));
  };
  ops.CollStats = [](const std::string& db, const std::string& coll) -> Result<CollectionStatsResponse> {
    auto c = mongo::DefaultConnector();
    if (!c) return Error::New("no database connection");
    mongo::Value reply;
    if (Error e = c->RunCommand(db, mongo::Value::Doc({{"collStats", mongo::Value::String(coll)}}), &reply)) return e;
    CollectionStatsResponse r;
    // Pairs each reply key with the member it fills. One field that cannot be read fails the whole
    // reply, so a half-filled result is never returned.
    const std::pair<const char*, double*> fields[] = {
        {"ok", &r.Ok},   {"count", &r.Count},          {"size", &r.Size},
        {"avgObjSize", &r.AvgObjSize}, {"storageSize", &r.StorageSize}, {"nindexes", &r.IndexCount},
        {"totalIndexSize", &r.TotalIndexSize}};
    for (const auto& [key, into] : fields) {
      Result<double> v = mongo::ReadDouble(reply, key);
      if (!v.ok()) return v.error();
      *into = *v;
    }
    return r;
  };
  return ops;
}

int getDriverErrCode(const Error& e) {
  if (!e) return -1;
  ServerCode sc = ServerCodeOf(e);
  if (sc.from_server) {
    // The number 8000 alone does not say that privileges were lacking, so the message decides;
    // without that word 8000 itself is returned and the callers treat it as an ordinary failure.
    if (sc.code == 8000 && e.message().find("Unauthorized") != std::string::npos) return kNotAuthorized;
    return sc.code;
  }
  // Driver errors carry no server number, so the text is all there is to go by, here in any letter
  // case.
  if (text::LowerAscii(e.message()).find("unauthorized") != std::string::npos) return kNotAuthorized;
  return -1;
}

void Liveness::SetCheckPoint() {
  std::lock_guard lk(mu_);
  checkpoint_ = bp::Now();
}

bool Liveness::IsAlive() const {
  std::lock_guard lk(mu_);
  if (!checkpoint_) return false;
  std::chrono::duration<double> since = bp::Now() - *checkpoint_;
  // Strictly less: a checkpoint 14.9 s old is alive, one exactly 15 s old is not.
  return since.count() < std::chrono::duration<double>(kLivenessWindow).count();
}

Liveness& DefaultLiveness() {
  // Built on first use, which the language makes thread-safe, and kept until the process exits, so
  // the reference stays valid for the tasks.
  static Liveness l;
  return l;
}

std::string ObjectNameToMetricComponent(const std::string& name, bool digest_numbers) {
  std::string c = ScrubMetricNameComponent(std::string(text::TrimSpace(name)));
  if (digest_numbers) c = DigestNumbers(c);
  if (c.empty()) c = "_";
  return c;
}

bool ExcludedDatabase(const std::string& name) {
  static const std::set<std::string, std::less<>> kExcluded = {"", "admin", "config", "local", "system"};
  // Trimming and lower-casing make " Admin " match "admin", and a name of blanks match the empty
  // entry.
  return kExcluded.count(text::LowerAscii(std::string(text::TrimSpace(name)))) > 0;
}

bool ExcludedCollection(const std::string& name) {
  // The dot is part of the prefix: "System.views" is excluded, "system" and "systematic" are kept.
  return name.size() > 6 && text::LowerAscii(name).rfind("system.", 0) == 0;
}

size_t AddSizeReport(const TableMap& tables, const ReportLimits& limits, Sample* out) {
  // Collections whose components coincide merge; the map's byte order makes "the first met"
  // well defined. Components are computed once per database.
  std::vector<Entry> entries;
  // Maps a key to an index in `entries`, not to a pointer, since the vector moves its elements
  // when it grows.
  std::unordered_map<std::string, size_t> by_key;
  by_key.reserve(tables.size());
  std::map<std::string, std::pair<TableData, const Namespace*>, std::less<>> dbs;
  bool all_measured = true;
  const std::string* last_db = nullptr;
  std::string db_comp;
  for (const auto& [ns, w] : tables) {
    // The map is ordered by database first, so the collections of one database are adjacent and
    // comparing with the previous name is enough.
    if (last_db == nullptr || *last_db != ns.database) {
      db_comp = ObjectNameToMetricComponent(ns.database, limits.digest_metrics);
      last_db = &ns.database;
    }
    // A collection still waiting for its first measurement has only zeros. It is left out of the
    // collection points and holds back all database points, whose sums would otherwise be too low
    // and jump as collections join.
    if (w.updated == 0) {
      all_measured = false;
      continue;
    }
    std::string key = db_comp + "." + ObjectNameToMetricComponent(ns.table, limits.digest_metrics);
    auto [it, fresh] = by_key.try_emplace(key, entries.size());
    if (fresh) {
      entries.push_back(Entry{std::move(key), &ns, w.data});
    } else {
      Accumulate(entries[it->second].data, w.data);
    }
    // Starts from an empty TableData and adds each collection, the first included. The kept
    // namespace only breaks ties in TopUnion.
    auto [db, db_fresh] = dbs.try_emplace(db_comp, TableData{}, &ns);
    Accumulate(db->second.first, w.data);
    (void)db_fresh;
  }
  std::vector<size_t> top = TopUnion(entries, limits.top_table_limit);
  // Only the reported entries need their names.
  for (size_t i : top) AddPoints("host.tables." + ScrubMetricNameComponent(entries[i].key), entries[i].data, out);
  // At one measurement per tick, 1000 collections need about 1000 ticks before database points
  // appear, and a newly found collection suspends them until its turn has come.
  if (all_measured && !dbs.empty()) {
    std::vector<Entry> db_entries;
    db_entries.reserve(dbs.size());
    for (auto& [comp, agg] : dbs) {
      // Weighted by the number of objects: collections with size 300, count 2 and size 100, count
      // 8 give 400 / 10 = 40, not the mean of 150 and 12.5.
      TableData d = agg.first;
      // A database of empty collections has no average object size: 0, never NaN.
      d.avgObjSize = d.count > 0 ? d.size / d.count : 0;
      db_entries.push_back(Entry{comp, agg.second, d});
    }
    for (size_t i : TopUnion(db_entries, limits.top_schema_limit))
      AddPoints("host.dbs." + ScrubMetricNameComponent(db_entries[i].key), db_entries[i].data, out);
  }
  return top.size();
}

// Each tick makes one listing and passes it on. The average lives in `ctx` for the whole run, so
// the time limit judges the listings together rather than one by one.
void genDatabaseList(Chan<SysTime>& ticks, Chan<DatabaseSet>& out, const SizeSettings& s) {
  ServerOps ops = Resolve(s.ops);
  EwmaContext ctx(s.client, s.host_id, ListTimerOptions(s, "DatabaseNames"), std::make_unique<process::SimpleEWMA>());
  while (ticks.recv()) {
    Result<DatabaseSet> r = ListDatabases(ops, ctx);
    if (!r.ok()) {
      if (getDriverErrCode(r.error()) == kNotAuthorized) {
        log::Warnf("genDatabaseList: no privileges for listDatabases; exiting");
        return;
      }
      if (r.error() == TookTooLong()) return;
      WarnDetailed("genDatabaseList failed: %#v", r.error());
      continue;
    }
    // An empty list is not sent, so genTableList goes on with the databases it knows. A failed
    // send means the queue was closed, which ends the task.
    if (!r->empty() && !out.send(std::move(*r))) return;
  }
}

void genTableList(Chan<SysTime>& ticks, Chan<DatabaseSet>& in, Chan<NamespaceSet>& out, const SizeSettings& s) {
  struct DatabaseWork {
    int64_t updated = 0;  // the tick of the last listing; 0: never
    std::vector<std::string> tables;
  };
  ServerOps ops = Resolve(s.ops);
  EwmaContext ctx(s.client, s.host_id, ListTimerOptions(s, "CollectionNames"), std::make_unique<process::SimpleEWMA>());
  int64_t counter = 0;
  std::map<std::string, DatabaseWork> dbs;
  std::deque<std::string> pending;
  // The task's signal to itself. Listing one database per turn of the loop, rather than the whole
  // batch at once, lets new sets, ticks and a close be seen between two slow commands.
  Chan<int> work(1);
  std::optional<SysTime> tick;
  std::optional<DatabaseSet> set;
  std::optional<int> signal;
  for (;;) {
    int which = Select({RecvCase(ticks, tick), RecvCase(in, set), RecvCase(work, signal)});
    if (which == 1) {
      if (!set) return;
      // Known databases keep their collections and last tick; only new names start at 0, which
      // puts them at the front of the next batch.
      for (const std::string& name : *set) dbs.try_emplace(name);
      std::erase_if(dbs, [&](const auto& kv) { return set->count(kv.first) == 0; });
    } else if (which == 0) {
      if (!tick) return;
      // Sends what earlier ticks listed before planning new work, so the first tick sends nothing
      // and a new collection reaches genTableData a tick after its listing.
      if (std::any_of(dbs.begin(), dbs.end(), [](const auto& kv) { return !kv.second.tables.empty(); })) {
        NamespaceSet all;
        for (const auto& [db, w] : dbs)
          for (const std::string& t : w.tables) all.insert(Namespace{db, t});
        if (!out.send(std::move(all))) return;
      }
      std::vector<std::pair<int64_t, const std::string*>> order;
      order.reserve(dbs.size());
      for (const auto& [db, w] : dbs) order.emplace_back(w.updated, &db);
      // Oldest first, byte order for ties. With 50 databases, and batches that finish in time,
      // tick one lists 1 to 20, tick two 21 to 40, tick three 41 to 50 and then 1 to 10 again.
      size_t n = std::min(kDatabasesPerTick, order.size());
      std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(),
                        [](const auto& a, const auto& b) {
                          return a.first != b.first ? a.first < b.first : *a.second < *b.second;
                        });
      // Databases left over from the last tick lose nothing: their old tick value puts them ahead
      // of those already listed.
      pending.clear();
      // Names are copied because `order` points into `dbs`, and a new set may erase entries before
      // their turn.
      for (size_t i = 0; i < n; ++i) pending.push_back(*order[i].second);
      // Does not wait: if the one place is taken, a signal is already pending and will start the
      // work.
      if (!pending.empty()) work.try_send(1);
      // Raised before the batch is worked on, so a listed database has at least 1 and the value 0
      // keeps meaning never.
      ++counter;
    } else if (which == 2 && signal) {
      if (pending.empty()) continue;
      std::string name = std::move(pending.front());
      pending.pop_front();
      auto it = dbs.find(name);
      if (it != dbs.end()) {
        // Set before the command runs, so a database whose listing fails goes to the back instead
        // of taking a place in every batch.
        it->second.updated = counter;
        Timer timer = ctx.Start("fetching collection names");
        Result<std::vector<std::string>> r = ops.CollectionNames(name);
        // Stopped before the result is looked at, so failed listings count towards the average
        // too, unlike in ListDatabases.
        timer.Done();
        if (timer.Exceeded()) return;
        if (!r.ok()) {
          if (getDriverErrCode(r.error()) == kNotAuthorized) {
            log::Warnf("genTableList: no privileges for listCollections [readAnyDatabase] on %v; exiting", text::ForLog(name));
            return;
          }
          WarnDetailed("genTableList failed: %#v", r.error());
        } else {
          // Cleared only after a successful listing; a failure keeps the collections found
          // earlier.
          it->second.tables.clear();
          for (std::string& t : *r)
            if (!ExcludedCollection(t)) it->second.tables.push_back(std::move(t));
        }
      }
      if (!pending.empty()) work.try_send(1);
    }
  }
}

// Each tick does two things: it queues the next collection to measure and reports the data
// gathered so far. The measurement runs in a later turn of the loop, so its result shows up in the
// next tick's report at the earliest.
void genTableData(Chan<SysTime>& ticks, Chan<NamespaceSet>& in, Chan<Sample>& samples, const SizeSettings& s) {
  ServerOps ops = Resolve(s.ops);
  Liveness& live = LivenessOf(s);
  int64_t counter = 0;
  TableMap tables;
  std::deque<Namespace> pending;
  Chan<int> work(1);
  std::optional<SysTime> tick;
  std::optional<NamespaceSet> set;
  std::optional<int> signal;
  for (;;) {
    int which = Select({RecvCase(ticks, tick), RecvCase(in, set), RecvCase(work, signal)});
    if (which == 1) {
      if (!set) return;
      for (const Namespace& ns : *set) tables.try_emplace(ns);
      // Checked before vanished collections are dropped, so names from the previous and the new
      // set count together.
      if (!s.force && tables.size() > kMaxCollections) {
        log::Printf("too many collections %d > %d; size metrics aborted", tables.size(), kMaxCollections);
        return;
      }
      std::erase_if(tables, [&](const auto& kv) { return set->count(kv.first) == 0; });
    } else if (which == 0) {
      if (!tick) return;
      // The least recently measured collection (ties in byte order) is this tick's one command.
      pending.clear();
      const Namespace* next = nullptr;
      int64_t lowest = 0;
      for (const auto& [ns, w] : tables) {
        // The strict comparison keeps the first of equals: with a at 3, b at 1 and c at 1, b is
        // chosen. New collections stand at 0 and so go first.
        if (next == nullptr || w.updated < lowest) {
          next = &ns;
          lowest = w.updated;
        }
      }
      if (next != nullptr) {
        pending.push_back(*next);
        work.try_send(1);
      }
      // Without a successful collStats in the last 15 s nothing is reported, so the gauges stop
      // instead of repeating old numbers as if they were current.
      if (live.IsAlive()) {
        Sample sample;
        sample.Host = s.host_id;
        sample.Timestamp = Ts::FromTime(*tick);
        if (AddSizeReport(tables, s.limits, &sample) > 0 && !samples.send(std::move(sample))) return;
      }
      ++counter;
    } else if (which == 2 && signal) {
      if (pending.empty()) continue;
      Namespace ns = std::move(pending.front());
      pending.pop_front();
      auto it = tables.find(ns);
      // A new set may have removed the collection between the tick and this turn.
      if (it == tables.end()) continue;
      // Set before the command, so a collection that keeps failing waits its turn again instead of
      // blocking the rest.
      it->second.updated = counter;
      Result<CollectionStatsResponse> r = ops.CollStats(ns.database, ns.table);
      if (!r.ok()) {
        if (getDriverErrCode(r.error()) == kNotAuthorized) {
          log::Warnf("genTableData: no privileges for collStats on %v; exiting", text::ForLog(ToString(ns)));
          return;
        }
        log::Warnf("genTableData failed: %v for %v\n", text::ForLog(r.error()), text::ForLog(ToString(ns)));
        continue;
      }
      live.SetCheckPoint();
      // Filled by position, in the order TableData declares its members. All are doubles, so
      // reordering either side would still compile and silently swap values.
      it->second.data = TableData{r->Count, r->Size, r->AvgObjSize, r->StorageSize, r->IndexCount, r->TotalIndexSize};
      if (!pending.empty()) work.try_send(1);
    }
  }
}

std::vector<Task> GetTableData(Chan<Sample>& samples, const std::shared_ptr<Ticker>& databases,
                                      const std::shared_ptr<Ticker>& tables, const std::shared_ptr<Ticker>& process,
                                      SizeSettings settings, process::RunOptions robust) {
  // What links the three tasks; whichever ends first closes all of it, so the others end too.
  struct Links {
    std::shared_ptr<Subscriber> subs[3];
    Chan<DatabaseSet> databases{1};
    Chan<NamespaceSet> collections{1};
    // Each task that ends calls this, so it can run three times on the same links; closing again
    // must stay harmless.
    void CloseAll() {
      for (auto& s : subs) s->Nuke();
      databases.close();
      collections.close();
    }
  };
  auto links = std::make_shared<Links>();
  // All three subscriptions must exist before the first task starts, because a task that ends at
  // once already goes through all of them in CloseAll.
  links->subs[0] = databases->Subscribe("genDatabaseList");
  links->subs[1] = tables->Subscribe("genTableList");
  links->subs[2] = process->Subscribe("genTableData");
  // One read-only copy for all tasks. The raw `liveness` and `clock` pointers in it are not owned
  // and must outlive the tasks.
  auto shared = std::make_shared<const SizeSettings>(std::move(settings));

  std::vector<Task> threads;
  for (int i = 0; i < 3; ++i) {
    // `links` and `shared` are held by each task and live until the last one is gone, whereas
    // `samples` is captured by reference and must outlive all three.
    threads.push_back(StartTask(links->subs[i]->Name(), [links, shared, robust, i, &samples] {
      Subscriber& sub = *links->subs[i];
      Chan<SysTime>& ticks = sub.C();
      process::RunRobustly(
          [&] {
            auto handle = checkin::StartWithTimeout(sub.Name());
            checkin::ExitGuard exit(handle);  // after the clean-up below; on a panic, before the restart
            switch (i) {
              case 0: genDatabaseList(ticks, links->databases, *shared); break;
              case 1: genTableList(ticks, links->databases, links->collections, *shared); break;
              default: genTableData(ticks, links->collections, samples, *shared); break;
            }
            // Reached only when a body returns. A panic skips both steps, so the restarted body
            // finds its ticks and queues still open, though its own maps start empty.
            sub.Unsubscribe();
            links->CloseAll();
          },
          robust);
    }));
  }
  return threads;
}

}  // namespace bp::sizes
