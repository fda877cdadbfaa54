#pragma once
// The intake of query samples from the capture agent: one reader per link connection takes the
// decoded records one by one and queues them for the sample handler without ever waiting, so a
// slow pipeline never holds up the capture agent; a full queue discards. The reader reports
// under the task "collectQuerySamples" ("Started", "OK" or "Error", "Exited").
//
// The record decoder is plugged in through SampleSourceFactory: given the connection, it makes a
// source that returns the next record, or the error that ends the stream ("EOF" when the peer
// closed between records). The agent's is GobSampleSource (sample_decode.h).
#include <functional>
#include <memory>

#include "core/chan.h"
#include "core/error.h"
#include "platform/net/local_socket.h"
#include "queries/link/agent_link.h"
#include "service/api/records.h"

namespace bp::link {

// The query-samples queue (capacity 256, made by the entry).
using SampleQueue = Chan<std::unique_ptr<api::QuerySample>>;
inline constexpr size_t kSampleQueueCapacity = 256;

using SampleSource = std::function<Result<api::QuerySample>()>;
using SampleSourceFactory = std::function<SampleSource(const std::shared_ptr<net::LocalConn>& conn)>;

struct IntakeSettings {
  bool disable_sampling = false;               // "disable-sampling"
  const AtomicBool* sampling_switch = nullptr;  // null reads as off
};

// The process-wide sampling switch; off at start, and nothing in this system turns it on.
AtomicBool& SamplingSwitch();

// Reads records from `next` until it fails: with sampling disabled (and the switch off) they are
// dropped, otherwise offered to `queue` without waiting. One warning per run of discards, and
// one info line with their number when a sample is queued again. The failure is logged at
// WARN as "error reading sample:" and ends the reader.
void CollectQuerySamples(const SampleSource& next, SampleQueue& queue, const IntakeSettings& settings);

// The link's connection function for the samples: a reader over the connection, then 0, so the
// link waits for the next connection.
CommFunc SampleWorker(SampleSourceFactory factory, SampleQueue& queue, IntakeSettings settings);

}  // namespace bp::link
