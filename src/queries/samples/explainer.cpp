#include "queries/samples/explainer.h"

#include <algorithm>
#include <thread>

#include "core/text/ascii.h"
#include "core/text/gotext.h"
#include "core/task.h"
#include "core/ident.h"
#include "core/text/outside_text.h"
#include "core/ts.h"
#include "queries/link/sample_intake.h"
#include "runtime/log/log.h"

namespace bp::samples {

namespace {

// Kept short, since a sample that finds the queue full is not held back but leaves without a new
// explain.
constexpr size_t kExplainerQueue = 5;
constexpr uint64_t kBackoffSlots = 2000;
constexpr uint32_t kBackoffSeconds = 3600;

// What a DEBUG line shows of a document: its key structure, never the values. The filters and
// pipelines are other sessions' data, whether or not their texts are sampled.
std::string Shown(const mongo::Value& v) {
  std::string keys;
  for (const auto& f : v.fields()) keys += (keys.empty() ? "" : ", ") + f.key;
  return "{" + text::ForLog(keys) + "} (values not shown)";
}

// For refusals that depend on the query itself. Some paths of explainQuery return the same error
// without marking the id; ExplainOne marks it for them.
Error Blacklist(QueryBlacklist& bl, uint64_t id) {
  bl.Update(id);
  return ErrBlacklisted();
}

// The checks on the reply's "ok", "code" and "errmsg" (an ok:0 reply).
Error CheckFailedReply(bool code_is_13, const std::optional<std::string>& errmsg) {
  if (code_is_13) return ErrUnauthorized();
  if (errmsg) {
    if (text::LowerAscii(*errmsg).find("authoriz") != std::string::npos) return ErrUnauthorized();
    return Error::New("explain() failed: " + *errmsg);
  }
  return Error::New("invalid response from explain(): 'ok'=0");
}

Error CheckReply(const mongo::Value& reply) {
  auto ok = reply.Find("ok");
  if (!ok) return Error::New("invalid response from explain(): no 'ok'");
  if (ok->kind() != mongo::Kind::Double) return Error::New("invalid response from explain(): 'ok' NaN");
  if (ok->double_value() != 0) return {};
  auto code = reply.Find("code");
  auto msg = reply.Find("errmsg");
  std::optional<std::string> errmsg;
  if (msg && msg->kind() == mongo::Kind::String) errmsg = msg->string_value();
  return CheckFailedReply(code && code->kind() == mongo::Kind::Double && code->double_value() == 13, errmsg);
}

// The runner turns an ok:0 reply into an error coded with the server's codeName (or
// "Location<n>") whose text is "(codeName) errmsg"; the driver's own failures carry codes of
// their own. A server's refusal is checked as its reply would be.
bool IsServerError(const Error& e) {
  if (!e.has_code()) return false;
  const std::string& c = e.code();
  for (std::string_view driver : {mongo::kCodeNoServers, mongo::kCodeDns, mongo::kCodeNetwork,
                                  mongo::kCodeConnectionRefused, mongo::kCodeAuth}) {
    if (c == driver) return false;
  }
  return !c.starts_with("Driver");
}

Error CheckServerError(const Error& e) {
  std::string msg = e.message();
  const std::string prefix = "(" + e.code() + ") ";
  // "(Unauthorized) not authorized on db" with the code "Unauthorized" becomes "not authorized on
  // db", the text the reply itself would have carried.
  if (msg.starts_with(prefix)) msg.erase(0, prefix.size());
  // The server's code 13 arrives under its name, or as "Location13" when the reply had no name.
  const bool code13 = e.code() == "Unauthorized" || e.code() == "Location13";
  return CheckFailedReply(code13, msg);
}

}  // namespace

RunnerSource DefaultRunner() {
  // The connector is asked for at each call, not when the source is made, so a later change of
  // connector is picked up.
  return [] { return std::shared_ptr<mongo::CommandRunner>(mongo::DefaultConnector()); };
}

int QueryBlacklist::Lookup(uint64_t id) const {
  std::lock_guard lk(mu_);
  return set_->Lookup(id);
}

int QueryBlacklist::Update(uint64_t id) {
  std::lock_guard lk(mu_);
  return set_->Update(id);
}

bool SampleGate::Candidate(const api::QuerySample& s) {
  if (s.Database.find_first_of("`'\"\\.; ") != std::string::npos) return false;
  // These tests come before explainGate, which records the id, so an incomplete or failed sample
  // leaves no trace in either set.
  if (s.Truncated || !s.SampleError.empty() || !s.Text || s.Text->empty()) return false;
  return explainGate(*s.Text, s.Query);
}

bool SampleGate::explainGate(std::string_view text, uint64_t query_id) {
  if (query_id == 0) return false;
  if (blacklist_.Lookup(query_id) == sketch::kPresent) {
    blacklist_.Update(query_id);
    return false;
  }
  // The text is searched, with regard to case, only while the id is not in the seen set. A new id
  // whose text holds "explain" is blacklisted and so refused from then on by the test above; a new
  // id without it is recorded as seen and let through.
  if (seen_->Lookup(query_id) != sketch::kPresent && text.find("explain") != std::string_view::npos) {
    blacklist_.Update(query_id);
    return false;
  }
  seen_->Update(query_id);
  return true;
}

IndexListing ListIndexes(mongo::CommandRunner& runner, const std::string& db, const std::string& collection) {
  IndexListing out;
  mongo::Value reply;
  Error e = runner.RunCommand(
      db, mongo::Value::Doc({{"listIndexes", mongo::Value::String(collection)}, {"maxTimeMS", mongo::Value::Int32(1000)}}),
      &reply);
  if (e) {
    // A collection that does not exist has no indexes; the drivers list none for it.
    if (e.code() != "NamespaceNotFound" && e.code() != "Location26") out.listing_error = e;
    return out;
  }
  auto cursor = mongo::ReadDocument(reply, "cursor");
  if (!cursor.ok()) {
    out.listing_error = cursor.error();
    return out;
  }
  auto batch = mongo::ReadArray(*cursor, "firstBatch");
  if (!batch.ok()) {
    out.listing_error = batch.error();
    return out;
  }
  out.indexes = batch->items();
  auto id = mongo::ReadInt(*cursor, "id");
  // A collection has at most 64 indexes, well within a first batch; follow a cursor anyway,
  // for a bounded number of rounds.
  for (int round = 0; id.ok() && *id != 0 && round < 16; ++round) {
    mongo::Value more;
    if (Error ge = runner.RunCommand(
            db, mongo::Value::Doc({{"getMore", mongo::Value::Int64(*id)}, {"collection", mongo::Value::String(collection)}}),
            &more)) {
      out.reading_error = ge;
      return out;
    }
    auto c = mongo::ReadDocument(more, "cursor");
    auto next = c.ok() ? mongo::ReadArray(*c, "nextBatch") : Result<mongo::Value>(c.error());
    if (!next.ok()) {
      out.reading_error = next.error();
      return out;
    }
    for (auto& index : next->items()) out.indexes.push_back(std::move(index));
    id = mongo::ReadInt(*c, "id");
  }
  if (!id.ok()) out.reading_error = id.error();
  return out;
}

namespace {

// Refuses a sample that is not to be explained by where it ran or what it lacks; all but a
// reserved database's and a cut one's also go on the query blacklist. What this agent cut says
// nothing of the query, whose next sample may be small enough.
Error CheckTarget(const ExplainInput& in, QueryBlacklist& blacklist) {
  static const char* const kReserved[] = {"admin", "config", "local", "system"};
  const std::string ldb = text::LowerAscii(in.db);
  if (std::find(std::begin(kReserved), std::end(kReserved), ldb) != std::end(kReserved)) {
    log::Debugf("admin/config query\n");
    return ErrBlacklisted();
  }
  if (!in.cut.empty()) {
    return Error::Coded(std::string(kSampleCutCode), "sample cut by the agent: " + std::string(in.cut));
  }
  if (in.collection.empty()) {
    log::Warnf("errBlacklisted: no collection for %016x\n", in.query_id);
    return Blacklist(blacklist, in.query_id);
  }
  if (in.collection == "system.profile") {
    log::Warnf("errBlacklisted: query %016x on collection %v\n", in.query_id, text::ForLog(in.collection));
    return Blacklist(blacklist, in.query_id);
  }
  if (in.command_bson.empty()) {
    log::Warnf("errBlacklisted: empty rawBson for %016x\n", in.query_id);
    return Blacklist(blacklist, in.query_id);
  }
  return {};
}

// The sample's command document; a query the blacklist keeps when it does not decode, is empty,
// or is an explain itself.
Result<mongo::Value> DecodeCommand(const ExplainInput& in, QueryBlacklist& blacklist) {
  // The bytes come from the capture agent: validated before anything reads them.
  auto decoded = mongo::DecodeBson(in.command_bson);
  if (!decoded.ok()) {
    log::Warnln("Unmarshal ERR:", text::ForLog(decoded.error()));
    return Blacklist(blacklist, in.query_id);
  }
  mongo::Value doc = std::move(*decoded);
  if (doc.fields().empty()) {
    log::Warnf("errBlacklisted: empty bdoc for %016x\n", in.query_id);
    return Blacklist(blacklist, in.query_id);
  }
  if (doc.Find("explain")) {
    log::Warnf("errBlacklisted: explain %016x queryString has explain\n", in.query_id);
    return Blacklist(blacklist, in.query_id);
  }
  if (log::Enabled(log::kDebug)) log::Debugf("Explain Unmarshalled bson: {%v}\n", Shown(doc));
  return doc;
}

// The command sent to the server, and what the plan summary needs to know of it.
struct ExplainCommand {
  mongo::Value cmd;
  std::string collection;
  bool aggregation = false;
};

// The explain of a find, an aggregate (which explains itself), a "$query" filter or a bare
// filter of a find; any other command is not explained.
Result<ExplainCommand> BuildExplain(const mongo::Value& doc, const ExplainInput& in) {
  ExplainCommand out{mongo::Value(), in.collection, false};
  const std::string first(doc.FirstKey());
  const mongo::Value head = doc.fields().front().value;
  auto or_null = [&](const char* key) {
    auto v = doc.Find(key);
    return v ? *v : mongo::Value::Null();
  };
  if (first == "find") {
    if (head.kind() != mongo::Kind::String) {
      log::Warnf("errBlacklisted: invalid find %016x\n", in.query_id);
      return ErrBlacklisted();
    }
    out.collection = std::string(text::TrimSpace(head.string_value()));
    out.cmd = mongo::Value::Doc({{"find", mongo::Value::String(out.collection)}, {"filter", or_null("filter")}});
  } else if (first == "aggregate") {
    if (head.kind() != mongo::Kind::String) {
      log::Warnf("errBlacklisted: invalid aggregate %016x\n", in.query_id);
      return ErrBlacklisted();
    }
    out.collection = std::string(text::TrimSpace(head.string_value()));
    out.cmd = mongo::Value::Doc({{"aggregate", mongo::Value::String(out.collection)},
                                 {"pipeline", or_null("pipeline")},
                                 {"cursor", or_null("cursor")},
                                 {"explain", mongo::Value::Bool(true)}});
    out.aggregation = true;
  } else if (first == "$query") {
    if (head.kind() != mongo::Kind::Document) {
      log::Warnf("errBlacklisted: %016x not a valid $query %v\n", in.query_id,
                 in.text_withheld ? std::string(mongo::KindName(head.kind())) : head.ToJson());
      return ErrBlacklisted();
    }
    // The inner document is a filter of the sample's collection, never a command of its own.
    out.cmd = mongo::Value::Doc({{"find", mongo::Value::String(out.collection)}, {"filter", head}});
  } else if (in.find) {
    out.cmd = mongo::Value::Doc({{"find", mongo::Value::String(out.collection)}, {"filter", doc}});
  } else {
    log::Warnf("errBlacklisted: explain unsupported query  %016x (%q)\n", in.query_id, first);
    return ErrBlacklisted();
  }
  if (log::Enabled(log::kDebug)) log::Debugf("Command to Explain: {%v}\n", Shown(out.cmd));
  if (!out.aggregation) out.cmd = mongo::Value::Doc({{"explain", out.cmd}});
  return out;
}

// The server's explain reply, checked; a server's refusal reads as the reply would.
Result<mongo::Value> RunExplain(mongo::CommandRunner* runner, const std::string& db, const mongo::Value& cmd) {
  if (!runner) {
    Error e = Error::New("no database connection");
    log::Debugf("Explain failed: %v\n", e.message());
    return e;
  }
  mongo::Value reply;
  if (Error e = runner->RunCommand(db, cmd, &reply)) {
    if (IsServerError(e)) return CheckServerError(e);
    log::Debugf("Explain failed: %v\n", text::ForLog(e));
    return e;
  }
  if (log::Enabled(log::kDebug)) log::Debugf("Explain result: %v\n", Shown(reply));
  if (Error e = CheckReply(reply)) return e;
  return reply;
}

}  // namespace

Result<PlanSummary> explainQuery(const ExplainInput& in, mongo::CommandRunner* runner, QueryBlacklist& blacklist) {
  if (Error e = CheckTarget(in, blacklist)) return e;
  auto doc = DecodeCommand(in, blacklist);
  if (!doc.ok()) return doc.error();
  auto explain = BuildExplain(*doc, in);
  if (!explain.ok()) return explain.error();
  auto reply = RunExplain(runner, in.db, explain->cmd);
  if (!reply.ok()) return reply.error();

  IndexLister lister = [runner](const std::string& db, const std::string& coll) {
    return ListIndexes(*runner, db, coll);
  };
  return SummarizePlan(PlanRequest{*reply, in.db, explain->collection, in.text, explain->aggregation, in.text_withheld},
                       lister);
}

namespace {

bool Stopping(const ExplainOptions& o) { return o.stopping != nullptr && o.stopping->closed(); }

struct Explainer {
  Chan<bool>& enable;
  link::SampleQueue& queue;
  link::SampleQueue& explained;
  Chan<Sample>& metric_samples;
  const features::Feature& feature;
  const ExplainOptions& options;
  QueryBlacklist& blacklist;
  std::unique_ptr<sketch::LastSeenSketch> backoff;  // keyed by IDFromString(database)

