// Decoding the capture agent's stream: 1,000 samples written by Go's encoding/gob (the test
// peer tests/peers/gob_writer, -mode many), from bytes in memory into fresh QuerySamples, one
// connection's decoder per pass. Go's own decoder on the same file:
// tests/peers/gob_writer/decode_bench_test.go. Target: at least twice Go's speed.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "queries/link/sample_decode.h"

namespace {

const std::string& Stream() {
  static const std::string bytes = [] {
    std::ifstream in(BP_GOB_STREAM, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  return bytes;
}

void BM_Decode1000Samples(benchmark::State& state) {
  const std::string& bytes = Stream();
  if (bytes.empty()) {
    state.SkipWithError("no stream at " BP_GOB_STREAM);
    return;
  }
  for (auto _ : state) {
    bp::gob::Decoder dec(bp::gob::BytesReader(bytes, size_t(state.range(0))));
    int n = 0;
    for (;;) {
      bp::api::QuerySample s;
      if (bp::link::DecodeSample(dec, s)) break;
      benchmark::DoNotOptimize(s);
      n++;
    }
    if (n != 1000) {
      state.SkipWithError("the stream does not hold 1000 samples");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
// Read sizes: the whole stream at once, and the 4 KiB reads of a socket.
BENCHMARK(BM_Decode1000Samples)->Arg(1 << 30)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
