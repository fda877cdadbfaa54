/*
 * Turns currentOp replies into one tick's gauges, digests and events. For each tick, SurveyTick
 * runs the prepared commands one after another, DecodeProcessList turns a reply into
 * InProgressData records, and Account files each record as internal, inactive, unknown or active
 * in a TickTally. Nothing leaves the tally until the last command is done; then Release gives out
 * digests and events, and TickSample builds the sample. SurveyState carries the set of reported
 * connections from one tick to the next. Times and their sums use saturating arithmetic, so
 * extreme server values clamp instead of wrapping.
 */
#include "queries/survey/current_ops.h"

#include <algorithm>
#include <limits>
#include <set>

#include "core/text/ascii.h"
#include "core/text/gotext.h"
#include "core/ident.h"
#include "core/text/outside_text.h"
#include "platform/os/random.h"
#include "core/metric_name.h"
#include "core/ts.h"
#include "platform/mongo/field_reader.h"
#include "queries/digest/command_digest.h"
#include "runtime/log/log.h"

namespace bp::survey {

const std::array<std::string_view, 23> kOpTypes = {
    "command",    "query",      "insert",     "insertOne", "insertMany", "find",          "findMany",   "findOne",
    "update",     "updateOne",  "updateMany", "replaceOne", "delete",    "deleteOne",     "deleteMany", "bulkWrite",
    "aggregate",  "count",      "distinct",   "findAndModify", "getMore", "mapReduce",    "none"};

namespace {

using mongo::Kind;
using mongo::Value;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Clamps to the bound that has the sign of the true product. A zero operand cannot overflow, so
// comparing the two signs is enough: SatMul(kMax, 1000) gives kMax and SatMul(kMin, 1000) gives
// kMin.
int64_t SatMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kMin : kMax;
  return r;
}
// A sum overflows only when both operands have the same sign, so the sign of b alone tells which
// bound was passed.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b < 0 ? kMin : kMax;
  return r;
}

// The static lives until the program ends, so OperationDigest can bind a reference to it in place
// of an unset Query or Command.
const Value& EmptyDoc() {
  static const Value empty = Value::Doc();
  return empty;
}

using Reader = mongo::FieldReader;
using mongo::WrongKind;

Error DecodeCounts(const Value& doc, std::string_view key, LockCountData& out) {
  Value sub;
  Reader r(doc);
  if (Error e = r.Sub(key, sub).error()) return e;
  return Reader(sub).Int("r", out.SmallR).Int("R", out.BigR).Int("w", out.SmallW).Int("W", out.BigW).error();
}

Error DecodeLockStats(const Value& doc, PlLockStatsData& out) {
  struct Part {
    std::string_view key;
    LockStatsMetrics* m;
  } parts[] = {{"Global", &out.Global},
               {"MMAPV1Journal", &out.MMAPV1Journal},
               {"Database", &out.Database},
               {"Collection", &out.Collection},
               {"Metadata", &out.Metadata},
               {"oplog", &out.OpLog},
               {"Mutex", &out.Mutex},
               {"ParallelBatchWriterMode", &out.ParallelBatchWriterMode},
               {"ReplicationStateTransition", &out.ReplicationStateTransition}};
  for (const auto& p : parts) {
    auto res = doc.Find(p.key);
    // An absent or null resource keeps its zero counts, while one of another kind fails the
    // decoding of the whole reply.
    if (!res || res->is_null()) continue;
    if (res->kind() != Kind::Document) return WrongKind(*res, "document", p.key);
    if (Error e = DecodeCounts(*res, "acquireCount", p.m->AcquireCount)) return e;
    if (Error e = DecodeCounts(*res, "acquireWaitCount", p.m->AcquireWaitCount)) return e;
    if (Error e = DecodeCounts(*res, "deadlockCount", p.m->DeadlockCount)) return e;
    if (Error e = DecodeCounts(*res, "timeAcquiringMicros", p.m->TimeAcquiringMicros)) return e;
  }
  return {};
}

