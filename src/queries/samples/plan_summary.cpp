#include "queries/samples/plan_summary.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <utility>

#include "core/text/ascii.h"
#include "core/text/json.h"
#include "core/text/gotext.h"
#include "core/text/outside_text.h"
#include "runtime/log/log.h"

namespace bp::samples {

namespace {

// Both flags are only ever raised during a walk, so the order in which stages are visited does not
// matter.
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

bool IsContainer(const mongo::Value& v) {
  return v.kind() == mongo::Kind::Document || v.kind() == mongo::Kind::Array;
}

// Every element of the plan, at any depth, with a stack of its own: a plan is as deep as the
// reply it came in. Elements are read in place, one at a time, so a plan of megabytes costs
// one entry per open level.
void AnalyzeSubplanMap(const mongo::Value& plan, WalkFlags& f) {
  struct Open {
    mongo::Value container;
    size_t at = 0;
  };
  std::vector<Open> open{{plan}};
  while (!open.empty()) {
    Open& top = open.back();
    std::string_view name;
    mongo::Value item;
    if (!top.container.NextElement(&top.at, &name, &item)) {
      open.pop_back();
      continue;
    }
    const bool in_array = top.container.kind() == mongo::Kind::Array;
    if (IsContainer(item)) {
      open.push_back(Open{std::move(item)});
    } else {
      InspectStage(in_array ? std::string_view() : name, item, f);  // array elements have no name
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

bool IsEmpty(const mongo::Value& v) {
  size_t at = 0;
  std::string_view key;
  mongo::Value element;
  return !v.NextElement(&at, &key, &element);
}

// A value of the parsed query as SimplifyMap leaves it, read in place rather than copied (a
// parsed query is as large as the query's filter). `clean`: SimplifyMap reaches it, at `depth`
// (it stops at the decoder's bound, below which values stay as they are).
struct Cleaned {
  mongo::Value value;
  int depth = 0;
  bool clean = false;
};

Cleaned Child(const Cleaned& parent, const mongo::Value& v) {
  return Cleaned{v, parent.depth + 1, parent.clean && parent.depth < mongo::kMaxBsonDepth};
}

bool EveryElementDropped(const mongo::Value& doc, int depth);

// Whether SimplifyMap drops an element of a document it cleans at `depth`: an "$and" whose
// value is empty once cleaned (arrays keep every item).
bool Dropped(std::string_view key, const mongo::Value& v, int depth) {
  if (key != "$and") return false;
  if (v.kind() == mongo::Kind::Array) return IsEmpty(v);
  if (v.kind() != mongo::Kind::Document) return false;
  // A decoded value nests at most as deep as the decoder's bound, so this recursion does too.
  return depth < mongo::kMaxBsonDepth ? EveryElementDropped(v, depth + 1) : IsEmpty(v);
}

bool EveryElementDropped(const mongo::Value& doc, int depth) {
  size_t at = 0;
  std::string_view key;
  mongo::Value element;
  while (doc.NextElement(&at, &key, &element)) {
    if (!Dropped(key, element, depth)) return false;
  }
  return true;
}

// The elements a cleaned document keeps: none, one (and which), or more (counted up to 2).
struct Kept {
  int count = 0;
  std::string_view key;
  mongo::Value value;
};

Kept KeptElements(const Cleaned& doc) {
  Kept out;
  size_t at = 0;
  std::string_view key;
  mongo::Value element;
  while (out.count < 2 && doc.value.NextElement(&at, &key, &element)) {
    if (doc.clean && Dropped(key, element, doc.depth)) continue;
    if (++out.count == 1) {
      out.key = key;
      out.value = element;
    }
  }
  return out;
}

std::optional<std::vector<IndexProp>> PlanIndexRawAt(const Cleaned& filter, int depth) {
  const Kept fields = KeptElements(filter);
  if (fields.count == 0) return std::vector<IndexProp>{};
  if (fields.count > 1 || depth > mongo::kMaxBsonDepth) return std::nullopt;
  const std::string name(fields.key);
  const Cleaned value = Child(filter, fields.value);
  std::optional<std::vector<IndexProp>> fallback;
  if (name == "_id") fallback = std::vector<IndexProp>{{"_id", 0}};
  if (value.value.kind() == mongo::Kind::Document) {
    const Kept op = KeptElements(value);
    if (op.count == 1) {
      int d = Desirability(op.key);
      if (d > 0) return std::vector<IndexProp>{{name, d}};
    }
  }
  if (name == "$and" && value.value.kind() == mongo::Kind::Array) {
    std::vector<IndexProp> all;
    size_t at = 0;
    std::string_view key;
    mongo::Value item;
    while (value.value.NextElement(&at, &key, &item)) {
      if (item.kind() != mongo::Kind::Document) return std::nullopt;
      auto part = PlanIndexRawAt(Child(value, item), depth + 1);
      if (!part) return std::nullopt;
      all.insert(all.end(), part->begin(), part->end());
    }
    return all;
  }
  return fallback;
}

// The prefixes come off in this order, so "$hashed:-a" and "-a" both become "a".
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
    // Without a dot, find gives npos and substr takes the whole rest. An empty segment, as in
    // "a..b", fails the identifier test.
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

// Writes a value of the reply as w.Value(PlanJson(v)) would, straight from its bytes: a plan is
// never held as a JSON tree, and past the writer's limit not even as text. Object keys in byte
// order, the first of a repeated key kept; the kinds JSON lacks go through PlanJson, one at a time.
void WriteReplyValue(text::Writer& w, const mongo::Value& root) {
  struct Open {
    mongo::Value container;
    size_t at = 0;  // an array's next element
    // An object's members: the first of each key with its element's position, in key order.
    std::vector<std::pair<std::string_view, size_t>> members;
    size_t next = 0;
  };
  std::vector<Open> open;
  mongo::Value item = root;
  bool pending = true;
  while (true) {
    if (pending) {
      switch (item.kind()) {
        case mongo::Kind::Null: w.Null(); break;
        case mongo::Kind::Bool: w.Bool(item.bool_value()); break;
        case mongo::Kind::Int32:
        case mongo::Kind::Int64: w.Int(item.int_value()); break;
        case mongo::Kind::Double: w.Float(item.double_value()); break;
        case mongo::Kind::String: w.String(item.text_view()); break;
        case mongo::Kind::Array:
          w.BeginArray();
          open.push_back(Open{item, 0, {}, 0});
          break;
        case mongo::Kind::Document: {
          w.BeginObject();
          Open o{item, 0, {}, 0};
          std::string_view key;
          mongo::Value element;
          for (size_t at = 0, before = 0; item.NextElement(&at, &key, &element); before = at) {
            o.members.emplace_back(key, before);
          }
          std::stable_sort(o.members.begin(), o.members.end(),
                           [](const auto& a, const auto& b) { return a.first < b.first; });
          o.members.erase(std::unique(o.members.begin(), o.members.end(),
                                      [](const auto& a, const auto& b) { return a.first == b.first; }),
                          o.members.end());
          open.push_back(std::move(o));
          break;
        }
        default: w.Value(PlanJson(item)); break;
      }
      pending = false;
    }
    if (open.empty()) return;
    Open& top = open.back();
    std::string_view key;
    if (top.container.kind() == mongo::Kind::Array) {
      if (!top.container.NextElement(&top.at, &key, &item)) {
        w.EndArray();
        open.pop_back();
        continue;
      }
    } else {
      if (top.next == top.members.size()) {
        w.EndObject();
        open.pop_back();
        continue;
      }
      size_t at = top.members[top.next++].second;
      top.container.NextElement(&at, &key, &item);
      w.Key(key);
    }
    pending = true;
  }
}

// One member of the plan record: JSON of our own, a value of the reply or a list of them (views
// of its bytes until the record is written), or an object of further members.
struct Part;
using Parts = std::map<std::string, Part>;
struct Part {
  nlohmann::json own;
  std::vector<mongo::Value> reply;  // one value, or the items of a list
  bool list = false;
  std::shared_ptr<Parts> object;
};

Part Own(nlohmann::json j) { return Part{std::move(j), {}, false, nullptr}; }
Part FromReply(const mongo::Value& v) { return Part{nullptr, {v}, false, nullptr}; }
Part ReplyList(std::vector<mongo::Value> items) { return Part{nullptr, std::move(items), true, nullptr}; }

void WriteParts(text::Writer& w, const Parts& parts);

void WritePart(text::Writer& w, const Part& p) {
  if (p.object) {
    WriteParts(w, *p.object);
  } else if (p.list) {
    w.BeginArray();
    for (const auto& v : p.reply) WriteReplyValue(w, v);
    w.EndArray();
  } else if (!p.reply.empty()) {
    WriteReplyValue(w, p.reply.front());
  } else {
    w.Value(p.own);
  }
}

void WriteParts(text::Writer& w, const Parts& parts) {
  w.BeginObject();
  for (const auto& [key, part] : parts) {
    w.Key(key);
    WritePart(w, part);
  }
  w.EndObject();
}

// The record as compact JSON, kept only when it is within kMaxPlanBytes; its size either way.
struct Written {
  Result<std::string> text;
  size_t size = 0;
};

Written WriteBounded(const Parts& record) {
  text::Writer w;
  w.KeepAtMost(kMaxPlanBytes);
  WriteParts(w, record);
  if (w.error()) return {w.error(), w.size()};
  return {w.size() <= kMaxPlanBytes ? w.Finish() : Result<std::string>(std::string()), w.size()};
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

// Equality ranks above "$in", and "$in" above ranges; GetPlanIndex puts the index fields in that
// order. 0 marks an operator that suggests no field.
int Desirability(std::string_view op) {
  if (op == "$eq") return 3;
  if (op == "$in") return 2;
  if (op == "$lt" || op == "$lte" || op == "$gt" || op == "$gte") return 1;
  return 0;
}

mongo::Value SimplifyMap(const mongo::Value& doc) { return SimplifyMapAt(doc, 0); }

std::optional<std::vector<IndexProp>> GetPlanIndexRaw(const mongo::Value& filter) {
  return PlanIndexRawAt(Cleaned{filter, 0, false}, 0);
}

std::vector<std::string> GetPlanIndex(const mongo::Value& parsed_query) {
  if (parsed_query.kind() != mongo::Kind::Document) return {};
  // The raw candidates of SimplifyMap(parsed_query), without making that copy.
  auto props = PlanIndexRawAt(Cleaned{parsed_query, 0, true}, 0);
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

// The suggestion must be a leading part of the index key: [a, b] matches [a, b, c] but neither [b,
// a] nor [a]. An empty suggestion matches nothing.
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
        // BSON allows a field name to repeat but a JSON object does not; the first value is kept.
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
      // Exceptions are turned off for this parse, so text that is not valid JSON comes back as
      // discarded and is kept as a plain string.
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
void AddIndexAdvice(Parts& record, const PlanRequest& req, const mongo::Value& planner, bool no_index,
                    const IndexLister& lister) {
  std::vector<std::string> suggestion;
  if (auto pq = planner.Find("parsedQuery")) suggestion = GetPlanIndex(*pq);
  IndexFacts facts = GetIndexes(suggestion, lister, req.db, req.collection);
  auto internal = std::make_shared<Parts>();
  if (facts.reported && !facts.reported->empty()) (*internal)["Indexes"] = ReplyList(std::move(*facts.reported));
  for (const char* key : {"indexFilterSet", "namespace", "parsedQuery", "plannerVersion"}) {
    if (auto x = planner.Find(key)) (*internal)[key] = FromReply(*x);
  }
  if (!suggestion.empty()) {
    (*internal)["suggestedIndex"] = Own(suggestion);
    (*internal)["suggestedIndexExists"] = Own(facts.exists);
  }
  if (!internal->empty()) record["Internal"].object = std::move(internal);
  if (!suggestion.empty() && !facts.exists && facts.known && no_index) {
    record["ExplainHints"] =
        Own({{"Version", 1}, {"Hints", nlohmann::json::array({IndexHint(req.collection, suggestion)})}});
  }
}

// The record of a query planner's winning plan, with index advice unless it is an aggregation's.
Parts WinningPlanRecord(const PlanRequest& req, const mongo::Value& planner, const mongo::Value& winning,
                        bool no_index, const IndexLister& lister) {
  Parts record;
  record["Explain"] = FromReply(winning);
  record["ExplainType"] = Own(text::Sprintf("mongo/json/%d", PlannerVersion(planner)));
  record["ExplainWarnings"] = Own(nlohmann::json::array());
  if (!req.aggregation) AddIndexAdvice(record, req, planner, no_index, lister);
  return record;
}

// The record of a pipeline's stages, once one of them holds a cursor's query planner; empty
// when none does.
Parts StagesRecord(const mongo::Value& stages) {
  Parts record;
  for (const auto& stage : stages.items()) {
    if (!NonEmptyDoc(stage)) continue;
    auto cursor = stage.Find("$cursor");
    if (!NonEmptyDoc(cursor)) continue;
    auto p = cursor->Find("queryPlanner");
    if (!NonEmptyDoc(p)) continue;
    record["Explain"] = FromReply(stages);
    record["ExplainType"] = Own(text::Sprintf("mongo/json/%d", PlannerVersion(*p)));
    record["ExplainWarnings"] = Own(nlohmann::json::array());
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
// that says so; an error when even the summary is over. The size decides before any text of a
// larger record is kept: the writer only counts past the limit.
Result<std::string> BoundedPlan(Parts& record) {
  Written whole = WriteBounded(record);
  if (!whole.text.ok()) return whole.text.error();
  if (whole.size <= kMaxPlanBytes) return std::move(*whole.text);
  record.erase("Explain");
  if (auto in = record.find("Internal"); in != record.end()) {
    in->second.object->erase("Indexes");
    in->second.object->erase("parsedQuery");
    if (in->second.object->empty()) record.erase(in);
  }
  record["ExplainWarnings"].own.push_back(
      {{"level", "warning"},
       {"code", 0},
       {"message", text::Sprintf("plan of %d bytes is over the limit of %d bytes: only its summary is kept", whole.size,
                                 kMaxPlanBytes)}});
  Written summary = WriteBounded(record);
  if (!summary.text.ok()) return summary.text.error();
  if (summary.size > kMaxPlanBytes) {
    return Error::New(
        text::Sprintf("plan summary of %d bytes is over the limit of %d bytes", summary.size, kMaxPlanBytes));
  }
  return std::move(*summary.text);
}

}  // namespace

Result<PlanSummary> SummarizePlan(const PlanRequest& req, const IndexLister& lister) {
  PlanSummary out;
  Parts record;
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
  // The ID is padded to 16 hex digits, so query 255 reports under
  // host.queries.q.00000000000000ff.no_index.tput.
  return {Specimen{text::Sprintf("host.queries.q.%016x.no_index.tput", query_id), 1, 'g'},
          Specimen{"host.totals.queries.no_index.tput", 1, 'c'}};
}

}  // namespace bp::samples