  void ExplainOne(api::QuerySample& s) {
    if (s.Database.empty() || s.Database == "unknown_database" || s.Database == "null_database") {
      log::Debugf("Can't EXPLAIN query for unknown database");
      return;
    }
    const uint64_t db_key = IDFromString(s.Database);
    const uint32_t now = Ts::Now();
    if (backoff) {
      auto seen = backoff->Lookup(db_key);
      if (seen.result == sketch::kPresent && seen.value > static_cast<uint32_t>(now - kBackoffSeconds)) return;
    }
    auto internal = [&](const char* key) {
      auto it = s.Internal.find(key);
      return it == s.Internal.end() ? std::string() : it->second;
    };
    const std::string bson = internal("bson");
    const std::string cut = internal(link::kCutEntry);
    ExplainInput in{s.Query,
                    s.Text ? std::string_view(*s.Text) : std::string_view(),
                    bson,
                    s.Database,
                    !internal("find").empty(),
                    std::string(text::TrimSpace(internal("collection"))),
                    options.text_withheld && options.text_withheld(),
                    cut};
    std::shared_ptr<mongo::CommandRunner> runner = options.runner ? options.runner() : nullptr;
    auto result = explainQuery(in, runner.get(), blacklist);
    if (!result.ok()) {
      // A sample whose explain failed leaves without a plan, whatever came in the stream.
      s.Plan = nullptr;
      const Error& e = result.error();
      if (IsUnauthorized(e)) {
        log::Debugf("Rejected by Db blacklist %s", text::ForLog(s.Database));
        if (backoff) backoff->Update(db_key, Ts::Now());
      } else if (IsBlacklisted(e)) {
        log::Debugf("Rejected by Query blacklist %s / %016x", text::ForLog(s.Database), s.Query);
        blacklist.Update(s.Query);
      } else {
        log::Printf("Can't EXPLAIN query %s / %016x (%d bytes): %v", text::ForLog(s.Database), s.Query, in.text.size(),
                    text::ForLog(e));
        // The service is told why a sample this agent cut has no plan; other failures are
        // only logged.
        if (e.Is(kSampleCutCode)) {
          s.ExplainError = api::ExplainError{0, std::string(kSampleCutCode), e.message()};
        } else {
          s.ExplainError.reset();
        }
      }
      return;
    }
    s.Plan = result->plan.empty() ? nlohmann::json() : nlohmann::json(result->plan);
    if (result->insights.no_index) {
      Sample m;
      m.Host = options.host_id;
      m.Timestamp = Ts::Now();
      for (auto& p : GetMetrics(result->insights, s.Query)) m.Add(std::move(p));
      metric_samples.send(std::move(m));  // false once the metrics pipeline has stopped
    }
    feature.SetState(features::kOk);
  }