Error DecodeOperation(const Value& doc, InProgressData& op) {
  Value locks, lock_stats, query, command;
  Reader r(doc);
  r.Bool("active", op.Active)
      .Int("connectionId", op.ConnectionID)
      .Int("secs_running", op.SecsRunning)
      .Int("microsecs_running", op.MicroSecsRunning)
      .Str("op", op.Op)
      .Str("ns", op.Ns)
      .Sub("query", query)
      .Sub("command", command)
      .Str("planSummary", op.PlanSummary)
      .Sub("locks", locks)
      .Bool("waitingForLock", op.WaitingForLock)
      .Str("client", op.Client)
      .Sub("lockStats", lock_stats);
  if (r.error()) return r.error();
  // Both are assigned even when the reply had no such field, so after decoding an absent command
  // shows as a document without fields, not as an empty optional. OperationDigest tests for
  // exactly that.
  op.Query = std::move(query);
  op.Command = std::move(command);
  auto& l = op.Locks;
  if (Error e = Reader(locks)
                    .Str("Global", l.Global)
                    .Str("MMAPV1Journal", l.MMAPV1Journal)
                    .Str("Database", l.Database)
                    .Str("Collection", l.Collection)
                    .Str("Metadata", l.Metadata)
                    .Str("OpLog", l.OpLog)
                    .error())
    return e;
  // Absent or null leaves the vector empty, which Account treats as no known user. A wrong kind,
  // of the field or of one element, is an error.
  if (auto users = doc.Find("effectiveUsers"); users && !users->is_null()) {
    if (users->kind() != Kind::Array) return WrongKind(*users, "array", "effectiveUsers");
    for (const Value& u : users->items()) {
      if (u.kind() != Kind::Document) return WrongKind(u, "document", "effectiveUsers");
      PlUsers pu;
      if (Error e = Reader(u).Str("user", pu.User).Str("db", pu.Db).error()) return e;
      op.EffectiveUsers.push_back(std::move(pu));
    }
  }
  // The per-resource counts live only in this local; their sum of acquiring times is what stays
  // with the operation.
  PlLockStatsData stats;
  if (Error e = DecodeLockStats(lock_stats, stats)) return e;
  op.LockTimeMicros = stats.LockTimeSum();
  return {};
}

// An unlisted mode, or none, gives an empty name. addProcess ignores empty keys, so such an
// operation adds nothing to that lock family.
std::string_view LockModeName(std::string_view mode) {
  if (mode == "r") return "intent_shared";
  if (mode == "R") return "shared";
  if (mode == "w") return "intent_exclusive";
  if (mode == "W") return "exclusive";
  return "";
}

// The server's numeric error code, from the code text the driver gives ("Location13"), or
// from the code names of the two codes that matter here.
int ServerCode(const Error& err) {
  // Returns 0 when there is no code or none that can be read. For "Location13" the eight letters
  // of the prefix are cut and "13" is parsed to 13.
  if (!err.has_code()) return 0;
  const std::string& code = err.code();
  if (code == "Unauthorized") return 13;
  if (code == "CommandNotFound") return 59;
  if (code.starts_with("Location")) {
    auto n = text::ParseInt(std::string_view(code).substr(8));
    if (n.ok()) return static_cast<int>(*n);
  }
  return 0;
}

// The failure rules of one "currentOp" command; false when the survey must stop.
bool processCurrentOpErr(const Error& err, checkin::State& status) {
  // Set before the failure is classified, so each failed command marks the handle; an unsupported
  // command then sets Warn after it.
  status.Error("");
  const std::string text = text::LowerAscii(err.message());
  const int code = ServerCode(err);
  // The message was lowered first, so the search finds "Unauthorized" in any letter case. Text and
  // code are alternatives: either one is enough.
  const bool unauthorized = text.find("unauthorized") != std::string::npos || code == 13;
  if (unauthorized) log::Warn("getProcesslist: no privileges for currentOp; exiting : ", text::ForLog(err));
  if (text.find("no such command") != std::string::npos || code == 59) {
    status.Warn("");
    log::Warn("getProcesslist: currentOp unsupported; exiting : ", text::ForLog(err));
    return false;
  }
  log::Warnln("getProcesslist(...):", text::ForLog(err));
  // Other failures, including a reply that does not decode, return true, and SurveyTick goes on
  // with the next operation type.
  return !unauthorized;
}

