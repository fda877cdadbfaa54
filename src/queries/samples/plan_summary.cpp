#include "queries/samples/plan_summary.h"

#include <nlohmann/json.hpp>

#include <array>

#include "core/text/ascii.h"
#include "core/text/json.h"
#include "core/text/gotext.h"
#include "core/text/outside_text.h"
#include "runtime/log/log.h"

namespace bp::samples {

namespace {

struct WalkFlags {
  bool indexed = false;
  bool collscan = false;
};

void InspectStage(std::string_view name, const mongo::Value& v, WalkFlags& f) {
  if (name != "stage" || v.kind() != mongo::Kind::String) return;
  const std::string stage = v.string_value();
  if (stage == "IXSCAN" || stage == "AND_HASH" || stage == "AND_SORTED") {
    f.indexed = true;
  } else if (stage == "COLLSCAN") {
    f.collscan = true;
  }
}

// Every element of the plan, at any depth, with a stack of its own: a plan is as deep as the
// reply it came in.
void AnalyzeSubplanMap(const mongo::Value& plan, WalkFlags& f) {
  std::vector<mongo::Value> pending{plan};
  while (!pending.empty()) {
    mongo::Value v = std::move(pending.back());
    pending.pop_back();
    auto inspect = [&](std::string_view name, const mongo::Value& item) {
      if (item.kind() == mongo::Kind::Document || item.kind() == mongo::Kind::Array)
        pending.push_back(item);
      else
        InspectStage(name, item, f);
    };
    if (v.kind() == mongo::Kind::Document) {
      for (const auto& fld : v.fields()) inspect(fld.key, fld.value);
    } else {
      for (const auto& item : v.items()) inspect("", item);
    }
  }
}

bool NonEmptyDoc(const std::optional<mongo::Value>& v) {
  return v && v->kind() == mongo::Kind::Document && v->size() != 0;
}
bool NonEmptyArray(const std::optional<mongo::Value>& v) {
  return v && v->kind() == mongo::Kind::Array && v->size() != 0;
}

bool IsInteger(const mongo::Value& v) { return v.kind() == mongo::Kind::Int32 || v.kind() == mongo::Kind::Int64; }

int64_t PlannerVersion(const mongo::Value& planner) {
  auto pv = planner.Find("plannerVersion");
  return pv && IsInteger(*pv) ? pv->int_value() : 0;
}

mongo::Value SimplifyArray(const mongo::Value& arr, int depth);

mongo::Value SimplifyMapAt(const mongo::Value& doc, int depth) {
  mongo::Value out = mongo::Value::Doc();
  for (const auto& f : doc.fields()) {
    mongo::Value v = f.value;
    // A decoded value nests at most as deep as the decoder's bound, so this recursion does too.
    if (depth < mongo::kMaxBsonDepth) {
      if (v.kind() == mongo::Kind::Document) v = SimplifyMapAt(v, depth + 1);
      else if (v.kind() == mongo::Kind::Array) v = SimplifyArray(v, depth + 1);
    }
    const bool emptied = (v.kind() == mongo::Kind::Document || v.kind() == mongo::Kind::Array) && v.size() == 0;
    if (f.key == "$and" && emptied) continue;
    out.Append(f.key, std::move(v));
  }
  return out;
}

mongo::Value SimplifyArray(const mongo::Value& arr, int depth) {
  mongo::Value out = mongo::Value::Array();
  for (const auto& item : arr.items()) {
    const bool deeper = depth < mongo::kMaxBsonDepth;
    if (deeper && item.kind() == mongo::Kind::Document) out.Push(SimplifyMapAt(item, depth + 1));
    else if (deeper && item.kind() == mongo::Kind::Array) out.Push(SimplifyArray(item, depth + 1));
    else out.Push(item);
  }
  return out;
}

std::optional<std::vector<IndexProp>> PlanIndexRawAt(const mongo::Value& filter, int depth) {
  const auto& fields = filter.fields();
  if (fields.empty()) return std::vector<IndexProp>{};
  if (fields.size() > 1 || depth > mongo::kMaxBsonDepth) return std::nullopt;
  const std::string& name = fields[0].key;
  const mongo::Value& value = fields[0].value;
  std::optional<std::vector<IndexProp>> fallback;
  if (name == "_id") fallback = std::vector<IndexProp>{{"_id", 0}};
  if (value.kind() == mongo::Kind::Document && value.fields().size() == 1) {
    int d = Desirability(value.fields()[0].key);
    if (d > 0) return std::vector<IndexProp>{{name, d}};
  }
  if (name == "$and" && value.kind() == mongo::Kind::Array) {
    std::vector<IndexProp> all;
    for (const auto& item : value.items()) {
      if (item.kind() != mongo::Kind::Document) return std::nullopt;
      auto part = PlanIndexRawAt(item, depth + 1);
      if (!part) return std::nullopt;
      all.insert(all.end(), part->begin(), part->end());
    }
    return all;
  }
  return fallback;
}

std::string StripKeyPrefixes(std::string_view s) {
  if (s.starts_with("$hashed:")) s.remove_prefix(8);
  if (s.starts_with("-")) s.remove_prefix(1);
  return std::string(s);
}

bool PlainIdentifier(std::string_view s) {
  if (s.empty()) return false;
  auto head = [](char c) { return text::IsAsciiAlpha(c) || c == '_' || c == '$'; };
  if (!head(s[0])) return false;
  for (char c : s)
    if (!head(c) && !text::IsAsciiDigit(c)) return false;
  return true;
}

bool PlainPath(std::string_view s) {
  while (true) {
    size_t dot = s.find('.');
    if (!PlainIdentifier(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

struct IndexFacts {
  bool exists = false;
  bool known = false;
  std::optional<std::vector<mongo::Value>> reported;
};

IndexFacts GetIndexes(const std::vector<std::string>& suggestion, const IndexLister& lister, const std::string& db,
                      const std::string& collection) {
  IndexFacts facts;
  facts.exists = suggestion.size() == 1 && suggestion[0] == "_id";
  IndexListing listing = lister ? lister(db, collection) : IndexListing{};
  if (listing.listing_error) {
    log::Warnf("Error %v while listing indexes on collection %v\n", text::ForLog(listing.listing_error),
               text::ForLog(collection));
    return facts;
  }
  if (listing.reading_error) {
    log::Warnf("Error %v while getting indexes on collection %v\n", text::ForLog(listing.reading_error),
               text::ForLog(collection));
  }
  if (listing.indexes.empty()) return facts;
  facts.known = true;
  for (const auto& index : listing.indexes) {
    std::vector<std::string> keys;
    if (auto key = index.Find("key"); key && key->kind() == mongo::Kind::Document) {
      for (const auto& f : key->fields()) keys.push_back(f.key);
    }
    if (keys.empty()) return facts;  // an index we cannot read: report none of them
    if (!facts.exists) facts.exists = CmpIndexes(suggestion, keys);
  }
  facts.reported = std::move(listing.indexes);
  return facts;
}

Result<std::string> WriteCompact(const nlohmann::json& record) {
  text::Writer w;
  w.Value(record);
  return w.Finish();
}

// The reply shown in the DEBUG line about a reply we do not know: its top-level names only, as
// its plan holds the query's values.
std::string ReplyForLog(const mongo::Value& reply) {
  std::string keys;
  for (const auto& f : reply.fields()) keys += (keys.empty() ? "" : ", ") + f.key;
  return "{" + text::ForLog(keys) + "} (values not shown)";
}

}  // namespace

Error ErrBlacklisted() { return Error::Coded(std::string(kBlacklistedCode), "blacklisted database or query"); }
Error ErrUnauthorized() { return Error::Coded(std::string(kUnauthorizedCode), "unauthorized (db)"); }
bool IsBlacklisted(const Error& e) { return e && e.has_code() && e.code() == kBlacklistedCode; }
bool IsUnauthorized(const Error& e) { return e && e.has_code() && e.code() == kUnauthorizedCode; }

int Desirability(std::string_view op) {
  if (op == "$eq") return 3;
  if (op == "$in") return 2;
  if (op == "$lt" || op == "$lte" || op == "$gt" || op == "$gte") return 1;
  return 0;
}

mongo::Value SimplifyMap(const mongo::Value& doc) { return SimplifyMapAt(doc, 0); }

std::optional<std::vector<IndexProp>> GetPlanIndexRaw(const mongo::Value& filter) { return PlanIndexRawAt(filter, 0); }

std::vector<std::string> GetPlanIndex(const mongo::Value& parsed_query) {
  if (parsed_query.kind() != mongo::Kind::Document) return {};
  auto props = GetPlanIndexRaw(SimplifyMap(parsed_query));
  if (!props) return {};
  std::vector<std::string> fields;
  bool id_seen = false;
  for (int d : {3, 2, 1}) {
    for (const auto& p : *props) {
      if (p.field == "_id") {
        if (p.desirability == 3) return {"_id"};
        id_seen = true;
        continue;
      }
      if (p.desirability != d) continue;
      if (std::find(fields.begin(), fields.end(), p.field) == fields.end()) fields.push_back(p.field);
    }
  }
  if (fields.empty() && id_seen) return {"_id"};
  return fields;
}

bool CmpIndexes(const std::vector<std::string>& suggested, const std::vector<std::string>& key_fields) {
  if (suggested.empty() || suggested.size() > key_fields.size()) return false;
  for (size_t i = 0; i < suggested.size(); ++i) {
    if (StripKeyPrefixes(suggested[i]) != StripKeyPrefixes(key_fields[i])) return false;
  }
  return true;
}

std::string IndexHint(const std::string& collection, const std::vector<std::string>& fields) {
  bool plain = PlainPath(collection);
  // A dotted collection is a property path the shell follows, a dotted key in an object
  // literal is a syntax error: fields are plain only as single identifiers.
  for (const auto& f : fields) plain = plain && PlainIdentifier(f);
  std::string out = plain ? "db." + collection : "db.getCollection(" + text::QuoteString(collection) + ")";
  out += ".createIndex({";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += plain ? fields[i] : text::QuoteString(fields[i]);
    out += ":1";
  }
  return out + "})";
}

nlohmann::json PlanJson(const mongo::Value& v) {
  switch (v.kind()) {
    case mongo::Kind::Null: return nullptr;
    case mongo::Kind::Bool: return v.bool_value();
    case mongo::Kind::Int32:
    case mongo::Kind::Int64: return v.int_value();
    case mongo::Kind::Double: return v.double_value();
    case mongo::Kind::String: return v.string_value();
    case mongo::Kind::Document: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& f : v.fields()) {
        if (!o.contains(f.key)) o[f.key] = PlanJson(f.value);
      }
      return o;
    }
    case mongo::Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& item : v.items()) a.push_back(PlanJson(item));
      return a;
    }
    default: {
      std::string text = v.ToJson();
      nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
      if (parsed.is_discarded()) return text;
      return parsed;
    }
  }
}

