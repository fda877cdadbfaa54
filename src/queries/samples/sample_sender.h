#pragma once
// The query-sample sender: once a second it drains its queue through the sample filters and
// uploads what is left in one POST "/queries/samples" (several when the bodies would pass
// kMaxSamplesBody). With a security gateway, the texts, plans and explain error messages of
// each request's samples are first stored in the gateway and replaced by "BPSG:" and the
// gateway's ID; when that store fails the samples still go, stripped of them. The task owns every sample it takes and never blocks on its queue.
#include <functional>
#include <memory>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "queries/samples/explainer.h"
#include "queries/samples/filters.h"
#include "service/api/types.h"
#include "service/reports/checkin/checkin.h"
#include "service/gateway/client.h"
#include "service/api/records.h"

namespace bp::samples {

// The filter chain of the sample intake (TryGetSample) plugs in here; PlainTake takes the
// samples as they are. Both give one step of the drain as a Take.
using TakeFunc = std::function<Take(link::SampleQueue&)>;
Take PlainTake(link::SampleQueue& queue);

// The upload: AddSamples of the service's Queries.
using AddSamplesFunc = std::function<api::Reply(const std::vector<api::QuerySample>&)>;

// The most one POST "/queries/samples" body takes before gzip: a pass whose samples take more
// sends them in several requests (each part offloaded to the gateway on its own first).
inline constexpr size_t kMaxSamplesBody = size_t{4} << 20;

struct SenderOptions {
  AddSamplesFunc add_samples;
  size_t max_body = kMaxSamplesBody;
  std::shared_ptr<gateway::Client> gateway;  // null: no gateway configured
  TakeFunc take = PlainTake;
  // Called once the ticks have ended, before the sender waits for the rest of its queue: the
  // entry releases the ticker subscription here, so the ticker's finish does not wait for it.
  std::function<void()> ticks_ended;
};

// The task body: one pass per tick. Once the ticks end (the stop has begun) it takes what is
// still coming until the queue is closed, which the stop does only after every writer of it
// has ended, and sends that last, in batches of at most a queue's worth; requests in flight
// when the stop began are cancelled, these are not (within the stop's time limit). A pass that
// finds the queue closed earlier is the last. Statuses "OK"/"Error" go to `state`.
void SendQuerySamplesToAPI(link::SampleQueue& queue, Chan<SysTime>& ticks, checkin::State& state,
                           const SenderOptions& options);

// The batch in queue order, cut into lists whose JSON list bodies stay within `max_body` bytes;
// a sample too big for any list alone still goes, alone.
std::vector<std::vector<api::QuerySample>> SplitByBody(std::vector<api::QuerySample> batch, size_t max_body);

// The gateway offload of one batch (nothing without a client).
void preProcessSecGwSamples(std::vector<api::QuerySample>& list, gateway::Client* gateway);

}  // namespace bp::samples
