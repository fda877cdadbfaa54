#include "queries/link/sample_intake.h"

#include <algorithm>
#include <cstdint>

#include "core/text/outside_text.h"
#include "runtime/log/log.h"
#include "service/reports/checkin/checkin.h"

namespace bp::link {

namespace {

constexpr const char* kTask = "collectQuerySamples";

// Cuts a text to `n` bytes without splitting a UTF-8 character.
void Cut(std::string& t, size_t n) {
  if (t.size() <= n) return;
  t.resize(text::CutUtf8(t, n).size());
  t.shrink_to_fit();
}

// A bound as a reader would say it: "1 MiB", "4 KiB", or "100-byte".
std::string Bound(size_t n) {
  if (n != 0 && n % (size_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n != 0 && n % (size_t{1} << 10) == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + "-byte";
}

}  // namespace

size_t SampleBytes(const api::QuerySample& s) {
  size_t n = sizeof(api::QuerySample);
  for (const std::string* t : {&s.Database, &s.User, &s.Origin, &s.ApplicationName, &s.SampleError, &s.ConnectionId,
                               &s.TextEmptyReason}) {
    n += t->capacity();
  }
  if (s.Text) n += s.Text->capacity();
  if (s.Plan.is_string()) {
    n += s.Plan.get_ref<const std::string&>().capacity();
  } else if (!s.Plan.is_null()) {
    n += s.Plan.dump().size();  // not made by this system; counted at its text's size
  }
  if (s.FailedRules) {
    for (const api::RuleResult& r : *s.FailedRules) n += sizeof(r) + r.Id.capacity() + r.Message.capacity();
  }
  if (s.ExplainError) n += s.ExplainError->CodeStr.capacity() + s.ExplainError->Message.capacity();
  for (const auto& [k, v] : s.Internal) n += 64 + k.capacity() + v.capacity();  // 64: the map node
  return n;
}

size_t QueuedSampleBytes(const QueuedSample& s) { return s ? SampleBytes(*s) : 0; }

void TrimSample(api::QuerySample& s, const SampleLimits& limits) {
  if (s.Text && s.Text->size() > limits.text) {
    s.Text->resize(limits.text);
    s.Text->shrink_to_fit();
    s.Truncated = true;
  }
  for (std::string* t : {&s.Database, &s.User, &s.Origin, &s.ApplicationName, &s.SampleError, &s.ConnectionId,
                         &s.TextEmptyReason}) {
    Cut(*t, limits.field);
  }
  if (s.Plan.is_string() ? s.Plan.get_ref<const std::string&>().size() > limits.plan : !s.Plan.is_null()) {
    s.Plan = nullptr;
  }
  if (s.FailedRules) {
    if (s.FailedRules->size() > limits.rules) {
      s.FailedRules->resize(limits.rules);
      s.FailedRules->shrink_to_fit();
    }
    for (api::RuleResult& r : *s.FailedRules) {
      Cut(r.Id, limits.field);
      Cut(r.Message, limits.field);
    }
  }
  if (s.ExplainError) {
    Cut(s.ExplainError->CodeStr, limits.field);
    Cut(s.ExplainError->Message, limits.field);
  }
  // What the explainer needs and this agent would not keep: without a note, a sample missing
  // them reads as one the capture agent could never have explained, whose query is then
  // blacklisted for good.
  std::string cut;
  auto note = [&](const char* what, size_t size, size_t bound) {
    cut += (cut.empty() ? "its " : ", its ") + std::string(what) + " of " + std::to_string(size) + " bytes is over the " +
           Bound(bound) + " bound";
  };
  const bool explainable = s.CanExplain();
  for (auto it = s.Internal.begin(); it != s.Internal.end();) {
    const std::string& k = it->first;
    bool keep = false;
    if (k == "bson") {
      keep = explainable && it->second.size() <= limits.command;
      if (explainable && !keep) note("command", it->second.size(), limits.command);
    } else if (k == "collection") {
      keep = it->second.size() <= limits.field;
      if (explainable && !keep) note("collection name", it->second.size(), limits.field);
    } else if (k == "find") {
      // Only whether it is set is read: cut bytewise, never to nothing.
      keep = true;
      if (it->second.size() > limits.field) {
        it->second.resize(std::max<size_t>(limits.field, 1));
        it->second.shrink_to_fit();
      }
    }
    it = keep ? std::next(it) : s.Internal.erase(it);
  }
  if (!cut.empty()) s.Internal[kCutEntry] = std::move(cut);
}

AtomicBool& SamplingSwitch() {
  static AtomicBool* s = new AtomicBool();  // read by tasks up to the process exit
  return *s;
}

void CollectQuerySamples(const SampleSource& next, SampleQueue& queue, const IntakeSettings& settings) {
  checkin::Update(kTask, checkin::kStarted, "");
  struct OnExit {
    ~OnExit() { checkin::Update(kTask, checkin::kExited, ""); }
  } on_exit;
  uint64_t discarded = 0;
  for (;;) {
    Result<api::QuerySample> sample = next();
    if (!sample.ok()) {
      checkin::Update(kTask, checkin::kError, "");
      log::Warnln("error reading sample:", text::ForLog(sample.error()));
      return;
    }
    const bool switch_on = settings.sampling_switch != nullptr && settings.sampling_switch->Get();
    if (settings.disable_sampling && !switch_on) {
      checkin::Update(kTask, checkin::kOK, "");
      continue;
    }
    TrimSample(*sample, settings.limits);
    if (queue.try_send(std::make_unique<api::QuerySample>(std::move(*sample))) == SendStatus::kOk) {
      checkin::Update(kTask, checkin::kOK, "");
      if (discarded != 0) {
        log::Println("collectQuerySamples: queued sample successfully after discarding", discarded);
        discarded = 0;
      }
      continue;
    }
    checkin::Update(kTask, checkin::kError, "");
    if (discarded == 0) log::Warnln("collectQuerySamples: cannot queue sample");
    ++discarded;
  }
}

CommFunc SampleWorker(SampleSourceFactory factory, SampleQueue& queue, IntakeSettings settings) {
  // The queue is held by reference and must outlive the returned function; the settings are
  // copied.
  return [factory = std::move(factory), &queue, settings](const std::shared_ptr<net::LocalConn>& conn, Done&) {
    CollectQuerySamples(factory(conn), queue, settings);
    return kDoneWithConnection;
  };
}

}  // namespace bp::link