namespace {

// A plan that scans a collection and reads no index anywhere.
bool ScansWithoutIndex(const mongo::Value& winning) {
  WalkFlags flags;
  AnalyzeSubplanMap(winning, flags);
  return flags.collscan && !flags.indexed;
}

// The record's index advice for a find: the collection's indexes, the planner's facts, the
// suggested index and whether it exists, and a hint to create it where none serves the query.
void AddIndexAdvice(nlohmann::json& record, const PlanRequest& req, const mongo::Value& planner, bool no_index,
                    const IndexLister& lister) {
  std::vector<std::string> suggestion;
  if (auto pq = planner.Find("parsedQuery")) suggestion = GetPlanIndex(*pq);
  IndexFacts facts = GetIndexes(suggestion, lister, req.db, req.collection);
  nlohmann::json internal = nlohmann::json::object();
  if (facts.reported && !facts.reported->empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& ix : *facts.reported) list.push_back(PlanJson(ix));
    internal["Indexes"] = std::move(list);
  }
  for (const char* key : {"indexFilterSet", "namespace", "parsedQuery", "plannerVersion"}) {
    if (auto x = planner.Find(key)) internal[key] = PlanJson(*x);
  }
  if (!suggestion.empty()) {
    internal["suggestedIndex"] = suggestion;
    internal["suggestedIndexExists"] = facts.exists;
  }
  if (!internal.empty()) record["Internal"] = std::move(internal);
  if (!suggestion.empty() && !facts.exists && facts.known && no_index) {
    record["ExplainHints"] = {{"Version", 1}, {"Hints", nlohmann::json::array({IndexHint(req.collection, suggestion)})}};
  }
}

