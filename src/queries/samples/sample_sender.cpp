#include "queries/samples/sample_sender.h"

#include "core/text/outside_text.h"
#include "runtime/log/log.h"

namespace bp::samples {

namespace {

constexpr int kPassesPerSummary = 60;

struct Counters {
  int passes = 0;
  uint64_t sent = 0;
  uint64_t requests = 0;
};

// One pass: drain, offload, upload. Returns true when the queue was found closed.
bool Pass(SampleChan& queue, checkin::State& state, const SenderOptions& options, Counters& c) {
  std::vector<api::QuerySample> batch;
  bool closed = false;
  for (;;) {
    Take t = options.take(queue);
    if (t.sample) batch.push_back(std::move(*t.sample));
    if (!t.open) {
      log::Println("Samples channel closed, exiting SendQuerySamplesToAPI");
      closed = true;
      break;
    }
    if (!t.go_on) break;
  }
  if (batch.empty()) return closed;
  // Split before the gateway offload, so the gateway's requests are bounded by the same parts.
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
  return closed;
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

Take PlainTake(SampleChan& queue) {
  RecvResult<SamplePtr> r = queue.try_recv();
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

void SendQuerySamplesToAPI(SampleChan& queue, Chan<SysTime>& ticks, checkin::State& state,
                           const SenderOptions& options) {
  Counters c;
  for (;;) {
    const bool last = !ticks.recv().has_value();
    const bool closed = Pass(queue, state, options, c);
    const bool ending = last || closed;
    if (++c.passes >= kPassesPerSummary || ending) {
      if (c.sent != 0) log::Printf("sent %d query samples (%d bundles) to API", c.sent, c.requests);
      c = Counters{};
    }
    if (ending) return;
  }
}

}  // namespace bp::samples