// Account adds each operation to exactly one of internal, inactive, unknown and active, so those
// four add up to inprog. The other two overlap them: blocked leaves out internal operations, and
// collscan counts active ones with a digest.
struct Totals {
  int64_t inprog = 0, active = 0, inactive = 0, unknown = 0, internal = 0, blocked = 0, collscan = 0;
};

void Put(std::map<std::string, Specimen, std::less<>>& points, std::string name, int64_t v) {
  // The key is copied in a statement of its own because the right side of an assignment is
  // evaluated first: indexing with name directly would use a string already moved into the
  // Specimen.
  std::string key = name;
  points[std::move(key)] = Specimen{std::move(name), static_cast<double>(v), 'g'};
}

// Takes the running time in nanoseconds: 12,700,000,000 gives a Duration of 12.7, while the
// message, printed without decimals, says 13 seconds. The digest ID is written as 16 hex digits,
// so ID 0x1f names the metric host.queries.q.000000000000001f.time_us.
api::Event LongRunningEvent(uint64_t host, uint64_t id, const InProgressData& op, int64_t ns) {
  const double seconds = static_cast<double>(ns) / 1e9;
  api::Event ev;
  ev.Start = Ts::Now().seconds();
  ev.UUID = os::Rand(16);
  ev.Host = host;
  ev.Type = "Long Running Query";
  ev.Level = "info";
  ev.Metric = text::Sprintf("host.queries.q.%016x.time_us", id);
  ev.Duration = seconds;
  ev.Digest = id;
  ev.Message = text::Sprintf("Query %016x ", id);
  if (!op.Ns.empty()) ev.Message += "on namespace '" + op.Ns + "' ";
  ev.Message += text::Sprintf("has been running for %.f seconds.", seconds);
  return ev;
}

}  // namespace

int64_t LockCountData::Sum() const { return SatAdd(SatAdd(SmallR, BigR), SatAdd(SmallW, BigW)); }

int64_t PlLockStatsData::LockTimeSum() const {
  int64_t sum = 0;
  for (const LockStatsMetrics* m : {&Global, &MMAPV1Journal, &Database, &Collection, &Metadata, &OpLog, &Mutex,
                                    &ParallelBatchWriterMode, &ReplicationStateTransition})
    sum = SatAdd(sum, m->TimeAcquiringMicros.Sum());
  return sum;
}

int64_t InProgressData::RunningMicros() const {
  // With SecsRunning 3 and MicroSecsRunning 3,400,000 the result is 3,400,000; with only the
  // seconds set it is 3,000,000. The 0 in the list turns negative input into 0.
  return std::max<int64_t>({SatMul(SecsRunning, 1000000), MicroSecsRunning, 0});
}

// One operation that cannot be decoded fails the whole reply. Since Account runs only after a
// successful decode, the tally never holds part of a reply.
Result<ProcessList> DecodeProcessList(const Value& reply) {
  ProcessList pl;
  if (Error e = Reader(reply).Int("ok", pl.Ok).error()) return e;
  auto inprog = reply.Find("inprog");
  // A reply without a list of operations counts as an empty one, not as an error.
  if (!inprog || inprog->is_null()) return pl;
  if (inprog->kind() != Kind::Array) return WrongKind(*inprog, "array", "inprog");
  pl.InProg.reserve(inprog->items().size());
  for (const Value& item : inprog->items()) {
    if (item.kind() != Kind::Document) return WrongKind(item, "document", "inprog");
    InProgressData op;
    if (Error e = DecodeOperation(item, op)) return e;
    pl.InProg.push_back(std::move(op));
  }
  return pl;
}

