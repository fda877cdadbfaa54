// Points per second the aggregator transport encodes and sends (binary frames and text lines),
// with a status-sized sample of 28 points sent over loopback UDP to a socket nobody reads.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/text/gotext.h"
#include "runtime/aggregator/client.h"
#include "runtime/aggregator/encode.h"
#include "runtime/aggregator/sender.h"

namespace {

// Each call builds the same sample, so the transport benchmarks below all work on equal input. The
// names end in _00 to _27 and thus have one length, and the values climb in halves from 1000.0 to
// 1013.5. Even indexes get type 'd' and odd ones 'g': i = 3 gives 1001.5 with 'g'.
bp::Sample StatusSized() {
  bp::Sample s;
  s.Host = 1234567890123ull;
  s.Timestamp = bp::Ts(1700000000);
  for (int i = 0; i < 28; ++i)
    s.Add({bp::text::Sprintf("docdb.status.opcounters.metric_%02d", i), 1000.0 + i * 0.5, i % 2 ? 'g' : 'd'});
  return s;
}

// A loopback UDP port with a socket bound but never read, so sends do not fail.
struct Sink {
  int fd;
  std::string addr;
  Sink() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which makes the kernel pick a free one at bind;
    // getsockname then reads back which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // In and out parameter: it must hold the size of the address before getsockname, which
    // overwrites it with the length used.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~Sink() { ::close(fd); }
};

void BM_EncodeFrames(benchmark::State& state) {
  // The observations are made once, outside the timed loop, so the figure covers the encoding
  // alone.
  auto obs = StatusSized().GetObservations();
  bp::aggregator::FrameBuffer buf(bp::aggregator::kPacketFrameLimit);
  for (auto _ : state) {
    // A fresh view over the same observations each round. The encoder returns how many it took
    // into the frame and subspan drops those from the front, so the inner loop ends only if every
    // call takes at least one.
    std::span<const bp::Observation> rest(obs);
    while (!rest.empty()) rest = rest.subspan(bp::aggregator::EncodeObservationsBinbuf(rest, buf));
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(obs.size()));
}
BENCHMARK(BM_EncodeFrames);

void BM_EncodeText(benchmark::State& state) {
  auto obs = StatusSized().GetObservations();
  std::string buf;
  // Reserved up front so that growth of the string does not weigh on the timed loop.
  buf.reserve(bp::aggregator::kTextBufferSize);
  for (auto _ : state) {
    for (const auto& o : obs) {
      bp::aggregator::EncodeObservation(o, buf);
      // Emptying the buffer stands in for sending a datagram. The line that crosses the threshold
      // gets no newline after it; any other is followed by one, which parts it from the next.
      if (buf.size() > bp::aggregator::kTextFlushThreshold) buf.clear();
      else buf += '\n';
    }
    // Drops the unsent rest, so that each iteration starts from an empty buffer and does the same
    // work.
    buf.clear();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(obs.size()));
}
BENCHMARK(BM_EncodeText);

// One sample through the frame writer: observations, frames, one datagram per frame.
void BM_SendFramesUdp(benchmark::State& state) {
  // Declared before the client and therefore destroyed after it, so the port stays bound for as
  // long as the writer can send.
  Sink sink;
  auto client = bp::aggregator::NewClient("auto", sink.addr);
  bp::aggregator::FrameWriter w(**client);
  bp::Sample s = StatusSized();
  for (auto _ : state) w.Send(s);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.GetNumMetrics()));
  // Anything above zero means that some writes failed and the rate does not stand for frames
  // really sent.
  state.counters["write_errors"] = static_cast<double>(w.counters().cntWriteErrors);
}
BENCHMARK(BM_SendFramesUdp);

