// The sender's batch of 100 explained samples as the JSON body of one upload.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "service/api/records.h"

namespace {

void BM_SampleBatch100ToJson(benchmark::State& state) {
  std::vector<bp::api::QuerySample> batch;
  // The adjacent raw literals join into one JSON text. It is itself a string field of the sample,
  // so its quotes have to be escaped when the batch is encoded.
  const std::string plan = R"({"Explain":{"inputStage":{"stage":"COLLSCAN"},"stage":"SORT"},"ExplainType":"mongo/json/1",)"
                           R"("ExplainWarnings":[],"Internal":{"parsedQuery":{"status":{"$eq":"A"}},"suggestedIndex":["status"],)"
                           R"("suggestedIndexExists":false}})";
  for (int i = 0; i < 100; ++i) {
    bp::api::QuerySample s;
    // Consecutive values give each sample its own Query number.
    s.Query = 0x900150983cd24fb0ull + i;
    s.Database = "shop";
    s.User = "app";
    // The modulo keeps the last part of the address below 250; with 100 samples it never wraps.
    s.Origin = "10.0.0." + std::to_string(i % 250);
    s.ApplicationName = "orders-service";
    s.Host = 123;
    s.Ts = 1700000000 + i;
    s.Latency = 0.001 * i;
    s.Text = "db.orders.find({status: 'A', customer: " + std::to_string(i) + "}).sort({ts: -1}).limit(20)";
    s.Plan = plan;
    s.FailedRules = std::vector<bp::api::RuleResult>{};
    batch.push_back(std::move(s));
  }
  // Holds the size of the last body; the batch does not change between iterations, so one value
  // describes the run.
  size_t bytes = 0;
  for (auto _ : state) {
    auto body = bp::api::Encode(batch);
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SampleBatch100ToJson);

}  // namespace
