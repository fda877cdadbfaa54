// The plan summary of one explain reply of about 20 KB: a find over a collection scan under
// nested stages, a parsed query with an $and of many fields, and a dozen indexes listed.
#include <benchmark/benchmark.h>

#include "queries/samples/plan_summary.h"

namespace {

using bp::mongo::Value;

// The same 150-part $and list goes into both the scan's filter and the parsed query, so the reply
// carries it twice.
Value BigReply() {
  Value parts = Value::Array();
  // Conditions cycle in threes: i = 0 gives {field_0: {$eq: 0}}, while 1 and 2 give $gt, and 3 is
  // $eq again.
  for (int i = 0; i < 150; ++i) {
    parts.Push(Value::Doc({{"field_" + std::to_string(i), Value::Doc({{i % 3 ? "$gt" : "$eq", Value::Int32(i)}})}}));
  }
  Value stage = Value::Doc({{"stage", Value::String("COLLSCAN")},
                            {"filter", Value::Doc({{"$and", parts}})},
                            {"direction", Value::String("forward")}});
  // Each pass wraps the plan built so far as the inputStage of a new stage, so the tree grows from
  // the inside out. COLLSCAN ends up under 60 stages: d = 0 puts a PROJECTION_SIMPLE directly
  // above it and d = 59 leaves a SORT outermost.
  for (int d = 0; d < 60; ++d) {
    stage = Value::Doc({{"stage", Value::String(d % 2 ? "SORT" : "PROJECTION_SIMPLE")},
                        {"sortPattern", Value::Doc({{"ts", Value::Int32(-1)}})},
                        {"memLimit", Value::Int64(104857600)},
                        {"nReturned", Value::String(std::to_string(d * 17))},
                        {"executionTimeMillisEstimate", Value::String("0.0" + std::to_string(d))},
                        {"inputStage", stage}});
  }
  Value planner = Value::Doc({{"plannerVersion", Value::Int32(1)},
                              {"namespace", Value::String("shop.orders")},
                              {"indexFilterSet", Value::Bool(false)},
                              {"parsedQuery", Value::Doc({{"$and", parts}})},
                              {"winningPlan", stage}});
  return Value::Doc({{"queryPlanner", planner},
                     {"serverInfo", Value::Doc({{"host", Value::String("docdb-1")}, {"version", Value::String("5.0.0")}})},
                     {"ok", Value::Double(1)}});
}

void BM_PlanSummary20KB(benchmark::State& state) {
  const Value reply = BigReply();
  std::vector<Value> indexes;
  // The keys are field_1, field_4 and so on up to field_34. These numbers leave remainder 1 when
  // divided by 3, so every index covers a field that the query tests with $gt.
  for (int i = 0; i < 12; ++i) {
    indexes.push_back(Value::Doc({{"v", Value::Int32(2)},
                                  {"key", Value::Doc({{"field_" + std::to_string(i * 3 + 1), Value::Int32(1)}})},
                                  {"name", Value::String("ix_" + std::to_string(i))}}));
  }
  // The lister answers any database and collection with the same list. It holds indexes by
  // reference, so that vector must outlive it.
  bp::samples::IndexLister lister = [&](const std::string&, const std::string&) {
    return bp::samples::IndexListing{indexes, {}, {}};
  };
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = bp::samples::SummarizePlan(bp::samples::PlanRequest{reply, "shop", "orders", "q", false, false}, lister);
    bytes = r->plan.size();
    benchmark::DoNotOptimize(r);
  }
  // Counters are set after the loop, which keeps the BSON encoding of the reply out of the
  // measured time.
  state.counters["plan_bytes"] = static_cast<double>(bytes);
  state.counters["reply_bytes"] = static_cast<double>(bp::mongo::EncodeBson(reply).size());
}
BENCHMARK(BM_PlanSummary20KB);

}  // namespace
