#pragma once
// The plan record of one explained query sample: the winning plan with its planner version,
// and for find-style queries the collection's indexes, a suggested index and, when the plan
// scans the whole collection without one, a ready-made index command. The same step decides
// the no-index flag behind the two no-index metrics. Pure functions apart from the index
// lister the caller passes in; safe from any thread.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sample.h"
#include "platform/mongo/value.h"

namespace bp::samples {

// The two errors of explaining that change what happens to later samples. Both are coded, so
// callers test the code, never the text.
inline constexpr std::string_view kBlacklistedCode = "blacklisted";
inline constexpr std::string_view kUnauthorizedCode = "unauthorized";
Error ErrBlacklisted();   // "blacklisted database or query": never explain this query again
Error ErrUnauthorized();  // "unauthorized (db)": back the database off
bool IsBlacklisted(const Error& e);
bool IsUnauthorized(const Error& e);

// The indexes of one collection as the lister read them. `listing_error`: the listing failed
// before any index was read; `reading_error`: it failed after `indexes`.
struct IndexListing {
  std::vector<mongo::Value> indexes;
  Error listing_error;
  Error reading_error;
};
using IndexLister = std::function<IndexListing(const std::string& db, const std::string& collection)>;

// Set when the winning plan scans a collection without using an index.
struct PlanInsights {
  bool no_index = false;
};

struct PlanSummary {
  std::string plan;  // the plan record as JSON; empty when the text is withheld
  PlanInsights insights;
};

struct PlanRequest {
  const mongo::Value& reply;  // the server's explain reply (its "ok" already checked)
  std::string db;
  std::string collection;
  std::string_view text;      // the sample text, for the DEBUG line about an unknown reply
  bool aggregation = false;
  bool text_withheld = false;
};

// The most a sample's plan record may take as JSON. A larger record keeps only its summary: the
// plan itself ("Explain") and the large "Internal" entries ("Indexes", "parsedQuery") go, and
// "ExplainWarnings" says so; when even that is over the limit, the explain fails.
inline constexpr size_t kMaxPlanBytes = size_t{256} << 10;

// The plan record (compact JSON, at most kMaxPlanBytes), or ErrBlacklisted for a reply that has
// neither a planner nor stages, or the JSON encoding error, or the error of a plan whose summary
// alone is over kMaxPlanBytes. The lister is called for non-aggregations only.
Result<PlanSummary> SummarizePlan(const PlanRequest& req, const IndexLister& lister);

// The no-index points for one query: none when the flag is clear.
std::vector<Specimen> GetMetrics(const PlanInsights& insights, uint64_t query_id);

// --- The index advice, exposed for tests ---

struct IndexProp {
  std::string field;
  int desirability = 0;
  friend bool operator==(const IndexProp&, const IndexProp&) = default;
};
// "$eq" 3, "$in" 2, "$lt" / "$lte" / "$gt" / "$gte" 1, anything else 0.
int Desirability(std::string_view op);
// The filter with every "$and" whose value became empty removed, at every depth.
mongo::Value SimplifyMap(const mongo::Value& doc);
// The candidate fields of one cleaned filter; nullopt when it cannot be served by one index.
std::optional<std::vector<IndexProp>> GetPlanIndexRaw(const mongo::Value& filter);
// The suggested index fields of a parsed query, ranked by desirability; empty: no suggestion.
std::vector<std::string> GetPlanIndex(const mongo::Value& parsed_query);
// Whether the key fields of an index begin with the suggestion ("$hashed:" and "-" ignored).
bool CmpIndexes(const std::vector<std::string>& suggested, const std::vector<std::string>& key_fields);
// The index command an operator may paste into a shell. Plain identifier paths and a plain
// collection name give db.<coll>.createIndex({a:1, b:1}); anything else is quoted, so no name
// can close the call and start another command.
std::string IndexHint(const std::string& collection, const std::vector<std::string>& fields);
// A BSON value as JSON (object keys in byte order; non-JSON kinds in relaxed extended JSON).
nlohmann::json PlanJson(const mongo::Value& v);

}  // namespace bp::samples
