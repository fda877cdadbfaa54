#include "queries/samples/sample_sender.h"

#include <cstdint>

#include "core/text/outside_text.h"
#include "platform/http/curl_transport.h"
#include "runtime/log/log.h"

namespace bp::samples {

namespace {

constexpr int kPassesPerSummary = 60;

// Totals since the last summary line. A failed upload adds nothing to them.
struct Counters {
  int passes = 0;
  uint64_t sent = 0;
  uint64_t requests = 0;
};

// Takes the samples waiting now into `batch`, until it holds `limit`; true when the queue was
// found closed.
bool Drain(link::SampleQueue& queue, const SenderOptions& options, std::vector<api::QuerySample>& batch,
           size_t limit = SIZE_MAX) {
  while (batch.size() < limit) {
    Take t = options.take(queue);
    if (t.sample) batch.push_back(std::move(*t.sample));
    if (!t.open) {
      log::Println("Samples channel closed, exiting SendQuerySamplesToAPI");
      return true;
    }
    if (!t.go_on) return false;
  }
  return false;
}

// Offload and upload of one batch (nothing for an empty one), in requests of at most
// max_body bytes; a failed request drops its part. Split before the gateway offload, so the
// gateway's requests are bounded by the same parts.
void Upload(std::vector<api::QuerySample>& batch, checkin::State& state, const SenderOptions& options, Counters& c) {
  if (batch.empty()) return;
  for (std::vector<api::QuerySample>& part : SplitByBody(std::move(batch), options.max_body)) {
    preProcessSecGwSamples(part, options.gateway.get());
    api::Reply r = options.add_samples ? options.add_samples(part) : api::Reply{nullptr, Error::New("no service client")};
    if (r.err) {
      state.Error("");
      log::Warnf("error sending %d samples to API: %s", part.size(), text::ForLog(r.err));
    } else {
      state.Ok();
      c.sent += part.size();
      ++c.requests;
    }
  }
}

// One pass: drain, offload, upload. Returns true when the queue was found closed.
bool Pass(link::SampleQueue& queue, checkin::State& state, const SenderOptions& options, Counters& c) {
  std::vector<api::QuerySample> batch;
  const bool closed = Drain(queue, options, batch);
  Upload(batch, state, options, c);
  return closed;
}

// Waits until a sample is waiting in the queue or the queue is closed, taking nothing.
void AwaitSamples(link::SampleQueue& queue) {
  Select({SelectCase{&queue, [&queue] { return queue.size() > 0 || queue.closed(); }}});
}

// The ticks have ended: the stop drains the pipeline, and what is still on its way here (the
// link's last records, the handler's drain) comes until the stop closes the queue. It is kept
// as it comes, so no writer waits for room, and sent once the queue is closed (or a queue's
// worth is gathered). The stop cancels the requests in flight when it begins; these are the
// ones it waits for.
void LastPass(link::SampleQueue& queue, checkin::State& state, const SenderOptions& options, Counters& c) {
  http::KeepRequestsThroughCancel keep;
  std::vector<api::QuerySample> batch;
  for (;;) {
    const bool closed = Drain(queue, options, batch, queue.capacity());
    if (closed || batch.size() >= queue.capacity()) {
      Upload(batch, state, options, c);
      batch.clear();
    }
    if (closed) return;
    AwaitSamples(queue);
  }
}

void Summarize(Counters& c) {
  if (c.sent != 0) log::Printf("sent %d query samples (%d bundles) to API", c.sent, c.requests);
  c = Counters{};
}

}  // namespace

std::vector<std::vector<api::QuerySample>> SplitByBody(std::vector<api::QuerySample> batch, size_t max_body) {
  std::vector<std::vector<api::QuerySample>> parts;
  size_t body = 0;
  for (api::QuerySample& s : batch) {
    Result<std::string> one = api::Encode(s);
    // A sample that cannot be encoded fails its request as it would have; it is counted small.
    const size_t size = one.ok() ? one->size() : 0;
    // "[" and "]" around the list and the line feed after it (3), "," between samples.
    if (parts.empty() || body + 1 + size > max_body) {
      parts.emplace_back();
      body = 3 + size;
    } else {
      body += 1 + size;
    }
    parts.back().push_back(std::move(s));
  }
  return parts;
}

Take PlainTake(link::SampleQueue& queue) {
  RecvResult<link::QueuedSample> r = queue.try_recv();
  if (r.status == RecvStatus::kOk) return Take{std::move(*r.value), true, true};
  return Take{nullptr, r.status != RecvStatus::kClosed, false};
}

void preProcessSecGwSamples(std::vector<api::QuerySample>& list, gateway::Client* gw) {
  if (!gw) return;
  std::vector<gateway::QuerySample> stored;
  std::vector<size_t> selected;
  for (size_t i = 0; i < list.size(); ++i) {
    api::QuerySample& s = list[i];
    gateway::QuerySample g;
    bool moved = false;
    if (s.Text && !s.Text->empty()) {
      g.Text = std::move(*s.Text);
      s.Text.reset();
      moved = true;
    }
    if (s.Plan.is_string() && !s.Plan.get_ref<const std::string&>().empty()) {
      g.Plan = s.Plan.get<std::string>();
      s.Plan = nullptr;
      moved = true;
    } else if (!s.Plan.is_null() && !s.Plan.is_string()) {
      // Plans are stored as text; anything else must still not reach the service around the
      // gateway.
      s.Plan = nullptr;
    }
    if (s.ExplainError && !s.ExplainError->Message.empty()) {
      g.PlanErrMsg = std::move(s.ExplainError->Message);
      s.ExplainError.reset();
      moved = true;
    }
    if (moved) {
      stored.push_back(std::move(g));
      selected.push_back(i);
    }
  }
  if (stored.empty()) return;
  gateway::SaveSamplesResult r = gw->SaveSamples(stored);
  if (r.reply.err || r.hashes.size() != stored.size()) {
    // The samples stay stripped: nothing the gateway was to keep goes to the service.
    log::Warnf("SG SaveSamples failed [%d/%d]: %v", stored.size(), r.hashes.size(),
               text::ForLog(r.reply.err));
    return;
  }
  for (size_t k = 0; k < selected.size(); ++k) list[selected[k]].Text = "BPSG:" + r.hashes[k];
}

void SendQuerySamplesToAPI(link::SampleQueue& queue, Chan<SysTime>& ticks, checkin::State& state,
                           const SenderOptions& options) {
  Counters c;
  // A tick still buffered when the ticks were closed belongs to the stop: the last pass takes
  // its samples too.
  while (ticks.recv().has_value() && !ticks.closed()) {
    if (Pass(queue, state, options, c)) {
      Summarize(c);
      return;
    }
    if (++c.passes >= kPassesPerSummary) Summarize(c);
  }
  if (options.ticks_ended) options.ticks_ended();
  LastPass(queue, state, options, c);
  Summarize(c);
}

}  // namespace bp::samples
