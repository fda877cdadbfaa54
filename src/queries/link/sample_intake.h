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

// The query-samples queues (made by the entry): at most 256 samples, and at most
// kSampleQueueBytes of them by SampleBytes, so a queue of big samples stays a few megabytes.
using QueuedSample = std::unique_ptr<api::QuerySample>;
using SampleQueue = Chan<QueuedSample>;
inline constexpr size_t kSampleQueueCapacity = 256;
inline constexpr size_t kSampleQueueBytes = size_t{16} << 20;

// What a sample holds in memory, about: its record and every text, list and map in it.
size_t SampleBytes(const api::QuerySample& s);
size_t QueuedSampleBytes(const QueuedSample& s);

// The most a sample keeps of what the capture agent sent, cut before it is queued: nothing is
// kept that can neither be sent nor explained.
struct SampleLimits {
  // The query text: the largest length the options allow ("max-important-sample-length", at
  // least "max-sample-length"); a longer text is cut there and marked Truncated.
  size_t text = 63488;
  // Each other text of the record (names, errors, rule texts, the collection).
  size_t field = 4096;
  // The command document the explainer runs, kept only for a sample it can explain.
  size_t command = size_t{1} << 20;
  // A plan that came in the stream; a longer one is dropped, since a cut plan is no JSON.
  size_t plan = size_t{256} << 10;
  size_t rules = 64;  // FailedRules entries
};

// The "Internal" entry in which TrimSample says what it dropped of an explainable sample's
// command or collection, and why ("its command of 1468006 bytes is over the 1 MiB bound"), so
// that the explainer tells this agent's cut from a capture agent that sent nothing. Only
// TrimSample writes it: the capture agent's entry of that name goes with the other unknown ones.
inline constexpr const char* kCutEntry = "cut";

// Cuts `s` to `limits` on arrival; the "Internal" entries other than "collection", "find" and
// "bson" go. A command or a collection over its bound goes, noted under kCutEntry; "find", a
// flag, is cut and stays set.
void TrimSample(api::QuerySample& s, const SampleLimits& limits);

using SampleSource = std::function<Result<api::QuerySample>()>;
using SampleSourceFactory = std::function<SampleSource(const std::shared_ptr<net::LocalConn>& conn)>;

struct IntakeSettings {
  bool disable_sampling = false;               // "disable-sampling"
  const AtomicBool* sampling_switch = nullptr;  // null reads as off
  SampleLimits limits{};
};

// The process-wide sampling switch; off at start, and nothing in this system turns it on.
AtomicBool& SamplingSwitch();

// Reads records from `next` until it fails: with sampling disabled (and the switch off) they are
// dropped, otherwise cut to the settings' limits and offered to `queue` without waiting. One warning per run of discards, and
// one info line with their number when a sample is queued again. The failure is logged at
// WARN as "error reading sample:" and ends the reader.
void CollectQuerySamples(const SampleSource& next, SampleQueue& queue, const IntakeSettings& settings);

// The link's connection function for the samples: a reader over the connection, then 0, so the
// link waits for the next connection.
CommFunc SampleWorker(SampleSourceFactory factory, SampleQueue& queue, IntakeSettings settings);

}  // namespace bp::link