  void Run() {
    std::optional<bool> on = enable.recv();
    const bool enabled = on.value_or(false);
    if (!enabled) log::Println("Explains disabled, exit explainSamples");
    // Disabled, the samples already queued are still passed on, so none is lost.
    while (auto s = queue.recv()) {
      if (!*s) continue;
      if (enabled && !Stopping(options)) ExplainOne(**s);
      explained.send(std::move(*s));
    }
  }
};

}  // namespace

void Handle(Chan<bool>& enable, link::SampleQueue& samples, link::SampleQueue& explained,
            Chan<Sample>& metric_samples, Chan<api::Event>& events, const features::Feature& feature,
            const ExplainOptions& options) {
  (void)events;  // handed to the explainer in the design, never written
  const uint64_t slots = options.max_sample_slots < 0 ? uint64_t{1} << 62 : static_cast<uint64_t>(options.max_sample_slots);
  auto seen = sketch::SetSketch::New(slots);
  auto black = sketch::SetSketch::New(slots);
  auto backoff = sketch::LastSeenSketch::New(kBackoffSlots);
  if (!seen.ok() || !black.ok() || !backoff.ok()) {
    // The start-up refuses such sizes; should one get here, samples still flow, unexplained.
    log::Warnln("explains disabled: max-sample-slots", options.max_sample_slots, "is not supported");
    while (auto s = samples.recv()) {
      if (*s) explained.send(std::move(*s));
    }
    return;
  }
  QueryBlacklist blacklist(std::move(*black));
  SampleGate gate(std::move(*seen), blacklist);
  link::SampleQueue queue(kExplainerQueue);
  Done done;
  Explainer explainer{enable, queue, explained, metric_samples, feature, options, blacklist, std::move(*backoff)};
  Task worker = StartTask("explainer", [&] {
    explainer.Run();
    done.close();
  });
  while (auto s = samples.recv()) {
    if (!*s) continue;
    // Only this task adds to the explainer queue, so room seen here is still there for the
    // offer (a refused offer would drop the sample with the value passed in).
    if (!Stopping(options) && gate.Candidate(**s) && queue.size() < queue.capacity() &&
        queue.try_send(std::move(*s)) == SendStatus::kOk) {
      continue;
    }
    if (*s) explained.send(std::move(*s));
  }
  queue.close();
  done.wait();
  worker.join();
}

}  // namespace bp::samples