// The whole text sender loop: samples through its queue, lines, datagrams.
void BM_SendTextUdpLoop(benchmark::State& state) {
  Sink sink;
  bp::Chan<bp::Sample> samples(400);
  std::thread task([&] { bp::aggregator::SendLinesToAggregator(samples, nullptr, sink.addr, "bench"); });
  bp::Sample s = StatusSized();
  for (auto _ : state) samples.send(s);
  // The close tells the sender's loop that no more samples come; the join relies on it to return.
  // Both must happen before the channel and the sink, which the thread uses by reference, go out
  // of scope.
  samples.close();
  task.join();
  // Counts 29 items a sample, one more than its own 28 points, unlike the frame benchmark above.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.GetNumMetrics() + 1));
}
// The encoding and sending run on the other thread, so this thread's CPU time would leave them
// out; wall time does not.
BENCHMARK(BM_SendTextUdpLoop)->UseRealTime();

}  // namespace

// The road of one status sample after the driver has the reply: decode, the 27 points, the
// event detector, the metrics-sent point, frames over loopback UDP. The driver's own round trip
// to the server is not included.
#include "agent/collectors/status_sampler.h"

namespace {

bp::mongo::Value StatusReply(int64_t uptime) {
  using V = bp::mongo::Value;
  return V::Doc({{"ok", V::Double(1)},
                 {"version", V::String("5.0.0")},
                 {"host", V::String("docdb-1:27017")},
                 {"uptime", V::Int64(uptime)},
                 {"connections", V::Doc({{"current", V::Int32(12)}, {"available", V::Int32(988)},
                                         {"totalCreated", V::Int64(345)}})},
                 {"opcounters", V::Doc({{"insert", V::Int64(1)}, {"query", V::Int64(2)}, {"update", V::Int64(3)},
                                        {"delete", V::Int64(4)}, {"getmore", V::Int64(5)}, {"command", V::Int64(6)}})},
                 {"metrics", V::Doc({{"cursor", V::Doc({{"timedOut", V::Int64(7)},
                                                        {"open", V::Doc({{"noTimeout", V::Int64(8)},
                                                                         {"pinned", V::Int64(9)},
                                                                         {"total", V::Int64(10)}})}})},
                                     {"document", V::Doc({{"deleted", V::Int64(11)}, {"inserted", V::Int64(12)},
                                                          {"returned", V::Int64(13)}, {"updated", V::Int64(14)}})},
                                     {"ttl", V::Doc({{"deletedDocuments", V::Int64(15)}, {"passes", V::Int64(16)}})}})},
                 {"transactions", V::Doc({{"currentActive", V::Int64(17)}, {"totalStarted", V::Int64(22)}})}});
}

void BM_StatusRoadWithoutDriver(benchmark::State& state) {
  Sink sink;
  auto client = bp::aggregator::NewClient("auto", sink.addr);
  bp::aggregator::FrameWriter w(**client);
  bp::aggregator::MetricsSentPoint sent("bp-docdb-metrics");
  // Nothing receives from this channel, so it has room for 40 events over the whole run. The
  // reply, its uptime of 100 and the tick stay the same, so the detector sees no change between
  // rounds.
  bp::Chan<bp::api::Event> events(40);
  bp::collectors::StatusEventDetector detector(&events, {});
  const bp::mongo::Value reply = StatusReply(100);
  const bp::SysTime tick{std::chrono::seconds(1700000000)};
  for (auto _ : state) {
    auto st = bp::collectors::DecodeServerStatus(reply);
    // A new sample each round, since the points are appended to it and would otherwise pile up.
    bp::Sample s;
    s.Host = 1;
    s.Timestamp = bp::Ts(1700000000);
    s.Add({"docdb.status.uptime", static_cast<double>(st->Uptime), 'g'});
    detector.DetectEvents(tick, *st);
    bp::collectors::addStatusMetrics(s.Host, s.Timestamp, s.Points, *st, bp::collectors::kStatusPrefix);
    // Comes once the status points are in and before the send, so that what it adds can still
    // travel with this sample.
    sent.Add(s);
    w.Send(s);
  }
}
BENCHMARK(BM_StatusRoadWithoutDriver);

}  // namespace