// The record of a query planner's winning plan, with index advice unless it is an aggregation's.
nlohmann::json WinningPlanRecord(const PlanRequest& req, const mongo::Value& planner, const mongo::Value& winning,
                                 bool no_index, const IndexLister& lister) {
  nlohmann::json record = nlohmann::json::object();
  record["Explain"] = PlanJson(winning);
  record["ExplainType"] = text::Sprintf("mongo/json/%d", PlannerVersion(planner));
  record["ExplainWarnings"] = nlohmann::json::array();
  if (!req.aggregation) AddIndexAdvice(record, req, planner, no_index, lister);
  return record;
}

// The record of a pipeline's stages, once one of them holds a cursor's query planner; empty
// when none does.
nlohmann::json StagesRecord(const mongo::Value& stages) {
  nlohmann::json record = nlohmann::json::object();
  for (const auto& stage : stages.items()) {
    if (!NonEmptyDoc(stage)) continue;
    auto cursor = stage.Find("$cursor");
    if (!NonEmptyDoc(cursor)) continue;
    auto p = cursor->Find("queryPlanner");
    if (!NonEmptyDoc(p)) continue;
    record["Explain"] = PlanJson(stages);
    record["ExplainType"] = text::Sprintf("mongo/json/%d", PlannerVersion(*p));
    record["ExplainWarnings"] = nlohmann::json::array();
    break;
  }
  return record;
}