std::string OperationDigest(const InProgressData& op) {
  // Exactly "<db>.<collection>": a third part (shop.system.profile) or none gives no digest.
  const size_t dot = op.Ns.find('.');
  if (dot == std::string::npos || op.Ns.find('.', dot + 1) != std::string::npos) return "";
  const std::string_view coll = text::TrimSpace(std::string_view(op.Ns).substr(dot + 1));
  const Value& command = op.Command ? *op.Command : EmptyDoc();
  const Value& query = op.Query ? *op.Query : EmptyDoc();
  const bool command_empty = command.fields().empty();
  // True for a legacy query: no command document and a real collection. On "$cmd" the query is
  // still what gets digested, but without the collection prefix and with the flag off.
  const bool query_flag = coll != "$cmd" && command_empty;

  std::string buf;
  if (query_flag && !coll.empty()) {
    digest::AppendDigestString(buf, coll);
    buf += '.';
  }
  std::string name;
  if (command_empty) {
    if (!op.Query) log::Debugln("Nil input MongoBson");
    name = digest::ParseBSON(query, buf, query_flag);
  } else if (op.Op == "remove") {
    // A remove without "q" gets no digest, so Account counts it as unknown.
    auto q = command.Find("q");
    if (!q) return "";
    // The delete element goes first and the elements of "q" follow: on shop.orders, q {status: 1}
    // is digested as {delete: "orders", status: 1}. If "q" is not a document, the warning is
    // logged and {delete: "orders"} alone is digested.
    Value doc = Value::Doc({{"delete", Value::String(std::string(coll))}});
    if (q->kind() == Kind::Document) {
      for (const auto& f : q->fields()) doc.Append(f.key, f.value);
    } else {
      log::Warnln(text::Sprintf("cannot transform type %s to a BSON Document", digest::GoTypeName(q->kind())));
    }
    name = digest::ParseBSON(doc, buf, false);
  } else {
    name = digest::ParseBSON(command, buf, false);
  }
  // The name serves only as a success mark. Without one, whatever buf already holds, such as the
  // collection prefix, is thrown away.
  if (name.empty()) return "";
  return buf;
}

void addProcess(aggregationsData& agg, std::string_view family, bool unknown, std::string_view key,
                const InProgressData& op) {
  if (key.empty()) return;
  std::string k = ScrubMetricNameComponent(key);
  if (k.empty()) return;
  // The maps compare with std::less<>, so the look-up takes the string_view as it is; a
  // std::string is built only when the family is new.
  auto fam = agg.find(family);
  if (fam == agg.end()) fam = agg.emplace(std::string(family), std::map<std::string, familyData>{}).first;
  familyData& d = fam->second[std::move(k)];
  ++d.count;
  // Unknown is tested before Active, because Account passes unknown for operations that are active
  // but have no digest. They raise count and unknown, yet add neither to active nor to the times.
  // Inactive operations raise count alone here.
  if (unknown) {
    ++d.unknown;
  } else if (op.Active) {
    ++d.active;
    d.timeUs = SatAdd(d.timeUs, op.RunningMicros());
    d.lockTimeUs = SatAdd(d.lockTimeUs, op.LockTimeMicros);
  }
  // These two are counted whatever branch was taken above, so they include inactive and unknown
  // operations.
  if (op.WaitingForLock) ++d.blocked;
  if (op.PlanSummary == "COLLSCAN") ++d.collscan;
}

