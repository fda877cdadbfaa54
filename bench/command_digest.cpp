// Cost of one command digest, as the survey makes one for every active operation each second.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "platform/mongo/value.h"
#include "queries/digest/command_digest.h"

namespace {

using bp::mongo::Value;

// A find as drivers send it: filter, projection, sort, session and cluster time, padded with a
// comment so that its BSON form is exactly `bytes` long.
Value FindCommand(size_t bytes) {
  // Only the comment's length depends on pad. BSON stores a string's length in a fixed four bytes,
  // so each added character makes the document exactly one byte longer.
  auto make = [](size_t pad) {
    return Value::Doc(
        {{"find", Value::String("orders")},
         {"filter", Value::Doc({{"status", Value::String("A")},
                                {"qty", Value::Doc({{"$gt", Value::Int32(5)}, {"$lte", Value::Int32(500)}})},
                                {"$or", Value::Array({Value::Doc({{"express", Value::Bool(true)}}),
                                                      Value::Doc({{"total", Value::Doc({{"$gte", Value::Double(99.5)}})}})})}})},
         {"projection", Value::Doc({{"_id", Value::Int32(0)}, {"status", Value::Int32(1)}, {"qty", Value::Int32(1)}})},
         {"sort", Value::Doc({{"created", Value::Int32(-1)}})},
         {"limit", Value::Int32(50)},
         {"comment", Value::String(std::string(pad, 'x'))},
         {"lsid", Value::Doc({{"id", Value::Binary(std::string(16, '\x01'), 4)}})},
         {"$clusterTime", Value::Doc({{"clusterTime", Value::Int64(7300000000000000001)},
                                      {"signature", Value::Doc({{"hash", Value::Binary(std::string(20, '\0'))},
                                                                {"keyId", Value::Int64(7)}})}})},
         {"$db", Value::String("shop")}});
  };
  const size_t base = bp::mongo::EncodeBson(make(0)).size();
  // The sizes are unsigned, so without this check a target below the base would wrap round to an
  // enormous padding. With a base of 400, say, a target of 437 gives a padding of 37.
  if (base > bytes) throw std::logic_error("document too small for its fields: " + std::to_string(base));
  Value doc = make(bytes - base);
  // Guards the label of the benchmark: a change to the fields or the encoder that breaks the
  // one-byte-per-character rule stops the run instead of skewing it.
  if (bp::mongo::EncodeBson(doc).size() != bytes) throw std::logic_error("padding missed the size");
  return doc;
}

// An aggregate of about `bytes` of BSON: a long pipeline, every stage walked, none sorted.
Value BigAggregate(size_t bytes) {
  // One stage count adds two pipeline entries, a $match and a $project. The index is part of their
  // field names, so the keys differ from stage to stage.
  auto make = [](int stages) {
    Value pipeline = Value::Array();
    for (int i = 0; i < stages; ++i) {
      pipeline.Push(Value::Doc({{"$match", Value::Doc({{"field" + std::to_string(i), Value::Doc({{"$gte", Value::Int32(i)}})},
                                                       {"tag", Value::String("t" + std::to_string(i))}})}}));
      pipeline.Push(Value::Doc({{"$project", Value::Doc({{"a" + std::to_string(i), Value::Int32(1)},
                                                         {"b", Value::String("$x.y")}})}}));
    }
    return Value::Doc({{"aggregate", Value::String("orders")},
                       {"pipeline", pipeline},
                       {"cursor", Value::Doc({{"batchSize", Value::Int32(100)}})},
                       {"$db", Value::String("shop")}});
  };
  // Grows the pipeline until its encoding reaches the target, so the result is at least that size
  // and exceeds it by less than one pair of entries. Each try rebuilds the document, which is
  // acceptable because callers do this before timing starts.
  int stages = 1;
  while (bp::mongo::EncodeBson(make(stages)).size() < bytes) ++stages;
  return make(stages);
}

void BM_Digest437Bytes(benchmark::State& state) {
  const Value doc = FindCommand(437);
  for (auto _ : state) {
    // A fresh buffer in each iteration keeps its allocation and growth in the figure and stops
    // text from one digest reaching the next.
    std::string buf;
    benchmark::DoNotOptimize(bp::digest::ParseBSON(doc, buf, false));
    benchmark::DoNotOptimize(buf);
  }
  state.SetLabel("find, 437 bytes of BSON");
}
BENCHMARK(BM_Digest437Bytes);

void BM_Digest5KB(benchmark::State& state) {
  const Value doc = BigAggregate(5000);
  // The builder only guarantees a minimum size, so the real one is reported beside the time.
  state.counters["bson_bytes"] = static_cast<double>(bp::mongo::EncodeBson(doc).size());
  for (auto _ : state) {
    std::string buf;
    benchmark::DoNotOptimize(bp::digest::ParseBSON(doc, buf, false));
    benchmark::DoNotOptimize(buf);
  }
  state.SetLabel("aggregate, about 5 KB of BSON");
}
BENCHMARK(BM_Digest5KB);

// The same, from the BSON bytes: the reply's decoding into documents included.
void BM_DecodeAndDigest437Bytes(benchmark::State& state) {
  // Encoding happens once, before the loop. Compared with the digest of the ready document of the
  // same size, the extra time is roughly the cost of decoding.
  const std::string bytes = bp::mongo::EncodeBson(FindCommand(437));
  for (auto _ : state) {
    auto doc = bp::mongo::DecodeBson(bytes);
    std::string buf;
    benchmark::DoNotOptimize(bp::digest::ParseBSON(*doc, buf, false));
  }
}
BENCHMARK(BM_DecodeAndDigest437Bytes);

}  // namespace
