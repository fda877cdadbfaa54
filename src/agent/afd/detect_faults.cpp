/*
 * Pairs a growing throughput counter with a concurrency reading and hands each pair to the fault
 * detector as a rate and a level. One loop owns all the state: the chosen concurrency metric, the
 * latest reading of each metric and the previous counter value. The two readings may come in
 * different samples and are used only once their timestamps match. Faults that start and faults
 * that end leave through separate queues. The sample itself is sent on last, because the count of
 * ended faults may still be added to it.
 */
#include "agent/afd/detect_faults.h"

#include <algorithm>

#include "agent/afd/fault_detector.h"
#include "core/text/gotext.h"
#include "core/uptime.h"
#include "runtime/log/log.h"

namespace bp::afd {

namespace {

struct Point {
  uint32_t ts = 0;
  double value = 0;
};

// Closes the queue however the function ends; a null pointer means nobody waits. As the first
// local of DetectFaults it is destroyed last, after the detector is gone.
struct CloseOnExit {
  Chan<int>* ch;
  ~CloseOnExit() {
    if (ch) ch->close();
  }
};

}  // namespace

void DetectFaults(const DetectFaultsConfig& cfg) {
  CloseOnExit closer{cfg.exit};
  FaultDetector fd;
  std::vector<std::string> names{"stall"};
  if (!cfg.disable_pileup_detector) names.push_back("pile-up");
  (void)fd.Register(names);  // the built-in names are always understood

  std::string conc_name;
  Point conc, tput, prev_tput;

  while (auto got = cfg.samples_in->recv()) {
    Sample sample = std::move(*got);
    if (conc_name.empty() && !cfg.concurrency_metrics.empty()) {
      const uint32_t up = cfg.uptime ? cfg.uptime() : GetUptimeSeconds();
      // One more candidate is admitted for every 30 seconds of uptime. With three metrics, 10 s
      // allows index 0, 45 s allows 0 and 1, and from 60 s all three.
      const size_t k = std::min<size_t>(up / 30, cfg.concurrency_metrics.size() - 1);
      // There is no early exit, so the highest admitted index present in the sample wins. Once a
      // name is set, it is kept for good.
      for (size_t i = 0; i <= k; ++i) {
        if (sample.Has(cfg.concurrency_metrics[i])) conc_name = cfg.concurrency_metrics[i];
      }
      if (!conc_name.empty()) log::Println("DetectFaults: using", conc_name, "for concurrency");
    }
    if (!conc_name.empty()) {
      if (sample.Has(conc_name)) conc = Point{sample.Timestamp, sample.Get(conc_name).Value};
      if (sample.Has(cfg.throughput_metric)) tput = Point{sample.Timestamp, sample.Get(cfg.throughput_metric).Value};
      // A zero timestamp marks a reading that has not arrived yet.
      if (conc.ts != 0 && conc.ts == tput.ts) {
        double throughput = 0;
        // A counter going from 1000 at second 100 to 1300 at second 110 gives 30 per second. The
        // first reading, a repeated timestamp or a counter that fell back gives 0, and the check
        // also keeps the unsigned time difference from wrapping.
        if (prev_tput.ts != 0 && tput.ts > prev_tput.ts && tput.value >= prev_tput.value) {
          throughput = (tput.value - prev_tput.value) / static_cast<double>(tput.ts - prev_tput.ts);
        }
        prev_tput = tput;
        const uint64_t host = sample.Host;
        // The message is built from Duration and Score, so both must be set before this runs.
        auto fill = [&](api::Event& e) {
          e.Host = host;
          e.Type = cfg.entity + " Stall";
          e.Metric = cfg.throughput_metric;
          e.Level = "warn";
          e.Message = text::Sprintf("%s Stall - Duration %.2fs, Severity %.2f", cfg.entity, e.Duration, e.Score);
        };
        if (fd.AddObservation(conc.ts, throughput, conc.value)) {
          log::Println("fault in progress");
          auto started = fd.UnrecordedFaults();
          ForwardFaults(started, *cfg.faults, "tracker", fill, cfg.forward_budget);
        }
        // Ended faults are collected even when sending is off, because the count below still needs
        // them.
        auto ended = fd.EndedFaults();
        if (cfg.send_faults) ForwardFaults(ended, *cfg.events, "API", fill, cfg.forward_budget);
        if (!ended.empty() && !cfg.faults_metric.empty()) {
          sample.Add(Specimen{cfg.faults_metric, static_cast<double>(ended.size()), 'c'});
        }
        // Both readings are spent; clearing them stops a later sample from pairing with a stale
        // one.
        conc = Point{};
        tput = Point{};
      }
    }
    cfg.samples_out->send(std::move(sample));
  }
}

}  // namespace bp::afd