void addCurrentOpMetrics(std::map<std::string, Specimen, std::less<>>& points, const aggregationsData& agg,
                         std::string_view prefix) {
  for (const auto& [family, keys] : agg) {
    // TickTally creates "callers" without keys, so a family can be empty here; skipping it avoids
    // writing totals of zero for it.
    if (keys.empty()) continue;
    const bool callers = family == "callers";
    familyData total;
    for (const auto& [key, d] : keys) {
      // With the prefix "mongo.processlist.", family "op" and key "find", the first gauge is
      // mongo.processlist.op.find.count.
      const std::string base = std::string(prefix) + family + "." + key;
      Put(points, base + ".count", d.count);
      Put(points, base + ".time_us", d.timeUs);
      Put(points, base + ".lock_time_us", d.lockTimeUs);
      Put(points, base + ".blocked", d.blocked);
      Put(points, base + ".no_index.tput", d.collscan);
      if (callers) {
        Put(points, base + ".active", d.active);
        Put(points, base + ".unknown", d.unknown);
      }
      total.count = SatAdd(total.count, d.count);
      total.active = SatAdd(total.active, d.active);
      total.unknown = SatAdd(total.unknown, d.unknown);
      total.blocked = SatAdd(total.blocked, d.blocked);
      total.collscan = SatAdd(total.collscan, d.collscan);
      total.timeUs = SatAdd(total.timeUs, d.timeUs);
      total.lockTimeUs = SatAdd(total.lockTimeUs, d.lockTimeUs);
    }
    // The totals do not use the prefix: the sum over the keys of "op" goes to
    // mongo.totals.processlist.op.count.
    const std::string base = "mongo.totals.processlist." + family;
    Put(points, base + ".count", total.count);
    Put(points, base + ".time_us", total.timeUs);
    Put(points, base + ".lock_time_us", total.lockTimeUs);
    Put(points, base + ".blocked", total.blocked);
    Put(points, base + ".no_index.tput", total.collscan);
    if (callers) {
      Put(points, base + ".active", total.active);
      Put(points, base + ".unknown", total.unknown);
    }
  }
}

namespace {

std::vector<Value> CurrentOpCommands() {
  std::vector<Value> commands;
  commands.reserve(kOpTypes.size());
  // The server takes the first field of a document as the command's name, so currentOp must stay
  // ahead of op.
  for (auto type : kOpTypes)
    commands.push_back(Value::Doc({{"currentOp", Value::Int32(1)}, {"op", Value::String(std::string(type))}}));
  return commands;
}

// What one tick learns from the server's operations, and what it will give out once every reply
// is in: a refusal part-way through ends the survey with nothing of that tick sent. Each digest is
// kept once and every offer as its place among them, so an operation costs four bytes however
// long its digest text.
struct TickTally {
  aggregationsData agg;
  Totals totals;
  std::set<int64_t> seen;  // connections found long-running in this tick
  std::vector<api::Query> digests;           // each digest once, as first found
  std::map<uint64_t, uint32_t> digest_slot;  // digest ID -> its place in `digests`
  std::vector<uint32_t> offers;              // in the order of the operations
  std::vector<api::Event> events;
  TickTally() { agg["callers"]; }