// A reply with no plan we know: the query goes on the blacklist.
Error UnexpectedReply(const PlanRequest& req) {
  if (log::Enabled(log::kDebug)) {
    std::string query = text::Sprintf("(not shown, %d bytes)", req.text.size());
    log::Debugf("unexpected explain() result:\ndatabase=%s\ncollection=%s\nquery=%s\nresult=%s\n", req.db,
                req.collection, query, ReplyForLog(req.reply));
  }
  return ErrBlacklisted();
}

// The record's text within kMaxPlanBytes: a plan over it keeps only its summary, with a warning
// that says so; an error when even the summary is over.
Result<std::string> BoundedPlan(nlohmann::json& record) {
  auto text = WriteCompact(record);
  if (!text.ok()) return text.error();
  if (text->size() <= kMaxPlanBytes) return std::move(*text);
  const size_t full = text->size();
  record.erase("Explain");
  if (auto in = record.find("Internal"); in != record.end()) {
    in->erase("Indexes");
    in->erase("parsedQuery");
    if (in->empty()) record.erase(in);
  }
  record["ExplainWarnings"].push_back(
      {{"level", "warning"},
       {"code", 0},
       {"message", text::Sprintf("plan of %d bytes is over the limit of %d bytes: only its summary is kept", full,
                                 kMaxPlanBytes)}});
  text = WriteCompact(record);
  if (!text.ok()) return text.error();
  if (text->size() > kMaxPlanBytes) {
    return Error::New(
        text::Sprintf("plan summary of %d bytes is over the limit of %d bytes", text->size(), kMaxPlanBytes));
  }
  return std::move(*text);
}

}  // namespace

Result<PlanSummary> SummarizePlan(const PlanRequest& req, const IndexLister& lister) {
  PlanSummary out;
  nlohmann::json record = nlohmann::json::object();
  auto planner = req.reply.Find("queryPlanner");
  auto stages = req.reply.Find("stages");
  if (NonEmptyDoc(planner)) {
    auto winning = planner->Find("winningPlan");
    if (NonEmptyDoc(winning)) {
      out.insights.no_index = ScansWithoutIndex(*winning);
      if (req.text_withheld) return out;
      record = WinningPlanRecord(req, *planner, *winning, out.insights.no_index, lister);
    }
  } else if (NonEmptyArray(stages)) {
    if (req.text_withheld) return out;
    record = StagesRecord(*stages);
  }
  if (record.empty()) return UnexpectedReply(req);
  auto plan = BoundedPlan(record);
  if (!plan.ok()) return plan.error();
  out.plan = std::move(*plan);
  return out;
}

std::vector<Specimen> GetMetrics(const PlanInsights& insights, uint64_t query_id) {
  if (!insights.no_index) return {};
  return {Specimen{text::Sprintf("host.queries.q.%016x.no_index.tput", query_id), 1, 'g'},
          Specimen{"host.totals.queries.no_index.tput", 1, 'c'}};
}

}  // namespace bp::samples
