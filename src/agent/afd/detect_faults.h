#pragma once
// The stage between the status sampler and the metrics sender: every status sample passes
// through unchanged except for the faults-count point; on the way its throughput and
// concurrency feed the fault detectors. Runs as one task until the samples-in queue closes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/sample.h"
#include "service/api/event.h"

namespace bp::afd {

struct DetectFaultsConfig {
  Chan<Sample>* samples_in = nullptr;
  Chan<Sample>* samples_out = nullptr;
  Chan<api::Event>* events = nullptr;  // ended faults, to the service
  Chan<api::Event>* faults = nullptr;  // started faults, to the fault tracker
  std::string throughput_metric;
  std::vector<std::string> concurrency_metrics;
  std::string faults_metric;
  std::string entity;
  Chan<int>* exit = nullptr;  // closed on every way out
  bool disable_pileup_detector = true;
  bool send_faults = true;
  std::function<uint32_t()> uptime;  // seconds since start; empty: the process uptime counter
  std::chrono::nanoseconds forward_budget = std::chrono::milliseconds(500);  // per batch
};

void DetectFaults(const DetectFaultsConfig& config);

}  // namespace bp::afd
