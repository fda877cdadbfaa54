/*
 * Checks how an explain reply becomes a plan record: SummarizePlan reads the reply, can ask an
 * IndexLister for the collection's indexes, and returns one line of JSON plus a no_index flag.
 * Replies come from a scenario file, value builders or hand-written BSON bytes, and results are
 * compared with golden files or field by field. The index advice inside the record, from ranking a
 * filter's fields to writing the createIndex hint, is tested on its own with tables. The remaining
 * tests cover nesting depth, rare BSON types and the size limit.
 */
#include "queries/samples/plan_summary.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/log/log.h"

namespace bp::samples {
namespace {

// Scenario documents in JSON, keys in file order: whole numbers are int32 (int64 when larger),
// other numbers doubles.
mongo::Value FromJson(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return mongo::Value::Null();
    case nlohmann::json::value_t::boolean: return mongo::Value::Bool(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: {
      // Both integer kinds are read as int64, so whole numbers in a scenario must fit that type.
      // For example 2147483647 becomes an Int32 and 2147483648 an Int64.
      int64_t v = j.get<int64_t>();
      if (v >= INT32_MIN && v <= INT32_MAX) return mongo::Value::Int32(static_cast<int32_t>(v));
      return mongo::Value::Int64(v);
    }
    case nlohmann::json::value_t::number_float: return mongo::Value::Double(j.get<double>());
    case nlohmann::json::value_t::string: return mongo::Value::String(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      mongo::Value a = mongo::Value::Array();
      for (const auto& e : j) a.Push(FromJson(e));
      return a;
    }
    default: {
      // Parsed JSON text leaves objects for this branch. Fields are appended one by one in file
      // order because order carries meaning in BSON, above all in the key document of a compound
      // index.
      mongo::Value d = mongo::Value::Doc();
      for (const auto& [k, v] : j.items()) d.Append(k, FromJson(v));
      return d;
    }
  }
}

// A file that cannot be opened reads as an empty string. A missing golden file therefore shows up
// as a text mismatch, and a missing scenario file as a JSON parse error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Both golden tests write here under the bare case name, so a name must be unique across the
// scenario file and the table of odd values, or one update would overwrite the other's file.
std::string GoldenDir() { return std::string(BP_TESTDATA_DIR) + "/plan_summary"; }

// The lister a case asks for: a list of index documents, {"$listing_error": text}, or
// {"$fail": why} for a lister that must not be called.
IndexLister ListerFor(const nlohmann::ordered_json& spec, bool* called) {
  // The spec is copied into the lister, but called is a plain pointer and must outlive it. A
  // {"$fail": why} object matches neither branch and gives an empty listing; the failure is
  // reported by the test, which looks at called afterwards.
  return [spec, called](const std::string&, const std::string&) {
    *called = true;
    IndexListing l;
    if (spec.is_object() && spec.contains("$listing_error")) {
      l.listing_error = Error::New(spec["$listing_error"].get<std::string>());
    } else if (spec.is_array()) {
      for (const auto& ix : spec) l.indexes.push_back(FromJson(ix));
    }
    return l;
  };
}

// Each case's plan text and flag is compared with its golden file; BP_UPDATE_GOLDEN=1 rewrites
// them (review the difference before committing).
TEST(PlanSummaryGolden, ScriptedExplainReplies) {
  log::ResetForTesting();
  auto cases = nlohmann::ordered_json::parse(Slurp(GoldenDir() + "/cases.json"));
  // The presence of the variable is what counts: BP_UPDATE_GOLDEN=0 also rewrites the files.
  const bool update = std::getenv("BP_UPDATE_GOLDEN") != nullptr;
  // Guards against a cut-down scenario file, with which the loop would pass while checking next to
  // nothing.
  ASSERT_GT(cases.size(), 10u);
  for (const auto& c : cases) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    mongo::Value reply = FromJson(c["reply"]);
    nlohmann::ordered_json indexes = c.contains("indexes") ? c["indexes"] : nlohmann::ordered_json::array();
    bool called = false;
    IndexLister lister = ListerFor(indexes, &called);
    PlanRequest req{reply, "shop", c["collection"], "db.orders.find({status: 'A'})", c.value("aggregation", false),
                    c.value("withheld", false)};
    auto got = SummarizePlan(req, lister);
    // A failed summary ends the whole test, not just this case. In an update run the golden files
    // of the cases after it keep their old content.
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Placed ahead of the update branch, so an unwanted call to the lister is caught while
    // rewriting too.
    if (indexes.is_object() && indexes.contains("$fail")) {
      EXPECT_FALSE(called) << indexes["$fail"];
    }
    // The flag is not part of the JSON, so it gets a line of its own after the plan. A case with
    // an empty plan starts with a newline for that reason.
    std::string text = got->plan + "\nno_index=" + (got->insights.no_index ? "true" : "false") + "\n";
    const std::string path = GoldenDir() + "/" + name + ".golden";
    if (update) {
      std::ofstream(path) << text;
      continue;
    }
    EXPECT_EQ(text, Slurp(path));
  }
}

// The facts the golden files must show, stated once more so a careless update cannot hide them.
TEST(PlanSummaryGolden, KeyFactsOfTheGoldenFiles) {
  auto golden = [](const std::string& name) { return Slurp(GoldenDir() + "/" + name + ".golden"); };
  auto plan = [&](const std::string& name) {
    std::string g = golden(name);
    // The plan is the first line of the golden file and the flag line follows, so the text up to
    // the first newline is complete JSON. The withheld case has an empty first line that would not
    // parse, which is why it is compared as raw text further down.
    return nlohmann::json::parse(g.substr(0, g.find('\n')));
  };
  auto first = plan("collscan_suggests_status");
  EXPECT_EQ(first["ExplainType"], "mongo/json/1");
  EXPECT_EQ(first["Internal"]["suggestedIndex"], nlohmann::json::array({"status"}));
  EXPECT_EQ(first["Internal"]["suggestedIndexExists"], false);
  EXPECT_EQ(first["ExplainHints"]["Hints"][0], "db.orders.createIndex({status:1})");
  EXPECT_EQ(first["ExplainHints"]["Version"], 1);
  EXPECT_EQ(first["ExplainWarnings"], nlohmann::json::array());
  EXPECT_NE(golden("collscan_suggests_status").find("no_index=true"), std::string::npos);

  auto exists = plan("collscan_index_exists");
  // An existing index suppresses the hint but leaves no_index true: the flag tells how the query
  // ran, not which indexes the collection has.
  EXPECT_EQ(exists["Internal"]["suggestedIndexExists"], true);
  EXPECT_FALSE(exists.contains("ExplainHints"));
  EXPECT_NE(golden("collscan_index_exists").find("no_index=true"), std::string::npos);

  EXPECT_NE(golden("fetch_ixscan").find("no_index=false"), std::string::npos);
  EXPECT_FALSE(plan("fetch_ixscan").contains("ExplainHints"));
  EXPECT_EQ(plan("and_ranked")["Internal"]["suggestedIndex"], nlohmann::json::array({"status", "tag", "qty"}));
  // The hint must list the fields in the order of suggestedIndex, because field order decides
  // which filters a compound index can serve.
  EXPECT_EQ(plan("and_ranked")["ExplainHints"]["Hints"][0], "db.orders.createIndex({status:1, tag:1, qty:1})");
  EXPECT_FALSE(plan("id_eq").contains("ExplainHints"));
  // Without a suggestion the indexes are still listed, so Indexes must not be made to depend on
  // suggestedIndex.
  EXPECT_FALSE(plan("regex_no_suggestion")["Internal"].contains("suggestedIndex"));
  EXPECT_TRUE(plan("regex_no_suggestion")["Internal"].contains("Indexes"));
  auto agg = plan("aggregate_planner");
  // The exact count also proves that this record has no Internal section and no hints.
  EXPECT_EQ(agg.size(), 3u) << agg.dump();  // Explain, ExplainType, ExplainWarnings
  EXPECT_EQ(plan("aggregate_stages")["ExplainType"], "mongo/json/2");
  EXPECT_NE(golden("aggregate_stages").find("no_index=false"), std::string::npos);
  // The plan is left out altogether while the flag is still worked out, so withholding must not
  // skip the inspection of the stages.
  EXPECT_EQ(golden("withheld"), "\nno_index=true\n");
  // The field name contains its own closing brackets and a further command. Written as a quoted
  // string it stays inside the key, where those characters cannot end the createIndex call.
  EXPECT_EQ(plan("hostile_names")["ExplainHints"]["Hints"][0],
            "db.getCollection(\"a b\").createIndex({\"x:1}); db.dropDatabase(); ({y\":1})");
  // Searched in the raw file, since parsing would turn the escapes back into the plain characters
  // and hide whether the record had been written with them.
  EXPECT_NE(golden("hostile_names").find("\\u003cb\\u003e\\u0026"), std::string::npos);
  // When listing fails it is unknown whether the suggested index already exists, so neither a hint
  // nor an index list may appear. An index without a key, checked next, loses the list but keeps
  // the hint.
  EXPECT_FALSE(plan("listing_error").contains("ExplainHints"));
  EXPECT_FALSE(plan("listing_error")["Internal"].contains("Indexes"));
  EXPECT_FALSE(plan("index_without_key")["Internal"].contains("Indexes"));
  EXPECT_TRUE(plan("index_without_key").contains("ExplainHints"));
  EXPECT_EQ(plan("hashed_prefix_and_emptied_and")["Internal"]["suggestedIndexExists"], true);
  EXPECT_EQ(plan("hashed_prefix_and_emptied_and")["ExplainType"], "mongo/json/0");
}

TEST(PlanSummary, UnknownReplyIsBlacklisted) {
  // The three replies have no plan at all, a queryPlanner with nothing in it, and a stages list
  // whose item is not a document. Each must end in the blacklisted error, which sets them apart
  // from failures that a later sample may not repeat.
  for (const mongo::Value& reply :
       {mongo::Value::Doc({{"ok", mongo::Value::Double(1)}}),
        mongo::Value::Doc({{"ok", mongo::Value::Double(1)}, {"queryPlanner", mongo::Value::Doc()}}),
        mongo::Value::Doc({{"ok", mongo::Value::Double(1)}, {"stages", mongo::Value::Array({mongo::Value::Int32(1)})}})}) {
    PlanRequest req{reply, "shop", "orders", "q", false, false};
    auto got = SummarizePlan(req, nullptr);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(IsBlacklisted(got.error()));
    EXPECT_EQ(got.error().message(), "blacklisted database or query");
  }
}

TEST(PlanSummary, ReadingErrorKeepsTheIndexesRead) {
  mongo::Value reply = mongo::Value::Doc(
      {{"ok", mongo::Value::Double(1)},
       {"queryPlanner", mongo::Value::Doc({{"parsedQuery", mongo::Value::Doc({{"a", mongo::Value::Doc({{"$eq", mongo::Value::Int32(1)}})}})},
                                           {"winningPlan", mongo::Value::Doc({{"stage", mongo::Value::String("COLLSCAN")}})}})}});
  IndexLister lister = [](const std::string&, const std::string&) {
    IndexListing l;
    l.indexes.push_back(mongo::Value::Doc({{"key", mongo::Value::Doc({{"a", mongo::Value::Int32(1)}})}}));
    // Set together with an index, as when a cursor breaks after the first result. What was read
    // still counts: it is listed and can show that the suggested index exists, whereas a
    // listing_error leaves no Indexes in the record.
    l.reading_error = Error::New("cursor lost");
    return l;
  };
  auto got = SummarizePlan(PlanRequest{reply, "shop", "c", "", false, false}, lister);
  ASSERT_TRUE(got.ok());
  auto j = nlohmann::json::parse(got->plan);
  EXPECT_EQ(j["Internal"]["Indexes"].size(), 1u);
  EXPECT_EQ(j["Internal"]["suggestedIndexExists"], true);
}

// A plan record over kMaxPlanBytes keeps only its summary, with a warning saying so; one whose
// summary alone is over fails the explain (not blacklisted: a later sample may fit).
TEST(PlanSummary, BigPlansKeepTheirSummaryOrFail) {
  // The two sizes push on different parts. plan_bytes pads the stage filter and the parsed query,
  // both of which are dropped when the record is cut; namespace_bytes pads the namespace, which
  // belongs to the summary and cannot be shed.
  auto reply = [](size_t plan_bytes, size_t namespace_bytes) {
    return mongo::Value::Doc(
        {{"ok", mongo::Value::Double(1)},
         {"queryPlanner",
          mongo::Value::Doc({{"plannerVersion", mongo::Value::Int32(1)},
                             {"namespace", mongo::Value::String(std::string(namespace_bytes, 'n'))},
                             {"parsedQuery", mongo::Value::Doc({{"a", mongo::Value::Doc({{"$eq", mongo::Value::String(std::string(plan_bytes, 'p'))}})}})},
                             {"winningPlan", mongo::Value::Doc({{"stage", mongo::Value::String("COLLSCAN")},
                                                                {"filter", mongo::Value::String(std::string(plan_bytes, 'f'))}})}})}});
  };
  const mongo::Value small = reply(1000, 10);
  auto fits = SummarizePlan(PlanRequest{small, "shop", "c", "", false, false}, nullptr);
  ASSERT_TRUE(fits.ok());
  // The golden format depends on this too, as its readers take the first line to be the whole
  // plan.
  EXPECT_EQ(fits->plan.find('\n'), std::string::npos) << "compact";
  EXPECT_TRUE(nlohmann::json::parse(fits->plan).contains("Explain"));

  const mongo::Value big = reply(kMaxPlanBytes, 10);
  auto cut = SummarizePlan(PlanRequest{big, "shop", "c", "", false, false}, nullptr);
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  EXPECT_LE(cut->plan.size(), kMaxPlanBytes);
  EXPECT_TRUE(cut->insights.no_index);
  auto j = nlohmann::json::parse(cut->plan);
  EXPECT_FALSE(j.contains("Explain"));
  EXPECT_EQ(j["ExplainType"], "mongo/json/1");
  EXPECT_FALSE(j["Internal"].contains("parsedQuery"));
  EXPECT_EQ(j["Internal"]["namespace"], "nnnnnnnnnn");
  // The suggestion outlives the parsed query it was derived from, so it has to be worked out from
  // the full reply and not from what is left after the cut.
  EXPECT_EQ(j["Internal"]["suggestedIndex"], nlohmann::json::array({"a"}));
  ASSERT_EQ(j["ExplainWarnings"].size(), 1u);
  EXPECT_EQ(j["ExplainWarnings"][0]["level"], "warning");
  EXPECT_NE(j["ExplainWarnings"][0]["message"].get<std::string>().find("over the limit of 262144 bytes: only its summary is kept"),
            std::string::npos);

  // The plan itself is tiny here; the namespace alone reaches the limit, so dropping the plan does
  // not help.
  const mongo::Value huge = reply(10, kMaxPlanBytes);
  auto failed = SummarizePlan(PlanRequest{huge, "shop", "c", "", false, false}, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(IsBlacklisted(failed.error()));
  EXPECT_NE(failed.error().message().find("over the limit of 262144 bytes"), std::string::npos);
}

TEST(IndexAdvice, PlanIndexRawTable) {
  using V = mongo::Value;
  auto op = [](const char* name, const char* o) { return V::Doc({{name, V::Doc({{o, V::Int32(1)}})}}); };
  struct Case {
    const char* what;
    V filter;
    // nullopt means that no suggestion can be made from the filter, while an empty list means that
    // there was nothing to suggest for. Comparing the optionals keeps the two apart.
    std::optional<std::vector<IndexProp>> want;
  };
  // The number beside a field is its rank: 3 for $eq, 2 for $in, 1 for a range such as $lte. An
  // operator without a rank gives nullopt, except on _id, which falls back to 0. One unusable part
  // spoils a whole $and: a with $gt alone would give {a, 1}, but next to b with $ne the result is
  // nullopt.
  const Case cases[] = {
      {"empty", V::Doc(), std::vector<IndexProp>{}},
      {"two fields", V::Doc({{"a", V::Int32(1)}, {"b", V::Int32(2)}}), std::nullopt},
      {"$eq", op("a", "$eq"), std::vector<IndexProp>{{"a", 3}}},
      {"$in", op("a", "$in"), std::vector<IndexProp>{{"a", 2}}},
      {"$lte", op("a", "$lte"), std::vector<IndexProp>{{"a", 1}}},
      {"$ne", op("a", "$ne"), std::nullopt},
      {"_id fallback", op("_id", "$ne"), std::vector<IndexProp>{{"_id", 0}}},
      {"two operators", V::Doc({{"a", V::Doc({{"$gt", V::Int32(1)}, {"$lt", V::Int32(5)}})}}), std::nullopt},
      {"$and", V::Doc({{"$and", V::Array({op("a", "$gt"), op("b", "$eq")})}}),
       std::vector<IndexProp>{{"a", 1}, {"b", 3}}},
      {"$and with a bad part", V::Doc({{"$and", V::Array({op("a", "$gt"), op("b", "$ne")})}}), std::nullopt},
      {"$and with a non-document", V::Doc({{"$and", V::Array({V::Int32(1)})}}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(GetPlanIndexRaw(c.filter), c.want) << c.what;
}

TEST(IndexAdvice, RankingAndComparison) {
  using V = mongo::Value;
  auto op = [](const char* name, const char* o) { return V::Doc({{name, V::Doc({{o, V::Int32(1)}})}}); };
  // _id is suggested alone or not at all. Here a with $in outranks _id with $gt, so _id is dropped
  // and {a} remains; two checks below, _id with $eq outranks a with $in, and the suggestion is
  // {_id} without a.
  EXPECT_EQ(GetPlanIndex(V::Doc({{"$and", V::Array({op("_id", "$gt"), op("a", "$in")})}})),
            std::vector<std::string>{"a"});
  EXPECT_EQ(GetPlanIndex(op("_id", "$gt")), std::vector<std::string>{"_id"});
  EXPECT_EQ(GetPlanIndex(V::Doc({{"$and", V::Array({op("a", "$in"), op("_id", "$eq")})}})),
            std::vector<std::string>{"_id"});
  // A field named twice in the filter is suggested once, since an index cannot hold the same key
  // twice.
  EXPECT_EQ(GetPlanIndex(V::Doc({{"$and", V::Array({op("a", "$eq"), op("a", "$eq")})}})),
            std::vector<std::string>{"a"});
  // A filter that is not a document is no error here; it gives an empty suggestion.
  EXPECT_EQ(GetPlanIndex(V::String("x")), std::vector<std::string>{});
  EXPECT_EQ(GetPlanIndex(V::Doc()), std::vector<std::string>{});  // an empty filter suggests nothing

  // The first list is the suggestion and the second an existing index; they match when the
  // suggestion is a leading part of the index. So {a, b} is served by {a, b, c}, but {b} is not by
  // {a, b}, and an empty suggestion matches nothing.
  EXPECT_TRUE(CmpIndexes({"a", "b"}, {"a", "b", "c"}));
  EXPECT_FALSE(CmpIndexes({"b"}, {"a", "b"}));
  EXPECT_FALSE(CmpIndexes({}, {"a"}));
  EXPECT_FALSE(CmpIndexes({"a", "b"}, {"a"}));
  // The marks for a hashed or descending key are ignored, so such an index counts as covering the
  // field.
  EXPECT_TRUE(CmpIndexes({"a"}, {"$hashed:a"}));
  EXPECT_TRUE(CmpIndexes({"a"}, {"-a"}));

}

// The suggestion is that of the cleaned parsed query, at every level the cleaning reaches:
// "$and" elements emptied by it count as absent, wherever they are.
TEST(IndexAdvice, SuggestionsFollowTheCleanedParsedQuery) {
  using V = mongo::Value;
  // Returns the operator document alone, without a field name around it, so that rows can place it
  // beside an emptied $and.
  auto op = [](const char* o) { return V::Doc({{o, V::Int32(1)}}); };
  struct Case {
    const char* what;
    V parsed;
    std::vector<std::string> want;
  };
  // Cleaning works from the inside out. In {a, $and: {$and: {}}} the inner $and goes first, which
  // empties the outer one, and a remains alone. With x beside the inner $and the outer one
  // survives, so a is no longer the sole entry and nothing is suggested. In the row with cleaned
  // items, b with $in and c with $eq come out as c, b, because $eq ranks higher.
  const Case cases[] = {
      {"emptied $and beside a field", V::Doc({{"a", op("$eq")}, {"$and", V::Array()}}), {"a"}},
      {"$and emptied below", V::Doc({{"a", op("$eq")}, {"$and", V::Doc({{"$and", V::Doc()}})}}), {"a"}},
      {"$and kept by a field below", V::Doc({{"a", op("$eq")}, {"$and", V::Doc({{"$and", V::Doc()}, {"x", V::Int32(1)}})}}),
       {}},
      {"emptied $and beside an operator", V::Doc({{"a", V::Doc({{"$gt", V::Int32(1)}, {"$and", V::Array()}})}}), {"a"}},
      {"an $and of one empty list is not empty", V::Doc({{"a", V::Doc({{"$gt", V::Int32(1)}, {"$and", V::Array({V::Array()})}})}}),
       {}},
      {"cleaned items of $and",
       V::Doc({{"$and", V::Array({V::Doc({{"$and", V::Array()}, {"b", op("$in")}}), V::Doc({{"c", op("$eq")}})})}}),
       {"c", "b"}},
      {"only an emptied $and", V::Doc({{"$and", V::Array()}}), {}},
      {"an empty item", V::Doc({{"$and", V::Array({V::Doc()})}}), {}},
      {"_id beside an emptied $and", V::Doc({{"_id", op("$ne")}, {"$and", V::Doc()}}), {"_id"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetPlanIndex(c.parsed), c.want) << c.what;
    // Cleaning beforehand must make no difference, so a caller may pass the parsed query either as
    // received or already simplified.
    EXPECT_EQ(GetPlanIndex(SimplifyMap(c.parsed)), c.want) << c.what;
  }
}

// Every hint must be a command the shell accepts as written.
TEST(IndexAdvice, HintTexts) {
  struct Case {
    std::string collection;
    std::vector<std::string> fields;
    std::string want;
  };
  // The short form is used when all names can stand unquoted. One that cannot switches the whole
  // command: for {a., b} the harmless b is quoted as well and the collection moves into
  // getCollection. A dot is fine in a collection name such as system.profile, but in a field name
  // like a.b it forces quotes, since an unquoted object key cannot contain one.
  const Case cases[] = {
      {"orders", {"status", "qty"}, "db.orders.createIndex({status:1, qty:1})"},
      {"orders", {"$x", "_y1"}, "db.orders.createIndex({$x:1, _y1:1})"},
      {"system.profile", {"a"}, "db.system.profile.createIndex({a:1})"},
      {"orders", {"a.b"}, "db.getCollection(\"orders\").createIndex({\"a.b\":1})"},
      {"orders", {"addr.city", "$x"}, "db.getCollection(\"orders\").createIndex({\"addr.city\":1, \"$x\":1})"},
      {"orders", {"a b"}, "db.getCollection(\"orders\").createIndex({\"a b\":1})"},
      {"my-coll", {"a"}, "db.getCollection(\"my-coll\").createIndex({\"a\":1})"},
      {"c", {"a.", "b"}, "db.getCollection(\"c\").createIndex({\"a.\":1, \"b\":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(IndexHint(c.collection, c.fields), c.want) << c.collection;
}

TEST(IndexAdvice, NoIndexMetrics) {
  EXPECT_TRUE(GetMetrics(PlanInsights{false}, 1).empty());
  auto pts = GetMetrics(PlanInsights{true}, 0x900150983cd24fb0ull);
  ASSERT_EQ(pts.size(), 2u);
  // The metric name carries the query id in hexadecimal, unlike the withheld-text log line, which
  // prints the same id in decimal.
  EXPECT_EQ(pts[0].Name, "host.queries.q.900150983cd24fb0.no_index.tput");
  EXPECT_EQ(pts[0].Type, 'g');
  EXPECT_EQ(pts[0].Value, 1);
  EXPECT_EQ(pts[1].Name, "host.totals.queries.no_index.tput");
  EXPECT_EQ(pts[1].Type, 'c');
}

}  // namespace
}  // namespace bp::samples

namespace bp::samples {
namespace {

// A winning plan of `levels` stages, each the inputStage of the one above, the last one `leaf`.
mongo::Value StageChain(int levels, const std::string& leaf) {
  mongo::Value plan = mongo::Value::Doc({{"stage", mongo::Value::String(leaf)}});
  // Wraps from the leaf outwards and starts at 1 because the leaf is the first level: 3 levels
  // give FETCH, FETCH, leaf. Anything below 2 gives the bare leaf.
  for (int i = 1; i < levels; ++i)
    plan = mongo::Value::Doc({{"stage", mongo::Value::String("FETCH")}, {"inputStage", plan}});
  return plan;
}

// The stages in between are all FETCH, so the flag can come from nothing but the innermost one.
// The IXSCAN row at the greatest depth makes sure that true there is a real finding and not a
// default for deep plans.
TEST(PlanSummary, EveryLevelOfTheWinningPlanIsInspected) {
  // Each stage is one level of the reply; the reply adds two above the plan.
  struct Case {
    int levels;
    std::string leaf;
    bool no_index;
  } cases[] = {{1, "COLLSCAN", true},
               {250, "COLLSCAN", true},
               {mongo::kMaxBsonDepth - 2, "COLLSCAN", true},
               {mongo::kMaxBsonDepth - 2, "IXSCAN", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + " " + c.leaf);
    mongo::Value reply = mongo::Value::Doc(
        {{"queryPlanner", mongo::Value::Doc({{"winningPlan", StageChain(c.levels, c.leaf)}})}, {"ok", mongo::Value::Double(1)}});
    // As it arrives: through the decoder, which accepts it.
    auto decoded = mongo::DecodeBson(mongo::EncodeBson(reply));
    // Were a reply of this depth refused by the decoder, the row would say nothing about
    // SummarizePlan, so the test stops here.
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    auto got = SummarizePlan(PlanRequest{*decoded, "shop", "orders", "", false, false}, nullptr);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->insights.no_index, c.no_index);
    EXPECT_FALSE(got->plan.empty());
  }
}

TEST(PlanSummary, ValuesOfOtherBsonTypesAreExtendedJsonObjectsInThePlan) {
  // {name: /^ab/i, price: {$gt: Decimal128("1.5")}, ts: Timestamp(1700000000, 3)}: the bytes a
  // server sends, written by hand (the value model builds none of these types).
  std::string filter;
  // A BSON element is a type byte, the key with a closing NUL, and then the payload, which the
  // caller must supply in its final binary form.
  auto add = [&](uint8_t type, std::string_view key, std::string_view payload) {
    filter.push_back(static_cast<char>(type));
    filter.append(key);
    filter.push_back('\0');
    filter.append(payload);
  };
  auto doc = [](std::string body) {
    body.push_back('\0');
    // The length field counts the whole document: the body with its closing NUL, already added,
    // plus the 4 bytes of the field itself.
    uint32_t n = static_cast<uint32_t>(body.size() + 4);
    return std::string(reinterpret_cast<const char*>(&n), 4) + body;
  };
  // The payload is two C strings, pattern and options. The explicit length of 6 is needed because
  // the literal contains NULs, at which a plain conversion to std::string would stop after ^ab.
  add(0x0b, "name", std::string("^ab\0i\0", 6));
  // 1.5 as Decimal128: coefficient 15, exponent -1.
  std::string dec(16, '\0');
  dec[0] = 15;
  // The exponent is stored with a bias of 6176, so -1 becomes 6175. Shifted left by one bit it is
  // 0x303e, of which 0x3e goes into this byte and 0x30 into the next.
  dec[14] = static_cast<char>(((6176 - 1) << 1) & 0xff);
  dec[15] = static_cast<char>((6176 - 1) >> 7);
  std::string gt;
  gt.push_back(0x13);
  // A count of 4 takes in the literal's own terminator, which serves as the NUL after the key.
  gt.append("$gt", 4);
  gt.append(dec);
  add(0x03, "price", doc(gt));
  // The increment comes first and the seconds second, both little-endian: 3, then 0x6553f100,
  // which is 1700000000.
  add(0x11, "ts", std::string("\x03\0\0\0\x00\xf1\x53\x65", 8));
  auto parsed = mongo::DecodeBson(doc(filter));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  mongo::Value reply = mongo::Value::Doc(
      {{"queryPlanner",
        mongo::Value::Doc({{"parsedQuery", *parsed}, {"winningPlan", mongo::Value::Doc({{"stage", mongo::Value::String("COLLSCAN")}})}})},
       {"ok", mongo::Value::Double(1)}});
  bool called = false;
  auto got = SummarizePlan(PlanRequest{reply, "shop", "orders", "", false, false}, [&](const std::string&, const std::string&) {
    called = true;
    return IndexListing{};
  });
  ASSERT_TRUE(got.ok()) << got.error().message();
  auto j = nlohmann::json::parse(got->plan);
  const auto& pq = j["Internal"]["parsedQuery"];
  // Compared as parsed JSON, so key order and spacing are not tested here; the golden test of odd
  // values covers the exact text.
  EXPECT_EQ(pq["name"], nlohmann::json::parse(R"({"$regularExpression": {"pattern": "^ab", "options": "i"}})"));
  EXPECT_EQ(pq["price"]["$gt"], nlohmann::json::parse(R"({"$numberDecimal": "1.5"})"));
  EXPECT_EQ(pq["ts"], nlohmann::json::parse(R"({"$timestamp": {"t": 1700000000, "i": 3}})"));
  // Values of these types do not cut the work short: the indexes are still asked for.
  EXPECT_TRUE(called);
}

}  // namespace
}  // namespace bp::samples

namespace bp::samples {
namespace {

using V = mongo::Value;

// A document of elements written byte by byte, for the BSON types and forms the value builders
// do not make (duplicate keys, invalid UTF-8, regex, MinKey, ...), decoded as a reply would be.
class RawDoc {
 public:
  // Payloads are taken as they are, without any check, and duplicate keys are simply appended
  // again. Returning the object itself allows the chained calls below.
  RawDoc& Add(uint8_t type, std::string_view key, std::string_view payload) {
    body_.push_back(static_cast<char>(type));
    body_.append(key);
    body_.push_back('\0');
    body_.append(payload);
    return *this;
  }
  // Reuses the type byte and payload of a built value, so ordinary and hand-written elements can
  // be mixed in one document.
  RawDoc& Add(std::string_view key, const V& v) { return Add(v.bson_type(), key, v.payload()); }
  std::string Bytes() const {
    // The length is filled in last. The 4 bytes reserved for it are already part of out, so size()
    // is the number BSON wants: an empty document gives 5, for the length field and the closing
    // NUL.
    std::string out(4, '\0');
    out += body_;
    out.push_back('\0');
    const uint32_t n = static_cast<uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (8 * i));
    return out;
  }
  V Value() const {
    auto v = mongo::DecodeBson(Bytes());
    // A document that the decoder refuses becomes Null without any failure here. A mistake in the
    // bytes would then surface as a changed record in the golden comparison.
    return v.ok() ? *v : V::Null();
  }

 private:
  // Holds the elements alone; the length and the closing NUL are added on output, so more can be
  // added after Bytes() has been called.
  std::string body_;
};

std::string Le32Bytes(uint32_t n) {
  std::string s(4, '\0');
  // Shifting makes the result independent of the machine's byte order: 300 gives 2c 01 00 00.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(n >> (8 * i));
  return s;
}
std::string CString(std::string_view s) { return std::string(s) + '\0'; }
// The length covers the closing NUL but not itself, so "sym" is stored with 4. Counting bytes is
// also what lets a string with a NUL inside survive.
std::string BsonString(std::string_view s) { return Le32Bytes(static_cast<uint32_t>(s.size() + 1)) + CString(s); }

// Values of every kind and form a reply can hold, at several depths.
V OddValues() {
  using namespace std::string_literals;
  std::string dec(16, '\0');  // Decimal128 1.5: coefficient 15, exponent -1
  dec[0] = 15;
  dec[14] = static_cast<char>(((6176 - 1) << 1) & 0xff);
  dec[15] = static_cast<char>((6176 - 1) >> 7);
  // Code with scope carries a total length that includes its own 4 bytes. The code string takes 25
  // bytes and this scope document 12, so the total written further down is 4 + 25 + 12 = 41.
  const std::string scope = RawDoc().Add("x", V::Int32(1)).Bytes();
  const std::string code = BsonString("function(){return x}");
  // The key b occurs on both sides of a, so the record's text shows how repeated and unsorted keys
  // are treated below the top level as well.
  V nested = RawDoc()
                 .Add("b", V::Int32(1))
                 .Add("a", V::Array({V::Array(), V::Doc(), V::Array({V::Int32(1), V::Array({V::Int32(2)})})}))
                 .Add("b", V::Int32(3))
                 .Value();
  // Keys that differ in case or fall outside plain letters pin down the order in which the record
  // writes them. The numbers include extremes and values at which formatters tend to switch to
  // exponents, and the long string mixes characters that need escaping with malformed UTF-8.
  // Adding an element changes every golden file that contains this document.
  return RawDoc()
      .Add("stage", V::String("COLLSCAN"))
      .Add("dup", V::Int32(1))
      .Add("Dup", V::Int32(2))
      .Add("dup", V::Int32(3))
      .Add("\xc3\xa9", V::String("accent"))
      .Add("z", V::String("lower"))
      .Add("Z", V::String("upper"))
      .Add("_", V::String("underscore"))
      .Add("", V::String("empty key"))
      .Add("\x7f", V::String("delete"))
      .Add("esc<&>", V::String("a\"b\\c\n\r\t\x01\x1f<>& \xe2\x80\xa8\xe2\x80\xa9 \xc3\xa9 \xf0\x9f\x98\x80 \xff\xfe \xe2\x82 \xed\xa0\x80"))
      .Add(0x02, "nul", BsonString("a\0b"s))
      .Add("i32", V::Int32(-5))
      .Add("i64", V::Int64(int64_t{1} << 40))
      .Add("i64min", V::Int64(INT64_MIN))
      .Add("d1", V::Double(1.0))
      .Add("dhalf", V::Double(0.5))
      .Add("dneg0", V::Double(-0.0))
      .Add("dbig", V::Double(1e21))
      .Add("dsmall", V::Double(1e-7))
      .Add("dfrac", V::Double(123456789.125))
      .Add("dhuge", V::Double(1e300))
      .Add("t", V::Bool(true))
      .Add("f", V::Bool(false))
      .Add("n", V::Null())
      .Add(0x06, "undef", "")
      .Add("nested", nested)
      .Add("date", V::DateTime(1700000000123))
      .Add("oid", V::ObjectId("65a1b2c3d4e5f60718293a4b"))
      .Add("bin", V::Binary("\x01\x02\xff", 0))
      .Add("uuid", V::Binary(std::string(16, '\x11'), 4))
      .Add(0x0b, "regex", CString("^a\"b") + CString("i"))
      .Add(0xff, "min", "")
      .Add(0x7f, "max", "")
      .Add(0x11, "ts", "\x03\0\0\0\x00\xf1\x53\x65"s)
      .Add(0x13, "dec", dec)
      .Add(0x0d, "code", code)
      .Add(0x0e, "sym", BsonString("sym"))
      .Add(0x0c, "dbp", BsonString("db.c") + std::string(12, '\x22'))
      .Add(0x0f, "cws", Le32Bytes(static_cast<uint32_t>(4 + code.size() + scope.size())) + code + scope)
      .Value();
}

V Planner(std::initializer_list<mongo::Field> fields) {
  return V::Doc({{"ok", V::Double(1)}, {"queryPlanner", V::Doc(fields)}});
}

// The exact texts of plan records and their errors, for values of every kind, within the limit
// and over it, compared with their golden files (BP_UPDATE_GOLDEN=1 rewrites them): how the
// record is written may change, what it says may not.
TEST(PlanSummaryGolden, RecordTextsOfEveryKindOfValue) {
  const V odd = OddValues();
  const std::vector<V> indexes = {
      V::Doc({{"v", V::Int32(2)}, {"key", V::Doc({{"_id", V::Int32(1)}})}, {"name", V::String("_id_")}}),
      RawDoc()
          .Add("v", V::Int32(2))
          .Add("key", V::Doc({{"status", V::Int32(1)}, {"qty", V::Double(-1)}}))
          .Add("name", V::String("status_<1>"))
          .Add("partialFilterExpression", odd)
          .Value()};
  // Every case gets the same two indexes with no error set. The second holds the odd values in its
  // filter expression, so they pass through the index list too.
  IndexLister lister = [&](const std::string&, const std::string&) { return IndexListing{indexes, {}, {}}; };
  // status leads the second index, so the suggestion drawn from this filter counts as existing.
  // The row that filters on qty differs, because qty is not the leading key there.
  const V status_a = V::Doc({{"status", V::Doc({{"$eq", V::String("A")}})}});
  const V big_plan = V::Doc({{"stage", V::String("COLLSCAN")}, {"filter", V::String(std::string(300000, 'f'))}});
  struct Case {
    const char* name;
    V reply;
    bool aggregation = false;
  };
  // The rows put the same odd values in turn into the winning plan, the other planner entries and
  // aggregation stages. JSON has no form for NaN or infinity, so further rows fix the outcome for
  // them, including one whose plan is over the limit anyway. The last rows go over the limit
  // through the plan, the parsed query, an aggregation stage and the summary itself.
  const Case cases[] = {
      {"odd_winning_plan",
       Planner({{"plannerVersion", V::Int64(3)},
                {"namespace", V::String("shop.orders")},
                {"indexFilterSet", V::Bool(false)},
                {"parsedQuery", status_a},
                {"winningPlan", odd}})},
      {"odd_planner_entries",
       Planner({{"plannerVersion", odd},
                {"namespace", odd},
                {"indexFilterSet", odd},
                {"parsedQuery", odd},
                {"winningPlan", V::Doc({{"stage", V::String("IXSCAN")}})}})},
      {"odd_aggregation",
       V::Doc({{"ok", V::Double(1)},
               {"stages", V::Array({odd,
                                    V::Doc({{"$cursor", V::Doc({{"queryPlanner", V::Doc({{"plannerVersion", V::Int32(2)},
                                                                                         {"winningPlan", odd}})}})}}),
                                    V::Doc({{"$sort", odd}})})}}),
       true},
      {"nan_in_plan", Planner({{"winningPlan", V::Doc({{"stage", V::String("COLLSCAN")}, {"x", V::Double(NAN)}})}})},
      {"infinity_in_parsed_query",
       Planner({{"parsedQuery", V::Doc({{"a", V::Doc({{"$gt", V::Double(-INFINITY)}})}})},
                {"winningPlan", V::Doc({{"stage", V::String("COLLSCAN")}})}})},
      {"nan_in_plan_over_the_limit",
       Planner({{"winningPlan", V::Doc({{"stage", V::String("COLLSCAN")},
                                        {"filter", V::String(std::string(kMaxPlanBytes, 'f'))},
                                        {"x", V::Double(NAN)}})}})},
      {"over_the_limit_keeps_the_summary",
       Planner({{"plannerVersion", V::Int32(1)},
                {"namespace", V::String("shop.orders")},
                {"indexFilterSet", V::Bool(false)},
                {"parsedQuery", V::Doc({{"qty", V::Doc({{"$gt", V::Int32(5)}})}})},
                {"winningPlan", big_plan}})},
      {"over_the_limit_by_the_parsed_query",
       Planner({{"plannerVersion", V::Int32(1)},
                {"parsedQuery", V::Doc({{"status", V::Doc({{"$in", V::Array({V::String(std::string(300000, 'q'))})}})}})},
                {"winningPlan", V::Doc({{"stage", V::String("IXSCAN")}})}})},
      {"aggregation_over_the_limit",
       V::Doc({{"ok", V::Double(1)},
               {"stages", V::Array({V::Doc({{"$cursor", V::Doc({{"queryPlanner", V::Doc({{"plannerVersion", V::Int32(1)},
                                                                                         {"winningPlan", big_plan}})}})}})})}}),
       true},
      {"summary_over_the_limit",
       Planner({{"plannerVersion", V::Int32(1)},
                {"namespace", V::String(std::string(kMaxPlanBytes, 'n'))},
                {"parsedQuery", status_a},
                {"winningPlan", big_plan}})},
  };
  const bool update = std::getenv("BP_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SummarizePlan(PlanRequest{c.reply, "shop", "orders", "q", c.aggregation, false}, lister);
    // An error is written as text and compared like a record, so a failing summary is a valid
    // outcome here and its wording is fixed too. No flag line is added, unlike in the files of the
    // scripted cases.
    const std::string text = (got.ok() ? got->plan : "error: " + got.error().message()) + "\n";
    const std::string path = GoldenDir() + "/" + c.name + ".golden";
    if (update) {
      std::ofstream(path) << text;
      continue;
    }
    EXPECT_EQ(text, Slurp(path));
  }
}

// The limit is exact: a record of kMaxPlanBytes is kept whole and one byte more keeps only the
// summary; a summary of kMaxPlanBytes is kept and one byte more fails the explain.
TEST(PlanSummary, TheLimitIsExactToTheByte) {
  // Neither padding letter needs escaping in JSON, so sizes can be steered byte by byte. There is
  // no parsed query, which keeps a suggestion out of the summary and its expected text short.
  auto reply = [](size_t plan_pad, size_t namespace_pad) {
    return Planner({{"plannerVersion", V::Int32(1)},
                    {"namespace", V::String(std::string(namespace_pad, 'n'))},
                    {"winningPlan", V::Doc({{"stage", V::String("COLLSCAN")}, {"filter", V::String(std::string(plan_pad, 'f'))}})}});
  };
  auto summarize = [](const V& r) { return SummarizePlan(PlanRequest{r, "shop", "orders", "q", false, false}, nullptr); };
  // Each byte of padding is one byte of the record: measure the record around it once.
  auto probe = summarize(reply(1000, 10));
  ASSERT_TRUE(probe.ok());
  // Whatever the probe holds beyond its 1000 bytes of padding is fixed overhead. Were the probe
  // 1250 bytes, the overhead would be 250 and the padding 1000 + 262144 - 1250 = 261894, which
  // together give exactly 262144.
  const size_t plan_pad = 1000 + kMaxPlanBytes - probe->plan.size();
  auto whole = summarize(reply(plan_pad, 10));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->plan.size(), kMaxPlanBytes);
  EXPECT_TRUE(nlohmann::json::parse(whole->plan).contains("Explain"));
  auto cut = summarize(reply(plan_pad + 1, 10));
  ASSERT_TRUE(cut.ok());
  // The whole text is compared because the next step measures its length. The message names the
  // size of the full record, 262145, not that of the summary.
  EXPECT_EQ(cut->plan,
            "{\"ExplainType\":\"mongo/json/1\",\"ExplainWarnings\":[{\"code\":0,\"level\":\"warning\",\"message\":\"plan "
            "of 262145 bytes is over the limit of 262144 bytes: only its summary is kept\"}],\"Internal\":{\"namespace\":"
            "\"nnnnnnnnnn\",\"plannerVersion\":1}}");

  // The summary grows with the namespace byte for byte while the full size keeps its digits.
  const size_t ns_pad = 10 + kMaxPlanBytes - cut->plan.size();
  // With 300000 bytes in the plan and nearly 262144 in the namespace, the full size is around
  // 562000. That has six digits like 262145, so the warning keeps its length and the summary lands
  // exactly on the limit.
  auto fits = summarize(reply(300000, ns_pad));
  ASSERT_TRUE(fits.ok()) << fits.error().message();
  EXPECT_EQ(fits->plan.size(), kMaxPlanBytes);
  EXPECT_FALSE(nlohmann::json::parse(fits->plan).contains("Explain"));
  auto over = summarize(reply(300000, ns_pad + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_FALSE(IsBlacklisted(over.error()));
  // The size given here is that of the summary, one byte over, although the full record was far
  // larger.
  EXPECT_EQ(over.error().message(), "plan summary of 262145 bytes is over the limit of 262144 bytes");
}

}  // namespace
}  // namespace bp::samples
