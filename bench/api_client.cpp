// Requests per second of a small gzipped POST through the API client over a kept-alive HTTPS
// connection to the local recording service, and the bytes the agent allocates per request.
// The counting operator new below pairs with free() by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "peers/peer_process.h"
#include "peers/test_certs.h"
#include "service/api/client.h"
#include "service/http_peers.h"
#include "service/transport/net_setup.h"

namespace {

std::atomic<uint64_t> g_alloc_bytes{0};
std::atomic<uint64_t> g_alloc_count{0};

}  // namespace

void* operator new(std::size_t n) {
  g_alloc_bytes.fetch_add(n, std::memory_order_relaxed);
  g_alloc_count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

static void BM_SmallGzipPost(benchmark::State& state) {
  // Requests go to /dev/null so that the peer's writing does not weigh on the figure.
  const auto& certs = bp::testing::TestCerts::Get();
  bp::testing::PeerProcess service(
      bp::testing::PythonPeer("recording_service.py", {"--record", "/dev/null", "--cert", certs.server_cert(), "--key",
                                                       certs.server_key()}),
      1);
  if (bp::testing::UseRecordingService(service)) {
    state.SkipWithError("net setup failed");
    return;
  }
  auto client = bp::api::Client::NewClient("bench-token");
  const std::string body =
      R"({"pid":4242,"version":"1.8.438","started":1700000000,"sha":"abc","ts":1700000060,"tasks":[{"name":"status","status":"ok","event":"","ts":1700000060}]})";
  (void)client->MakeRequest("POST", "/hosts/1/agents/a/checkin", nullptr, bp::api::Body::Json(body), {});  // connect
  uint64_t bytes0 = g_alloc_bytes.load(), count0 = g_alloc_count.load();
  for (auto _ : state) {
    auto r = client->MakeRequest("POST", "/hosts/1/agents/a/checkin", nullptr, bp::api::Body::Json(body), {});
    if (r.err) {
      state.SkipWithError(r.err.message().c_str());
      break;
    }
  }
  state.counters["alloc_bytes_per_req"] =
      benchmark::Counter(static_cast<double>(g_alloc_bytes.load() - bytes0), benchmark::Counter::kAvgIterations);
  state.counters["allocs_per_req"] =
      benchmark::Counter(static_cast<double>(g_alloc_count.load() - count0), benchmark::Counter::kAvgIterations);
  state.counters["connections"] = static_cast<double>(bp::http::DefaultTransport()->connections_opened());
  state.SetItemsProcessed(state.iterations());
  bp::http::SetDefaultTransport(nullptr);
}
BENCHMARK(BM_SmallGzipPost)->UseRealTime()->Unit(benchmark::kMicrosecond);