  void Offer(uint64_t id, const std::string& text) {
    // The slot is taken from digests.size() before the push, so it is the index the new record is
    // about to get. Offering IDs A, B, A leaves two digests and the offers 0, 1, 0; the text of
    // the second A is not stored.
    auto [it, added] = digest_slot.try_emplace(id, static_cast<uint32_t>(digests.size()));
    if (added) digests.push_back(api::Query{id, 0, "", text, std::nullopt});
    offers.push_back(it->second);
  }
};

// What outlives a tick: where digests and events go, and the connections already reported.
struct SurveyState {
  // offer and options are references to the caller's objects, which must outlive this state.
  const DigestOffer& offer;
  Chan<api::Event>* events;
  const SurveyOptions& options;
  int64_t threshold_ns;
  std::set<int64_t> reported;  // connections over the threshold in the last tick with operations
};

// Files one operation under up to nine families, once in each. The "users" family is filled in
// Account instead, because it also counts inactive and unknown operations.
void AddActive(aggregationsData& agg, std::string_view host, uint64_t id, const InProgressData& op) {
  addProcess(agg, "callers", false, host, op);
  addProcess(agg, "query", false, text::Sprintf("%016x", id), op);
  addProcess(agg, "op", false, op.Op, op);
  addProcess(agg, "lock.collection", false, LockModeName(op.Locks.Collection), op);
  addProcess(agg, "lock.database", false, LockModeName(op.Locks.Database), op);
  addProcess(agg, "lock.global", false, LockModeName(op.Locks.Global), op);
  addProcess(agg, "lock.mmapv1journal", false, LockModeName(op.Locks.MMAPV1Journal), op);
  addProcess(agg, "lock.metadata", false, LockModeName(op.Locks.Metadata), op);
  addProcess(agg, "lock.oplog", false, LockModeName(op.Locks.OpLog), op);
}

// Reports a connection once while its operation stays over the threshold.
void NoteLongRunning(const SurveyState& state, TickTally& tally, uint64_t id, const InProgressData& op) {
  // The once-only rule needs a connection to remember, so operations without a positive ID,
  // including the default 0, are passed over.
  if (state.threshold_ns <= 0 || op.ConnectionID <= 0) return;
  // Saturation keeps a huge running time at the top of the range, and so over the threshold, where
  // wrapping could make it negative.
  const int64_t ns = SatMul(op.RunningMicros(), 1000);
  // The time must exceed the threshold: with 10 seconds set, an operation at exactly 10 seconds is
  // not reported yet.
  if (state.threshold_ns >= ns) return;
  // The insertion must come first. It records the connection even when it was reported earlier;
  // otherwise the set handed to the next tick would lack it, and a long operation would be
  // reported again every second tick. It also limits a connection found several times in one tick
  // to one event.
  if (tally.seen.insert(op.ConnectionID).second && !state.reported.count(op.ConnectionID) && state.events)
    tally.events.push_back(LongRunningEvent(state.options.host_id, id, op, ns));
}

void Account(const SurveyState& state, TickTally& tally, const InProgressData& op) {
  // The ID of the empty text marks "no digest". A text whose ID happened to equal it would be
  // counted as unknown too.
  static const uint64_t kEmptyId = IDFromString("");
  Totals& totals = tally.totals;
  // Operations without a client stop here: they show up in total_inprog and total_internal and in
  // no family.
  if (op.Client.empty()) {
    ++totals.internal;
    return;
  }
  // Time is credited to a user only when there is exactly one, so an operation with several
  // effective users is left out of this family. This comes before the Active test, so idle
  // operations count as well.
  if (op.EffectiveUsers.size() == 1 && !op.EffectiveUsers[0].User.empty())
    addProcess(tally.agg, "users", false, op.EffectiveUsers[0].User, op);
  if (op.WaitingForLock) ++totals.blocked;
  // "app1:52144" gives "app1". Without a colon, find returns npos and substr keeps the whole text.
  const std::string_view host = std::string_view(op.Client).substr(0, op.Client.find(':'));
  if (!op.Active) {
    addProcess(tally.agg, "callers", false, host, op);
    ++totals.inactive;
    return;
  }
  const std::string text = OperationDigest(op);
  const uint64_t id = text.empty() ? kEmptyId : IDFromString(text);
  if (id == kEmptyId) {
    addProcess(tally.agg, "callers", true, host, op);
    ++totals.unknown;
    return;
  }
  // The tally fills only when there is a receiver, so Release never calls an empty function.
  if (state.offer) tally.Offer(id, text);
  if (op.PlanSummary == "COLLSCAN") ++totals.collscan;
  AddActive(tally.agg, host, id, op);
  NoteLongRunning(state, tally, id, op);
  ++totals.active;
}

// Runs each command and accounts its operations; false when the survey must end.
// Each reply is taken into account and let go before the next command: a tick holds one
// reply at a time, however many operations the server reports.
bool SurveyTick(mongo::CommandRunner& runner, const std::vector<Value>& commands, checkin::State& status,
                const SurveyState& state, TickTally& tally) {
  for (const Value& cmd : commands) {
    // Declared outside the inner block so that the error outlives the reply, which is freed before
    // the failure is handled.
    Error err;
    {
      Value reply;
      err = runner.RunCommandDefaultDB(cmd, &reply);
      if (!err) {
        auto pl = DecodeProcessList(reply);
        if (pl.ok()) {
          tally.totals.inprog += static_cast<int64_t>(pl->InProg.size());
          // The decoded operations point into reply, so they must be accounted for inside this
          // block. What the tally keeps are its own strings and numbers.
          for (const InProgressData& op : pl->InProg) Account(state, tally, op);
          continue;
        }
        err = pl.error();
      }
    }
    // After a failure that does not end the survey, the tick goes on with the remaining types, and
    // its sample covers the replies that did arrive.
    if (!processCurrentOpErr(err, status)) return false;
  }
  return true;
}

Sample TickSample(uint64_t host, SysTime tick, const TickTally& tally) {
  const Totals& totals = tally.totals;
  Sample s;
  s.Host = host;
  // Stamped with the time the tick carries, not the time the last reply came in. The totals below
  // are written even when they are zero.
  s.Timestamp = Ts::FromTime(tick);
  addCurrentOpMetrics(s.Points, tally.agg, "mongo.processlist.");
  Put(s.Points, "mongo.processlist.total_inprog", totals.inprog);
  Put(s.Points, "mongo.processlist.total_active", totals.active);
  Put(s.Points, "mongo.processlist.total_inactive", totals.inactive);
  Put(s.Points, "mongo.processlist.total_unknown", totals.unknown);
  Put(s.Points, "mongo.processlist.total_internal", totals.internal);
  Put(s.Points, "mongo.processlist.total_blocked", totals.blocked);
  Put(s.Points, "mongo.processlist.total_collscan", totals.collscan);
  return s;
}

// Gives out what a finished tick found: its digests (without waiting) and its events (waiting
// for room).
void Release(SurveyState& state, TickTally& tally) {
  // One offer goes out per operation, so a digest found three times is offered three times. That
  // is why digests are passed by reference, while each event, sent once, can be moved.
  for (uint32_t slot : tally.offers) state.offer(tally.digests[slot]);
  // events is not tested for null here, because NoteLongRunning adds events only when the queue
  // exists.
  for (api::Event& ev : tally.events) state.events->send(std::move(ev));
}

}  // namespace

