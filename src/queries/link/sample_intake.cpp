#include "queries/link/sample_intake.h"

#include <cstdint>

#include "core/text/outside_text.h"
#include "runtime/log/log.h"
#include "service/reports/checkin/checkin.h"

namespace bp::link {

namespace {

constexpr const char* kTask = "collectQuerySamples";

}  // namespace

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
  return [factory = std::move(factory), &queue, settings](const std::shared_ptr<net::LocalConn>& conn, Done&) {
    CollectQuerySamples(factory(conn), queue, settings);
    return kDoneWithConnection;
  };
}

}  // namespace bp::link
