#pragma once
// The metric pool: the latest value of every cloud metric, written by the CloudWatch workers
// and the enhanced-monitoring reader whenever they fetch one, and read once a second into one
// sample of gauges. A value not updated for the pool's time-out leaves the pool at the next
// Sample and is never sampled again until it is updated.
//
// Threading: one mutex guards the map and every entry; Update and Sample may be called from
// any task.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/sample.h"

namespace bp::cloud {

class Pool {
 public:
  virtual ~Pool() = default;
  // The live entries as points {name, value, type}, host ID and now in whole Unix seconds.
  virtual Sample TakeSample() = 0;
  virtual void Update(const std::string& name, char type, double value) = 0;
};

class MetricPool : public Pool {
 public:
  using NowFunc = std::function<SysTime()>;
  // now: the clock; empty means the process clock.
  MetricPool(uint64_t host_id, Duration timeout, NowFunc now = nullptr);

  // Entries updated strictly after now - timeout (now read once) are sampled, all others removed.
  Sample TakeSample() override;
  // Sets type, value and last update = now, creating the entry when missing.
  void Update(const std::string& name, char type, double value) override;

 private:
  struct MetricData {
    char metricType = 0;
    double value = 0;
    SysTime lastUpdated;
  };
  const uint64_t hostID_;
  const Duration timeout_;
  const NowFunc now_;
  std::mutex mu_;
  std::map<std::string, MetricData> metrics_;  // guarded by mu_
};

}  // namespace bp::cloud