void getProcesslistMockable(Chan<Sample>& samples, Chan<SysTime>& ticks, const DigestOffer& offer,
                            Chan<api::Event>* events, checkin::State& status, const SurveyOptions& options,
                            mongo::CommandRunner& runner) {
  SurveyState state{offer, events, options, options.long_running_threshold.count(), {}};
  // The commands do not change, so they are built once and reused on every tick.
  const std::vector<Value> commands = CurrentOpCommands();
  while (auto tick = ticks.recv()) {
    TickTally tally;
    // Leaving here destroys the tally, which is how a refused tick sends nothing.
    if (!SurveyTick(runner, commands, status, state, tally)) return;
    // The reported set is left alone on this path, so a connection that stays long-running across
    // an empty tick is not reported a second time.
    if (tally.totals.inprog == 0) {
      status.Error("");
      continue;
    }
    Release(state, tally);
    samples.send(TickSample(options.host_id, *tick, tally));
    // A connection no longer long-running may be reported again when it next is.
    state.reported = std::move(tally.seen);
    // Comes last, so a tick that produced a sample ends Ok even if one of its commands had set
    // Error.
    status.Ok();
  }
}

void RunProcesslistTask(const ProcesslistTask& task) {
  auto handle = task.table->StartWithTimeout(std::string(kTaskName));
  task.feature.MirrorCheckin(*handle);
  auto sub = task.ticker->Subscribe(handle->Name());
  // Destructors run in reverse order: because this guard is made before unsubscribe, the
  // subscription is dropped first and the handle is marked exited after it.
  checkin::ExitGuard exit(handle);
  struct Unsubscribe {
    std::shared_ptr<Subscriber> sub;
    ~Unsubscribe() { sub->Unsubscribe(); }
  } unsubscribe{sub};
  // Tested after both guards exist, so this early return also cleans up. A null events queue is
  // accepted, as the survey then makes no events.
  if (!task.runner || !task.samples) {
    handle->Error("no database command runner");
    return;
  }
  getProcesslistMockable(*task.samples, sub->C(), task.offer, task.events, *handle, task.options, *task.runner);
}

}  // namespace bp::survey
